"""The benchmarks' published figures.

Each benchmark records what it measured, naming its workload, in
docs/bench-results.json (one entry per benchmark, replaced on each run). The
documents that quote figures are rendered from that file and from the peers'
comparison, never typed by hand: record() renders them again
(render_figures.py) after each write to this file.
"""
from __future__ import annotations

import datetime
import json
import os
import platform
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(REPO, "docs", "bench-results.json")


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    return (f"{os.cpu_count()} cores, {model}, {memory / 2**30:.0f} GiB RAM, Linux {platform.release()}, "
            f"Python {platform.python_version()}")


def module_directory():
    """Where the quillmere module measured was loaded from, relative to the repository."""
    import quillmere
    return os.path.relpath(os.path.dirname(os.path.abspath(quillmere.__file__)), REPO)


def cmake_value(name):
    """A value from the CMake cache of the build the measured module came from; None when absent."""
    try:
        with open(os.path.join(REPO, module_directory(), "..", "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def source_state(scripts):
    """(the commit measured, whether the module was built from an export of
    it, the files that differed from it). An export made for a run holds a
    SOURCE_COMMIT file naming its commit beside its sources; then only the
    benchmark's scripts (paths relative to the repository), read from the
    working tree, can differ. Otherwise the module was built from the working
    tree and the engine's and the module's sources count too."""
    def git(*args):
        return subprocess.run(["git", "-C", REPO, *args], capture_output=True, text=True).stdout.strip()
    marker = os.path.join(cmake_value("CMAKE_HOME_DIRECTORY") or REPO, "SOURCE_COMMIT")
    if os.path.exists(marker):
        with open(marker) as source:
            commit, exported, paths = source.read().strip(), True, list(scripts)
    else:
        commit, exported = git("rev-parse", "--short", "HEAD") or "unknown", False
        paths = ["src", "quillmere-python", "CMakeLists.txt"] + list(scripts)
    return commit, exported, git("diff", "--name-only", commit, "--", *paths).splitlines()


def load(path: str = RESULTS) -> dict:
    try:
        with open(path) as source:
            return json.load(source)
    except FileNotFoundError:
        return {}


def record(benchmark: str, workload: str, figures: dict[str, str], path: str = RESULTS, scripts=None) -> None:
    """Replaces `benchmark`'s entry: the workload it ran (one sentence that
    says what was loaded or queried, and how) and its figures, each a label
    and its text as published ("1.2 GB", "0.58x", "412,000/s"); and, when
    the quillmere module is loaded, the commit it was built from (see
    source_state; scripts: what ran, bench/BENCHMARK.py or
    bench/bench_BENCHMARK.py and the shared helpers unless given)."""
    results = load(path)
    entry = {
        "workload": workload,
        "date": datetime.date.today().isoformat(),
        "machine": machine(),
    }
    if "quillmere" in sys.modules:
        if scripts is None:
            own = [f"bench/{name}.py" for name in (benchmark, "bench_" + benchmark)
                   if os.path.exists(os.path.join(REPO, "bench", name + ".py"))]
            scripts = own + ["bench/common.py", "bench/graphs.py", "bench/results.py"]
        entry["commit"], entry["exported"], entry["changed"] = source_state(scripts)
    entry["figures"] = dict(figures)
    results[benchmark] = entry
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        json.dump(results, out, indent=2, ensure_ascii=False)
        out.write("\n")
    os.replace(temporary, path)
    if path == RESULTS:
        # Imported here: render_figures imports this module.
        import render_figures
        render_figures.render()
