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


def load(path: str = RESULTS) -> dict:
    try:
        with open(path) as source:
            return json.load(source)
    except FileNotFoundError:
        return {}


def record(benchmark: str, workload: str, figures: dict[str, str], path: str = RESULTS) -> None:
    """Replaces `benchmark`'s entry: the workload it ran (one sentence that
    says what was loaded or queried, and how) and its figures, each a label
    and its text as published ("1.2 GB", "0.58x", "412,000/s")."""
    results = load(path)
    results[benchmark] = {
        "workload": workload,
        "date": datetime.date.today().isoformat(),
        "machine": machine(),
        "figures": dict(figures),
    }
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
