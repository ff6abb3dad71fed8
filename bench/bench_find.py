"""find_nodes by a property value, and small writes and reads, one build against another.

Two workloads, each run in a process of its own on a new database with both
flush limits off, so that every record stays in the memtable, in /dev/shm
where there is one, so that the disk's syncs do not count:

  large   LARGE_NODES nodes of each kind of value, each node with one
          distinct value of bench_bytes.VALUE_BYTES bytes: ASCII bytes
          (letters), random bytes, and str (letters); then find_nodes by the
          value of random nodes, FINDS calls a slice, the kinds taking turns
          slice by slice (the order alternating): finds per second of each
          kind, the median of SLICES slices.
  small   upsert_node of new nodes with three small properties (an int, a
          str of 9 characters, 8 bytes), SMALL_WRITES a slice, writes per
          second; get_node of random nodes, READS a slice, reads per
          second; then find_nodes by each property of random nodes,
          SMALL_FINDS calls a slice, the properties taking turns as above:
          finds per second of each; each the median of SLICES slices.

Every find matches one node.

Usage:
  PYTHONPATH=<build>/python python3 bench/bench_find.py large|small
      one run of the module on PYTHONPATH; prints its figures as one JSON line
  PYTHONPATH=<build>/python python3 bench/bench_find.py --against <baseline build>/python [--rounds N]
      N rounds (default 7), each running both workloads under the baseline
      module and under the module on PYTHONPATH, interleaved (the order
      alternating between rounds), one process a run; prints the median and
      range of every figure, and the median and range over the rounds of the
      ratio this / baseline within a round, and records them in
      docs/bench-results.json
"""
import os
import random
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_bytes  # noqa: E402
import common  # noqa: E402
import results  # noqa: E402

LARGE_NODES = 1_000
FINDS = 2_000
SMALL_WRITES = 40_000
READS = 100_000
SMALL_FINDS = 20_000
SLICES = 5
# Kinds of large value: (figure name, bench_bytes content, bench_bytes kind).
LARGE_KINDS = (("ASCII bytes", "ascii", "bytes"), ("random bytes", "random", "bytes"), ("str", "ascii", "str"))
SMALL_PROPS = ("int", "str", "bytes")
# The least ratio of the medians (after / before) each figure is meant to reach.
GOALS = {"large find, ASCII bytes: finds/s": 2.0, "large find, str: finds/s": 1.3}
NO_SLOWER = 1.0


def small_props(i):
    return {"int": i, "str": f"user{i:05d}", "bytes": i.to_bytes(8, "little")}


def turns(slices, names, run):
    """{name: [rate of each slice]}: `slices` slices in which run(name) is
    timed for each name, the order alternating between slices."""
    rates = {name: [] for name in names}
    for s in range(slices):
        for name in (names if s % 2 == 0 else tuple(reversed(names))):
            calls, seconds = run(name)
            rates[name].append(calls / seconds)
    return rates


def large(root):
    rng = random.Random(5)
    db = bench_bytes.open_unlimited(os.path.join(root, "large"))
    queries = {}
    for type_id, (name, content, kind) in enumerate(LARGE_KINDS, start=1):
        values = bench_bytes.make_values(content, kind, LARGE_NODES, rng)
        for i, value in enumerate(values):
            db.upsert_node(type_id, f"n{i}", {"v": value})
        queries[name] = (type_id, [rng.choice(values) for _ in range(FINDS)])
        assert len(db.find_nodes(type_id, "v", values[0])) == 1

    def run(name):
        type_id, values = queries[name]
        find = db.find_nodes
        return len(values), bench_bytes.timed(lambda: [find(type_id, "v", value) for value in values])

    rates = turns(SLICES, tuple(queries), run)
    db.close()
    return {f"large find, {name}: finds/s": statistics.median(values) for name, values in rates.items()}


