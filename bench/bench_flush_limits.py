"""What the flush limits bound: rewrites of the same records, and loads of new ones.

Both flush limits count the log's bytes since its last flush as well as the
memtable's estimated size. Three workloads, each run in a process of its own
on a new database, with the default options except that automatic compaction
is off (so that the segment count is the number of flushes):

  rewrites     REWRITES upserts of one node with two small properties (a
               counter and a status), then ALTERNATING replaces of one node
               whose one property alternates between LARGE_VALUE and
               SMALL_VALUE bytes: per workload the write rate, the log's size
               once closed, the flushes, and the time of the next open. Every
               flush writes and syncs a segment (23 fsyncs), so the write
               rates depend on the disk's fsync rate: it is probed in the
               stores' directory for FSYNC_PROBE_SECONDS just before these
               loops and just after, and recorded with the figures.
  loads        new records: SINGLE single upserts of nodes, then of edges,
               with three small properties each; BATCHED nodes and edges in
               dict batches of BATCH, and in packed binary batches of BATCH:
               records per second and flushes of each.

Usage:
  PYTHONPATH=<build>/python python3 bench/bench_flush_limits.py rewrites|loads
      one run of the module on PYTHONPATH; prints its figures as one JSON line
  PYTHONPATH=<build>/python python3 bench/bench_flush_limits.py --against <baseline build>/python [--rounds N]
      N rounds (default 3), each running both workloads under the baseline
      module and under the module on PYTHONPATH, interleaved (the order
      alternating between rounds), one process a run; prints the median and
      range of every figure and the ratio of the medians (this / baseline),
      and records them in docs/bench-results.json
"""
import json
import os
import shutil
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import results  # noqa: E402

REWRITES = 1_000_000
FSYNC_PROBE_SECONDS = 1.0
# The figures the rewrites' child reports beside its own: the fsync probes.
FSYNC_BEFORE = "disk: fsyncs/s before the rewrites"
FSYNC_AFTER = "disk: fsyncs/s after the rewrites"
ALTERNATING = 100_000
LARGE_VALUE = 10_000
SMALL_VALUE = 10
SINGLE = 200_000
BATCHED = 1_000_000
BATCH = 10_000
MIB = 1024 * 1024
OPTIONS = {"compact_after_n_flushes": 0}


def open_db(path):
    import quillmere
    return quillmere.Quillmere.open(path, **OPTIONS)


def finish(path, db, records, seconds, name):
    """The figures of one write loop: rate, flushes, log size and reopen time."""
    flushes = db.stats().segment_count
    db.close()
    log_bytes = os.path.getsize(os.path.join(path, "data.wal"))
    start = time.perf_counter()
    reopened = open_db(path)
    reopen_seconds = time.perf_counter() - start
    reopened.close()
    return {f"{name}: writes/s": records / seconds, f"{name}: flushes": flushes,
            f"{name}: log MiB": log_bytes / MIB, f"{name}: reopen s": reopen_seconds}


def rewrites(root):
    figures, fsync = common.fsync_rates_around(root, lambda: rewrite_loops(root), FSYNC_PROBE_SECONDS)
    figures[FSYNC_BEFORE], figures[FSYNC_AFTER] = fsync["before"], fsync["after"]
    return figures


def rewrite_loops(root):
    figures = {}
    path = os.path.join(root, "counter")
    db = open_db(path)
    start = time.perf_counter()
    for i in range(REWRITES):
        db.upsert_node(1, "counter", {"count": i, "status": "ok"})
    figures.update(finish(path, db, REWRITES, time.perf_counter() - start, "one node rewritten"))

    path = os.path.join(root, "alternating")
    values = ["v" * LARGE_VALUE, "v" * SMALL_VALUE]
    db = open_db(path)
    start = time.perf_counter()
    for i in range(ALTERNATING):
        db.upsert_node(1, "document", {"body": values[i % 2]})
    figures.update(finish(path, db, ALTERNATING, time.perf_counter() - start, "10 kB / 10 B replaces"))
    return figures


def small_props(i):
    return {"name": f"pkg{i}", "size": i, "score": 0.5}


def packed_nodes(first, count):
    parts = [struct.pack("<I", count)]
    for i in range(first, first + count):
        key = f"n{i}".encode()
        props = json.dumps(small_props(i)).encode()
        parts.append(struct.pack("<IfH", 1, 1.0, len(key)) + key + struct.pack("<I", len(props)) + props)
    return b"".join(parts)


def packed_edges(first, count):
    parts = [struct.pack("<I", count)]
    for i in range(first, first + count):
        props = json.dumps(small_props(i)).encode()
        parts.append(struct.pack("<QQIfqqI", i, i + 1, 1, 1.0, 0, 0, len(props)) + props)
    return b"".join(parts)


