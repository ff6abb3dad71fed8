"""Per-call latency of top_k_neighbors and neighbors_2hop on the seeded
power-law graph of graphs.py (1 million nodes, 10 million edges by default),
against the standard library's sqlite3 answering the same questions in the
same run:

  top_k_neighbors(n, 10)   the 10 heaviest outgoing edges of n
                           sqlite3: ORDER BY w DESC LIMIT 10 on an index by source
  neighbors_2hop(n)        the edges from n's out-neighbours on to nodes that
                           are neither n nor an out-neighbour of n
                           sqlite3: a self-join of the edges table

Both databases hold the same edges (node index i is node id i + 1; edges need
no node records). quillmere loads through upsert_edge (batch_upsert_edges
when the module has it) and is flushed into segments before the queries;
sqlite3 loads with executemany, then builds its index. The query nodes are a
seeded random sample of sources, so their out-degree is the graph's median
region (about edges / nodes); per-call times are medians over the sample.
Both sides answer the same plain Python values inside the timing: top-k as
(node id, weight) tuples, two-hop as the list of node ids.

Not published: docs/peers.md gives top-k and two-hop against sqlite3 and the
other peers on this graph, from bench_peers.py's run.

Usage: PYTHONPATH=<build>/python python3 bench/bench_graph.py [edge_count [node_count]]
"""
import gc
import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

import quillmere

from graphs import power_law_edges

EDGES = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
NODES = int(sys.argv[2]) if len(sys.argv) > 2 else max(1, EDGES // 10)
SAMPLE = 2_000
K = 10
TARGET_MS = 1.0  # per call for a median node
BATCH = 100_000


def load_quillmere(path, sources, targets, weights):
    db = quillmere.Quillmere.open(path, memtable_flush_threshold=1 << 30, memtable_hard_cap_bytes=2 << 30,
                                  compact_after_n_flushes=0)
    start = time.perf_counter()
    if hasattr(db, "batch_upsert_edges"):
        for lo in range(0, len(sources), BATCH):
            db.batch_upsert_edges([
                {"from_id": s + 1, "to_id": t + 1, "type_id": 1, "weight": w}
                for s, t, w in zip(sources[lo:lo + BATCH], targets[lo:lo + BATCH], weights[lo:lo + BATCH])])
    else:
        upsert = db.upsert_edge
        for s, t, w in zip(sources, targets, weights):
            upsert(s + 1, t + 1, 1, None, w)
    db.flush()
    return db, time.perf_counter() - start


def load_sqlite(path, sources, targets, weights):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, src INTEGER NOT NULL, dst INTEGER NOT NULL, w REAL)")
    start = time.perf_counter()
    db.execute("BEGIN")
    db.executemany("INSERT INTO edges (src, dst, w) VALUES (?, ?, ?)",
                   ((s + 1, t + 1, w) for s, t, w in zip(sources, targets, weights)))
    db.execute("COMMIT")
    db.execute("CREATE INDEX edges_by_src ON edges (src, w)")
    db.execute("ANALYZE")
    return db, time.perf_counter() - start


SQL_TOP_K = "SELECT dst, w FROM edges WHERE src = ?1 ORDER BY w DESC LIMIT ?2"
SQL_TWO_HOP = """
SELECT e2.dst FROM edges e1 JOIN edges e2 ON e2.src = e1.dst
WHERE e1.src = ?1 AND e2.dst != ?1 AND e2.dst NOT IN (SELECT dst FROM edges WHERE src = ?1)
GROUP BY e2.id"""


def per_call_ms(call, nodes):
    """Median and mean milliseconds of call(n) over nodes, and the total of
    result lengths (to compare answers)."""
    times = []
    total = 0
    gc.collect()
    gc.disable()
    try:
        for n in nodes:
            start = time.perf_counter()
            result = call(n)
            times.append(time.perf_counter() - start)
            total += len(result)
    finally:
        gc.enable()
    return statistics.median(times) * 1e3, statistics.fmean(times) * 1e3, total


def main():
    t = time.perf_counter()
    node_count, sources, targets, weights = power_law_edges(NODES, EDGES)
    print(f"power-law graph: {node_count:,} nodes, {len(sources):,} edges "
          f"(generated in {time.perf_counter() - t:.1f} s)")
    rng = random.Random(5)
    sample = [sources[rng.randrange(len(sources))] + 1 for _ in range(SAMPLE)]

    root = tempfile.mkdtemp(prefix="qm-bench-graph-")
    try:
        qm, qm_load = load_quillmere(os.path.join(root, "qm"), sources, targets, weights)
        stats = qm.stats()
        print(f"quillmere load: {qm_load:.1f} s ({len(sources) / qm_load:,.0f} edges/s), "
              f"{stats.segment_count} segment(s)")
        sq, sq_load = load_sqlite(os.path.join(root, "edges.sqlite"), sources, targets, weights)
        print(f"sqlite3 load:   {sq_load:.1f} s (inserts and index)")
        del sources, targets, weights
        degrees = sorted(len(qm.neighbors(n)) for n in sample)
        print(f"query nodes: {SAMPLE} sampled sources, out-degree median {statistics.median(degrees):.0f}, "
              f"max {degrees[-1]}")

        rows = [
            ("top_k_neighbors", lambda n: [(e.node_id, e.weight) for e in qm.top_k_neighbors(n, K)],
             lambda n: sq.execute(SQL_TOP_K, (n, K)).fetchall()),
            ("neighbors_2hop", lambda n: [e.node_id for e in qm.neighbors_2hop(n)],
             lambda n: [row[0] for row in sq.execute(SQL_TWO_HOP, (n,)).fetchall()]),
        ]
        print(f"{'query':<18}{'quillmere median':>18}{'mean':>10}{'sqlite3 median':>17}{'mean':>10}"
              f"{'ratio':>8}  target")
        for name, ours, theirs in rows:
            per_call_ms(ours, sample[:100])  # warm the page cache
            per_call_ms(theirs, sample[:100])
            q_med, q_mean, q_total = per_call_ms(ours, sample)
            s_med, s_mean, s_total = per_call_ms(theirs, sample)
            if q_total != s_total:
                print(f"  warning: {name} answers differ in size: {q_total} vs {s_total}")
            verdict = "ok" if q_med <= TARGET_MS else "MISSED"
            print(f"{name:<18}{q_med:>15.4f} ms{q_mean:>8.4f}ms{s_med:>14.4f} ms{s_mean:>8.4f}ms"
                  f"{s_med / q_med:>7.1f}x  <= {TARGET_MS} ms: {verdict}")
        sq.close()
        qm.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
