"""What the memtable's size estimate costs the write path, and what it bounds.

Two workloads, each run in a process of its own on a new database:

  small   records with three small properties (a name, a size, a score),
          written with both flush limits off so that only the write path is
          timed: SINGLE single upserts of nodes, then of edges, and node and
          edge batches (batch_upsert_*; batches of BULK take the memtable's
          bulk path, batches of BATCH do not). Records per second of each,
          the best of REPEATS runs.
  large   LARGE nodes with one property of VALUE_BYTES bytes each (distinct
          values), written by single upserts with the default options: the
          resident memory the load added (garbage collected and malloc
          trimmed before and after), all of it and the anonymous part (file
          pages are those of segments a background compaction reads), then
          again once the engine's deferred release of freed memory has run
          (SETTLE seconds later); the log's size once closed, the segment
          count, and the time of the next open, which replays the log.

Usage:
  PYTHONPATH=<build>/python python3 bench/bench_estimate.py
      each workload once, in a process of its own
  PYTHONPATH=<build>/python python3 bench/bench_estimate.py small|large
      one run of the module on PYTHONPATH; prints its figures as one JSON line
  PYTHONPATH=<build>/python python3 bench/bench_estimate.py --against <baseline build>/python [--rounds N]
      N rounds (default 3), each running both workloads under the baseline
      module and under the module on PYTHONPATH, interleaved (the order
      alternating between rounds), one process a run; prints the median and
      range of every figure and the ratio of the medians (this / baseline).
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
from common import best_seconds, settled_resident_bytes  # noqa: E402

SINGLE = 100_000
BATCHED = 400_000
BULK = 10_000
BATCH = 1_000
REPEATS = 2
LARGE = 20_000
VALUE_BYTES = 10_000
SETTLE = 1.5  # seconds: more than the engine's quiet period before it releases freed memory
MIB = 1024 * 1024


def anonymous_resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0


def small_props(i):
    return {"name": f"pkg{i}", "size": i, "score": 0.5}


def timed_rate(root, name, records, write):
    """Records per second of write(db), the best of REPEATS runs on new
    databases with both flush limits off."""
    import quillmere

    def new_database(repeat):
        path = os.path.join(root, f"{name}-{repeat}")
        return path, quillmere.Quillmere.open(path, memtable_flush_threshold=0, memtable_hard_cap_bytes=0)

    def remove(state):
        path, db = state
        db.close()
        shutil.rmtree(path)

    return records / best_seconds(lambda state: write(state[1]), REPEATS, new_database, remove)


def small(root):
    keys = [f"n{i}" for i in range(max(SINGLE, BATCHED))]
    props = [small_props(i) for i in range(max(SINGLE, BATCHED))]

    def single_nodes(db):
        for i in range(SINGLE):
            db.upsert_node(1, keys[i], props[i])

    def single_edges(db):
        for i in range(SINGLE):
            db.upsert_edge(i, i + 1, 1, props[i])

    def node_batches(size):
        batches = [[{"type_id": 1, "key": keys[i], "props": props[i]} for i in range(start, start + size)]
                   for start in range(0, BATCHED, size)]
        return lambda db: [db.batch_upsert_nodes(batch) for batch in batches]

    edge_batches = [[{"from_id": i, "to_id": i + 1, "type_id": 1, "props": props[i]}
                     for i in range(start, start + BULK)] for start in range(0, BATCHED, BULK)]
    return {
        "single nodes/s": timed_rate(root, "single-nodes", SINGLE, single_nodes),
        "single edges/s": timed_rate(root, "single-edges", SINGLE, single_edges),
        f"nodes/s, batches of {BULK:,}": timed_rate(root, "bulk-nodes", BATCHED, node_batches(BULK)),
        f"nodes/s, batches of {BATCH:,}": timed_rate(root, "batch-nodes", BATCHED, node_batches(BATCH)),
        f"edges/s, batches of {BULK:,}": timed_rate(
            root, "bulk-edges", BATCHED, lambda db: [db.batch_upsert_edges(batch) for batch in edge_batches]),
    }


def large(root):
    import quillmere

    path = os.path.join(root, "large")
    filler = "v" * (VALUE_BYTES - 8)
    before = settled_resident_bytes()
    anonymous_before = anonymous_resident_bytes()
    db = quillmere.Quillmere.open(path)
    start = time.perf_counter()
    for i in range(LARGE):
        db.upsert_node(1, f"n{i}", {"value": f"{i:08d}{filler}"})
    load_seconds = time.perf_counter() - start
    added = settled_resident_bytes() - before
    anonymous_added = anonymous_resident_bytes() - anonymous_before
    time.sleep(SETTLE)
    settled_added = settled_resident_bytes() - before
    segments = db.stats().segment_count
    db.close()
    log_bytes = os.path.getsize(os.path.join(path, "data.wal"))
    start = time.perf_counter()
    db = quillmere.Quillmere.open(path)
    reopen_seconds = time.perf_counter() - start
    db.close()
    return {
        "load s": load_seconds,
        "resident MiB added": added / MIB,
        "anonymous resident MiB added": anonymous_added / MIB,
        f"resident MiB added, {SETTLE} s on": settled_added / MIB,
        "log MiB": log_bytes / MIB,
        "segments": segments,
        "reopen s": reopen_seconds,
    }


def run_one(workload):
    root = tempfile.mkdtemp(prefix="qm_bench_estimate_")
    try:
        figures = (small if workload == "small" else large)(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(json.dumps(figures))


def compare(baseline, rounds):
    runs = common.interleaved_runs(__file__, ("small", "large"),
                                   {"baseline": baseline, "this": os.environ.get("PYTHONPATH", "")}, rounds)
    print(f"{rounds} rounds, interleaved; small: {SINGLE:,} single upserts, {BATCHED:,} batched records, "
          f"flush limits off; large: {LARGE:,} nodes of {VALUE_BYTES:,} bytes, default options")
    print(f"{'figure':30} {'baseline median [range]':>32} {'this median [range]':>32} {'ratio':>7}")
    for name, before, after, ratio in common.median_rows(runs, "baseline", "this", fmt):
        print(f"{name:30} {before:>32} {after:>32} {ratio if ratio is not None else float('nan'):7.2f}")


def fmt(value):
    return f"{value:,.0f}" if value >= 1000 else f"{value:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("workload", nargs="?", choices=("small", "large"))
    parser.add_argument("--against", metavar="PYTHONPATH", help="the baseline build's module directory")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.against:
        compare(args.against, args.rounds)
    elif args.workload:
        run_one(args.workload)
    else:  # as ./run bench calls it: each workload once, in a process of its own
        for workload in ("small", "large"):
            figures = common.run_script_under(__file__, os.environ.get("PYTHONPATH", ""), workload)
            print(f"{workload}: {json.dumps(figures)}")


if __name__ == "__main__":
    main()