def timed_load(root, name, records, write):
    """Runs write(db) on a new database; its rate and flushes."""
    path = os.path.join(root, name.replace(" ", "-").replace(",", ""))
    db = open_db(path)
    start = time.perf_counter()
    write(db)
    seconds = time.perf_counter() - start
    flushes = db.stats().segment_count
    db.close()
    shutil.rmtree(path)
    return {f"{name}: records/s": records / seconds, f"{name}: flushes": flushes}


def loads(root):
    keys = [f"n{i}" for i in range(BATCHED)]
    props = [small_props(i) for i in range(BATCHED)]
    node_batches = [[{"type_id": 1, "key": keys[i], "props": props[i]} for i in range(s, s + BATCH)]
                    for s in range(0, BATCHED, BATCH)]
    edge_batches = [[{"from_id": i, "to_id": i + 1, "type_id": 1, "props": props[i]} for i in range(s, s + BATCH)]
                    for s in range(0, BATCHED, BATCH)]
    binary_nodes = [packed_nodes(s, BATCH) for s in range(0, BATCHED, BATCH)]
    binary_edges = [packed_edges(s, BATCH) for s in range(0, BATCHED, BATCH)]

    def single_nodes(db):
        for i in range(SINGLE):
            db.upsert_node(1, keys[i], props[i])

    def single_edges(db):
        for i in range(SINGLE):
            db.upsert_edge(i, i + 1, 1, props[i])

    figures = {}
    figures.update(timed_load(root, "single nodes", SINGLE, single_nodes))
    figures.update(timed_load(root, "single edges", SINGLE, single_edges))
    figures.update(timed_load(root, "node batches", BATCHED, lambda db: [db.batch_upsert_nodes(b) for b in node_batches]))
    figures.update(timed_load(root, "edge batches", BATCHED, lambda db: [db.batch_upsert_edges(b) for b in edge_batches]))
    figures.update(timed_load(root, "binary node batches", BATCHED,
                              lambda db: [db.batch_upsert_nodes_binary(b) for b in binary_nodes]))
    figures.update(timed_load(root, "binary edge batches", BATCHED,
                              lambda db: [db.batch_upsert_edges_binary(b) for b in binary_edges]))
    return figures


WORKLOADS = {"rewrites": rewrites, "loads": loads}


def fmt(value):
    if value >= 1000:
        return f"{value:,.0f}"
    return f"{value:.0f}" if float(value).is_integer() else f"{value:.2f}"


def fsync_probes(runs):
    """The fsync probes of every rewrites run of either build, taken out of
    their figures: {"before", "after" (fsyncs/s, one per run), "seconds",
    "bytes"}."""
    probes = {"before": [], "after": [], "seconds": FSYNC_PROBE_SECONDS, "bytes": common.FSYNC_PROBE_BYTES}
    for figures in (f for label in runs for f in runs[label]):
        if FSYNC_BEFORE in figures:
            probes["before"].append(figures.pop(FSYNC_BEFORE))
            probes["after"].append(figures.pop(FSYNC_AFTER))
    return probes


def compare(baseline, rounds):
    runs = common.interleaved_runs(__file__, WORKLOADS, {"before": baseline, "after": os.environ.get("PYTHONPATH", "")},
                                   rounds)
    fsync = fsync_probes(runs)
    workload = (f"{rounds} rounds, the two builds interleaved, one process a run, default options with "
                f"automatic compaction off; before ({results.build_commit(baseline)}): the flush limits counted the "
                f"memtable's estimate alone; after: the log's bytes too. Rewrites: {REWRITES:,} upserts of one node "
                f"with two small properties, {ALTERNATING:,} replaces of one node alternating {LARGE_VALUE:,}-byte "
                f"and {SMALL_VALUE}-byte values; loads of new records with three small properties: {SINGLE:,} "
                f"single upserts, {BATCHED:,} records in dict and in binary batches of {BATCH:,}. "
                f"Medians [range] of the runs, after / before the ratio of the medians.")
    print(workload)
    print(f"{'figure':40} {'before median [range]':>30} {'after median [range]':>30} {'ratio':>7}")
    published = {}
    for name, before, after, ratio in common.median_rows(runs, "before", "after", fmt):
        ratio_text = f"{ratio:.2f}x" if ratio is not None else "–"
        print(f"{name:40} {before:>30} {after:>30} {ratio_text:>7}")
        published[name] = f"{before} → {after} ({ratio_text})"
    print(f"disk: {', '.join(f'{r:,.0f}' for r in fsync['before'])} fsyncs/s before the rewrites, "
          f"{', '.join(f'{r:,.0f}' for r in fsync['after'])} after")
    results.record("bench_flush_limits", workload, published, scripts=["bench/bench_flush_limits.py", "bench/common.py"],
                   fsync=fsync)


def main():
    common.comparison_main(__doc__, WORKLOADS, compare, rounds=3)


if __name__ == "__main__":
    main()