def small(root):
    rng = random.Random(6)
    db = bench_bytes.open_unlimited(os.path.join(root, "small"))
    nodes = SLICES * SMALL_WRITES
    props = [small_props(i) for i in range(nodes)]
    upsert = db.upsert_node
    ids = []
    writes = []
    for first in range(0, nodes, SMALL_WRITES):
        batch = range(first, first + SMALL_WRITES)
        writes.append(SMALL_WRITES / bench_bytes.timed(lambda: ids.extend(upsert(1, f"n{i}", props[i]) for i in batch)))
    figures = {"small writes: writes/s": statistics.median(writes)}
    get = db.get_node
    reads = []
    for _ in range(SLICES):
        order = [rng.choice(ids) for _ in range(READS)]
        reads.append(READS / bench_bytes.timed(lambda: [get(node_id).props for node_id in order]))
    figures["small reads: reads/s"] = statistics.median(reads)
    picks = [props[rng.randrange(nodes)] for _ in range(SMALL_FINDS)]
    assert all(len(db.find_nodes(1, name, picks[0][name])) == 1 for name in SMALL_PROPS)

    def run(name):
        find = db.find_nodes
        return len(picks), bench_bytes.timed(lambda: [find(1, name, p[name]) for p in picks])

    for name, values in turns(SLICES, SMALL_PROPS, run).items():
        figures[f"small find, {name}: finds/s"] = statistics.median(values)
    db.close()
    return figures


WORKLOADS = {"large": large, "small": small}


def fmt(value):
    return f"{value:,.0f}"


def goal_text(name, ratio):
    goal = GOALS.get(name, NO_SLOWER)
    return f"goal >= {goal:.2f}x {'met' if ratio >= goal else 'NOT met'}"


def round_ratios(runs, name):
    """after / before of figure `name` in each round (the runs of a round
    and workload sit at the same index of both lists)."""
    return [after[name] / before[name] for before, after in zip(runs["before"], runs["after"])
            if name in before and name in after and before[name]]


def compare(baseline, rounds):
    runs = common.interleaved_runs(__file__, WORKLOADS, {"before": baseline, "after": os.environ.get("PYTHONPATH", "")},
                                   rounds)
    workload = (f"{rounds} rounds, the two builds interleaved (the order alternating between rounds), one process a "
                f"run, a new database with the flush limits off (every record in the memtable); before: "
                f"{results.build_commit(baseline)}. find_nodes by the {bench_bytes.VALUE_BYTES:,}-byte value of random "
                f"nodes of {LARGE_NODES:,} per kind (ASCII bytes, random bytes, str), {FINDS:,} calls a slice; "
                f"upsert_node of new nodes with an int, a 9-character str and 8 bytes, {SMALL_WRITES:,} a slice, "
                f"get_node of random nodes, {READS:,} a slice, and find_nodes by each of those properties, "
                f"{SMALL_FINDS:,} calls a slice, the kinds of a find taking turns slice by slice; each figure the "
                f"median of {SLICES} slices. Every find matches one node. The databases in /dev/shm, so that the "
                f"disk's syncs do not count. Before → after: the medians [range] of the runs; then after / before "
                f"in the same round, the median over the rounds (range).")
    print(workload)
    print(f"{'figure':34} {'before median [range]':>32} {'after median [range]':>32} {'after / before':>22}")
    published = {}
    for name, before, after, _ in common.median_rows(runs, "before", "after", fmt):
        ratios = round_ratios(runs, name)
        median = statistics.median(ratios)
        ratio_text = f"{median:.2f}x ({min(ratios):.2f}-{max(ratios):.2f}x)"
        print(f"{name:34} {before:>32} {after:>32} {ratio_text:>22}   {goal_text(name, median)}")
        published[name] = f"{before} → {after}: {ratio_text}"
    results.record("bench_find", workload, published,
                   scripts=["bench/bench_find.py", "bench/bench_bytes.py", "bench/common.py"])


def main():
    common.comparison_main(__doc__, WORKLOADS, compare, rounds=7, scratch_dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


if __name__ == "__main__":
    main()
