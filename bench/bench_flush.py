"""What flushes cost a bulk load, measured in the same run.

NODES nodes (three small properties each) go into a new database through
batch_upsert_nodes in batches of BATCH, the input of each batch built
untimed:

  default     the default options: the memtable flushes into a segment each
              time it reaches its threshold, and those flushes are timed
              (with the automatic compactions they start in the background)
  no flush    the flush thresholds off: the write path alone

The cost of one flush is taken from the default run: the calls that flushed
(the segment count changed: only a flush adds a segment, and a finished
background compaction is installed by a flush) less the median call that did not. Then the cost of a flush of one node: a
single upsert followed by flush(), the median of FLUSHES.

Usage: PYTHONPATH=<build>/python python3 bench/bench_flush.py [nodes]
"""
import gc
import os
import shutil
import statistics
import sys
import tempfile
import time

import quillmere

NODES = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
BATCH = 10_000
REPEATS = 2
FLUSHES = 30
TARGET = 1_000_000  # nodes per second


def batches():
    for start in range(0, NODES, BATCH):
        yield [{"type_id": 1, "key": f"pkg{i}", "props": {"name": f"pkg{i}", "size": i, "score": 0.5}}
               for i in range(start, min(start + BATCH, NODES))]


def load(path, **options):
    """Seconds of the timed calls, and the seconds the flushes added: for each
    call that flushed (the segment count changed), its time less the median time
    of the calls that did not."""
    db = quillmere.Quillmere.open(path, **options)
    total = 0.0
    plain, flushing = [], []
    segments = db.stats().segment_count
    for batch in batches():
        gc.disable()
        start = time.perf_counter()
        db.batch_upsert_nodes(batch)
        elapsed = time.perf_counter() - start
        gc.enable()
        total += elapsed
        now = db.stats().segment_count
        (flushing if now != segments else plain).append(elapsed)
        segments = now
    db.close()
    flush_seconds = sum(flushing) - len(flushing) * statistics.median(plain) if plain else 0.0
    return total, flush_seconds, len(flushing)


def best_load(root, name, **options):
    best = (float("inf"), 0.0, 0)
    for repeat in range(REPEATS):
        path = os.path.join(root, f"{name}-{repeat}")
        gc.collect()
        result = load(path, **options)
        best = min(best, result)
        shutil.rmtree(path)
    return best


def one_node_flush_seconds(root):
    db = quillmere.Quillmere.open(os.path.join(root, "single"))
    times = []
    for i in range(FLUSHES):
        db.upsert_node(1, f"single{i}", {"name": "x", "size": i, "score": 0.5})
        start = time.perf_counter()
        db.flush()
        times.append(time.perf_counter() - start)
    db.close()
    return statistics.median(times)


def main():
    root = tempfile.mkdtemp(prefix="qm_bench_flush_")
    try:
        default, flush_seconds, flushes = best_load(root, "default")
        without, _, _ = best_load(root, "bare", memtable_flush_threshold=0, memtable_hard_cap_bytes=0)
        single = one_node_flush_seconds(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"bulk load of {NODES} nodes in batches of {BATCH}, three properties each")
    print(f"  default options: {NODES / default:12,.0f} nodes/s, {NODES / default / TARGET:.2f}x of the "
          f"{TARGET:,} target")
    print(f"  flushes off:     {NODES / without:12,.0f} nodes/s; with flushes {without / default:.2f}x of that")
    if flushes:
        print(f"  {flushes} flushes: {flush_seconds / flushes * 1e3:.1f} ms each, "
              f"{flush_seconds / NODES * 1e6:.2f} us per node loaded")
    print(f"  flush of a single node: {single * 1e3:.2f} ms (median of {FLUSHES})")


if __name__ == "__main__":
    main()
