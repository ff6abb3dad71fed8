"""The memory a compaction needs, as seen from Python: 300,000 nodes and
4,000,000 edges with random endpoints, written in packed batches into 20
segments (a flush after each twentieth, no automatic compaction), then one
foreground compact().

While compact() runs (it releases the interpreter lock) a thread samples the
process's resident memory in /proc/self/status every couple of
milliseconds, two figures of it:

  RssAnon   anonymous memory: what the compaction allocates (the winners,
            their positions, the writers' buffers). This is the memory it
            needs: nothing else can give it back while the call runs.
  VmRSS     all resident memory, anonymous and file-backed: besides the
            above, the pages of the mapped input segments that the merge
            reads. Those are page cache, which the kernel can drop again
            under memory pressure and read back from the files.

Reported for each: the peak growth over the settled figure before the call,
against the output segment's bytes on disk (target for RssAnon <= 0.6x), the
same as MB per GB of output (what compacting a store of a given size needs
beyond the open database), and the compaction's wall time.

Usage: PYTHONPATH=<build>/python python3 bench/bench_compaction_memory.py
       [--runs N] [--no-record]
Each run loads a fresh database in a temporary directory. --no-record only
prints (for alternating runs of two builds); otherwise the last run's figures
are recorded in docs/bench-results.json.
"""
import argparse
import ctypes
import gc
import os
import shutil
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import results  # noqa: E402
import quillmere  # noqa: E402

NODES = 300_000
EDGES = 4_000_000
SEGMENTS = 20
SAMPLE_SECONDS = 0.002
WORKLOAD = (f"{NODES:,} nodes (key and one property each) and {EDGES:,} edges with random endpoints (one of "
            f"three types, one property each), written in packed binary batches into {SEGMENTS} segments (a flush after each "
            f"twentieth, no automatic compaction), then one foreground compact(); anonymous resident memory "
            f"(RssAnon) and all resident memory (VmRSS, which adds the mapped input segments' pages) sampled every "
            f"{SAMPLE_SECONDS * 1000:.0f} ms during the call, their peak growth over the settled figures before it")


FIELDS = ("RssAnon", "VmRSS")


def resident() -> tuple[int, ...]:
    """The FIELDS of /proc/self/status, in bytes."""
    found = {}
    with open("/proc/self/status") as status:
        for line in status:
            name = line.split(":", 1)[0]
            if name in FIELDS:
                found[name] = int(line.split()[1]) * 1024
    return tuple(found[name] for name in FIELDS)


def settled_resident() -> tuple[int, ...]:
    """resident() once the engine has handed freed memory back (it does so
    after a quiet second) and the interpreter's garbage is gone: the lowest
    figures over a wait longer than that."""
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    lowest = resident()
    for _ in range(75):
        time.sleep(0.02)
        lowest = tuple(map(min, lowest, resident()))
    return lowest


class PeakSampler:
    """The highest resident() figures seen by a thread sampling until the
    with block ends, each field's peak on its own."""

    def __init__(self):
        self.peak = resident()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _sample(self):
        self.peak = tuple(map(max, self.peak, resident()))

    def _run(self):
        while not self._done.is_set():
            self._sample()
            time.sleep(SAMPLE_SECONDS)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._done.set()
        self._thread.join()
        self._sample()


def node_batch(lo, hi):
    ids = np.arange(lo, hi, dtype=np.int64)
    keys = common.text_column(ids, b"n", 7, b"")
    props = common.text_column(10_000 + ids % 90_000, b'{"rank":', 5, b"}")
    records = common.record_array([
        ("type_id", "<u4", 1), ("weight", "<f4", 1.0), ("key_len", "<u2", keys.shape[1]),
        ("key", f"S{keys.shape[1]}", keys.view(f"S{keys.shape[1]}")[:, 0]),
        ("props_len", "<u4", props.shape[1]), ("props", f"S{props.shape[1]}", props.view(f"S{props.shape[1]}")[:, 0]),
    ], hi - lo)
    return np.uint32(hi - lo).tobytes() + records.tobytes()


