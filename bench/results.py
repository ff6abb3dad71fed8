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
    """Where the quillmere module measured was loaded from, relative to the
    repository; None when it cannot be imported."""
    try:
        import quillmere
    except ImportError:
        return None
    return os.path.relpath(os.path.dirname(os.path.abspath(quillmere.__file__)), REPO)


def cmake_value(name):
    """A value from the CMake cache of the build the measured module came from; None when absent."""
    directory = module_directory()
    if directory is None:
        return None
    try:
        with open(os.path.join(REPO, directory, "..", "CMakeCache.txt")) as cache:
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
    tree and the engine's and the module's sources count too. The commit is
    None only when git cannot name one."""
    def git(*args):
        return subprocess.run(["git", "-C", REPO, *args], capture_output=True, text=True).stdout.strip()
    marker = os.path.join(cmake_value("CMAKE_HOME_DIRECTORY") or REPO, "SOURCE_COMMIT")
    if os.path.exists(marker):
        with open(marker) as source:
            commit, exported, paths = source.read().strip(), True, list(scripts)
    else:
        commit, exported = git("rev-parse", "--short", "HEAD") or None, False
        paths = ["src", "quillmere-python", "CMakeLists.txt"] + list(scripts)
    changed = git("diff", "--name-only", commit, "--", *paths).splitlines() if commit else []
    return commit, exported, changed


def build_commit(module_directory_path: str) -> str:
    """"commit X" for a baseline module directory (<build>/python) whose build
    was made from an export holding a SOURCE_COMMIT file at its root, else
    "commit not recorded": how a comparison names the build it ran against."""
    try:
        with open(os.path.join(module_directory_path, "..", "..", "SOURCE_COMMIT")) as source:
            return "commit " + source.read().strip()
    except OSError:
        return "commit not recorded"


def process_window():
    """(seconds this process has run, "HH:MM-HH:MM UTC" from its start to
    now): how long a benchmark took, read when it records."""
    now = datetime.datetime.now(datetime.timezone.utc)
    try:
        with open("/proc/self/stat") as stat:
            started_ticks = int(stat.read().rsplit(")", 1)[1].split()[19])  # field 22, starttime
        with open("/proc/stat") as stat:
            boot = next(int(line.split()[1]) for line in stat if line.startswith("btime "))
    except (OSError, ValueError, IndexError, StopIteration):
        return None, None
    started = datetime.datetime.fromtimestamp(boot + started_ticks / os.sysconf("SC_CLK_TCK"), datetime.timezone.utc)
    return round((now - started).total_seconds()), f"{started:%H:%M}-{now:%H:%M} UTC"


def load(path: str = RESULTS) -> dict:
    try:
        with open(path) as source:
            return json.load(source)
    except FileNotFoundError:
        return {}


def record(benchmark: str, workload: str, figures: dict[str, str], path: str = RESULTS, scripts=None,
           fsync=None) -> None:
    """Replaces `benchmark`'s entry: the workload it ran (one sentence that
    says what was loaded or queried, and how) and its figures, each a label
    and its text as published ("1.2 GB", "0.58x", "412,000/s"); the machine,
    date and time window of the run; the build type of the quillmere module
    it loaded; the script that ran (the first of scripts); and always the
    commit measured (see source_state; scripts:
    what ran, bench/BENCHMARK.py or bench/bench_BENCHMARK.py and the shared
    helpers unless given), so that every published figure names its
    source. fsync, when given, is the disk's fsync rate probed around the
    figures that wait for it ({"before", "after" (fsyncs/s, a number or one
    per run), "seconds", "bytes" (of the probe)}), which the rendered block
    gives beside them."""
    results = load(path)
    seconds, window = process_window()
    entry = {
        "workload": workload,
        "date": datetime.date.today().isoformat(),
        "machine": machine(),
    }
    if window is not None:
        entry["window"], entry["seconds"] = window, seconds
    if scripts is None:
        own = [f"bench/{name}.py" for name in (benchmark, "bench_" + benchmark)
               if os.path.exists(os.path.join(REPO, "bench", name + ".py"))]
        scripts = own + ["bench/common.py", "bench/graphs.py", "bench/results.py"]
    entry["script"] = scripts[0] if scripts else None
    entry["commit"], entry["exported"], entry["changed"] = source_state(scripts)
    entry["build"] = cmake_value("CMAKE_BUILD_TYPE")
    if fsync is not None:
        entry["fsync"] = fsync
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