def edge_batch(rng, node_ids, first, n):
    props = common.text_column(10_000 + np.arange(first, first + n, dtype=np.int64) % 90_000, b'{"w":', 5, b"}")
    records = common.record_array([
        ("from", "<u8", node_ids[rng.integers(0, len(node_ids), n)]),
        ("to", "<u8", node_ids[rng.integers(0, len(node_ids), n)]), ("type_id", "<u4", 1 + rng.integers(0, 3, n)),
        ("weight", "<f4", rng.random(n, dtype=np.float32)), ("valid_from", "<i8", 0), ("valid_to", "<i8", 0),
        ("props_len", "<u4", props.shape[1]), ("props", f"S{props.shape[1]}", props.view(f"S{props.shape[1]}")[:, 0]),
    ], n)
    return np.uint32(n).tobytes() + records.tobytes()


def load(db):
    """Writes a twentieth of the nodes and of the edges, then flushes, twenty
    times. A fresh database numbers its nodes from 1 and an edge needs no node
    record, so that every edge may meet any node from the first batch on."""
    rng = np.random.default_rng(7)
    node_ids = np.arange(1, NODES + 1, dtype=np.uint64)
    node_step, edge_step = NODES // SEGMENTS, EDGES // SEGMENTS
    for s in range(SEGMENTS):
        lo = s * node_step
        written = db.batch_upsert_nodes_binary(node_batch(lo, lo + node_step))
        assert written == node_ids[lo:lo + node_step].tolist()
        for first in range(s * edge_step, (s + 1) * edge_step, 100_000):
            db.batch_upsert_edges_binary(edge_batch(rng, node_ids, first, min(100_000, (s + 1) * edge_step - first)))
        db.flush()


def one_run(root):
    path = os.path.join(root, "db")
    db = quillmere.Quillmere.open(path, compact_after_n_flushes=0, memtable_flush_threshold=0,
                                  memtable_hard_cap_bytes=0)
    try:
        load(db)
        assert db.stats().segment_count == SEGMENTS, db.stats().segment_count
        before = settled_resident()
        with PeakSampler() as sampler:
            start = time.perf_counter()
            stats = db.compact()
            seconds = time.perf_counter() - start
        output = common.directory_bytes(os.path.join(path, "segments"))
        assert stats.edges_kept == EDGES and stats.nodes_kept == NODES, stats
    finally:
        db.close()
    anonymous, total = (peak - settled for peak, settled in zip(sampler.peak, before))
    return anonymous, total, output, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--no-record", action="store_true")
    args = parser.parse_args()
    for _ in range(args.runs):
        root = tempfile.mkdtemp(prefix="quillmere-bench-compaction-memory-")
        try:
            anonymous, total, output, seconds = one_run(root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        ratio, total_ratio = anonymous / output, total / output
        figures = {
            "peak anonymous memory growth / output bytes": f"{ratio:.2f}x",
            "peak resident memory growth (mapped inputs included) / output bytes": f"{total_ratio:.2f}x",
            "output bytes": f"{output / 1e6:,.0f} MB",
            "peak anonymous growth": f"{anonymous / 1e6:,.0f} MB",
            "peak resident growth": f"{total / 1e6:,.0f} MB",
            "compaction time": f"{seconds:.2f} s",
            "peak anonymous growth per GB of output": f"{ratio * 1000:,.0f} MB",
            "peak resident growth per GB of output": f"{total_ratio * 1000:,.0f} MB",
        }
        print(f"compaction memory: peak RssAnon growth {anonymous / 1e6:,.0f} MB over {output / 1e6:,.0f} MB of "
              f"output = {ratio:.2f}x (target <= 0.6x), {ratio * 1000:,.0f} MB per GB of output; peak VmRSS growth "
              f"{total / 1e6:,.0f} MB = {total_ratio:.2f}x; compact() {seconds:.2f} s", flush=True)
    if not args.no_record:
        results.record("compaction_memory", WORKLOAD, figures)


if __name__ == "__main__":
    main()
