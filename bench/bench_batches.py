"""Bulk loading through batch_upsert_nodes and batch_upsert_edges, against
sqlite3's executemany in one transaction, measured in the same run.

Both sides load the same NODES nodes (three small properties each) and EDGES
edges between them (two small properties each), in batches of BATCH entries,
and each load is timed until its data is durable and indexed. The input of
each batch is built untimed, then handed over in one call:

  quillmere  a list of dicts to batch_upsert_nodes / batch_upsert_edges, on a
             new database with the default options (group commit; the
             memtable flushes into segments as it fills, and those flushes
             are timed too); the node load ends with flush(), the edge load
             with flush() and close(); a second line shows the load with the
             flush thresholds off, its one flush at the end timed
  sqlite3    rows (tuples, properties already as JSON text) through
             common.sqlite_bulk_load, the load every benchmark times: one
             transaction of executemany per table into unindexed tables,
             then the indexes built, the commit and a checkpoint of the log

The rate is entries per second of the timed calls, the best of REPEATS runs.

Usage: PYTHONPATH=<build>/python python3 bench/bench_batches.py [nodes] [edges]
"""
import gc
import json
import os
import random
import shutil
import sys
import tempfile
import time

import quillmere

import common

NODES = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
EDGES = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
BATCH = 10_000
REPEATS = 3
TARGET = 1_000_000  # entries per second, nodes and edges alike
SQLITE_RATIO = 3.0


def node_batches():
    for start in range(0, NODES, BATCH):
        yield [{"type_id": 1, "key": f"pkg{i}", "props": {"name": f"pkg{i}", "size": i, "score": 0.5}}
               for i in range(start, min(start + BATCH, NODES))]


def edge_batches(node_ids):
    rng = random.Random(5)
    count = len(node_ids)
    for start in range(0, EDGES, BATCH):
        yield [{"from_id": node_ids[rng.randrange(count)], "to_id": node_ids[rng.randrange(count)], "type_id": 2,
                "props": {"kind": "depends", "optional": i & 1}, "weight": 0.5}
               for i in range(start, min(start + BATCH, EDGES))]


def timed(call, argument):
    gc.disable()
    start = time.perf_counter()
    result = call(argument)
    elapsed = time.perf_counter() - start
    gc.enable()
    return result, elapsed


def load_quillmere(path, **options):
    db = quillmere.Quillmere.open(path, **options)
    node_ids, node_time = [], 0.0
    for batch in node_batches():
        ids, elapsed = timed(db.batch_upsert_nodes, batch)
        node_ids.extend(ids)
        node_time += elapsed
    node_time += timed(lambda _: db.flush(), None)[1]
    assert len(set(node_ids)) == NODES
    edge_time = 0.0
    for batch in edge_batches(node_ids):
        ids, elapsed = timed(db.batch_upsert_edges, batch)
        assert len(ids) == len(batch)
        edge_time += elapsed
    edge_time += timed(lambda _: (db.flush(), db.close()), None)[1]
    return NODES / node_time, EDGES / edge_time


def load_sqlite(path):
    db = common.sqlite_graph(path, indexed=False)
    now = int(time.time() * 1000)
    node_rows = ([(n["type_id"], n["key"], json.dumps(n["props"]), 1.0, now, now) for n in batch]
                 for batch in node_batches())
    nodes = common.Clock()
    common.sqlite_bulk_load(db, [("nodes", node_rows)], nodes)
    node_ids = list(range(1, NODES + 1))  # rowids of a fresh table, in insertion order
    edge_rows = ([(e["from_id"], e["to_id"], e["type_id"], json.dumps(e["props"]), e["weight"], now, 2**63 - 1)
                  for e in batch] for batch in edge_batches(node_ids))
    edges = common.Clock()
    common.sqlite_bulk_load(db, [("edges", edge_rows)], edges)
    assert db.execute("SELECT count(*) FROM nodes").fetchone()[0] == NODES
    db.close()
    return NODES / nodes.seconds, EDGES / edges.seconds


def best_of(load, root, name):
    best_nodes = best_edges = 0.0
    for repeat in range(REPEATS):
        path = os.path.join(root, f"{name}-{repeat}")
        gc.collect()
        nodes, edges = load(path)
        best_nodes, best_edges = max(best_nodes, nodes), max(best_edges, edges)
        if os.path.isdir(path):
            shutil.rmtree(path)
        for suffix in ("", "-wal", "-shm"):
            if os.path.isfile(path + suffix):
                os.remove(path + suffix)
    return best_nodes, best_edges


def main():
    root = tempfile.mkdtemp(prefix="qm-bench-batches-")
    try:
        qm_nodes, qm_edges = best_of(load_quillmere, root, "qm")
        bare_nodes, bare_edges = best_of(
            lambda path: load_quillmere(path, memtable_flush_threshold=0, memtable_hard_cap_bytes=0), root, "bare")
        sq_nodes, sq_edges = best_of(load_sqlite, root, "sqlite")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"batches of {BATCH:,}: {NODES:,} nodes (3 properties), {EDGES:,} edges (2 properties), "
          f"best of {REPEATS}")
    print(f"{'':34}{'quillmere/s':>14}{'sqlite3/s':>14}{'ratio':>8}{'target':>12}")
    rows = (("batch_upsert_nodes", qm_nodes, sq_nodes), ("batch_upsert_edges", qm_edges, sq_edges),
            ("batch_upsert_nodes, no flushes", bare_nodes, sq_nodes),
            ("batch_upsert_edges, no flushes", bare_edges, sq_edges))
    for label, qm, sq in rows:
        ratio = qm / sq
        verdict = "ok" if qm >= TARGET and ratio >= SQLITE_RATIO else "MISSED"
        print(f"{label:34}{qm:14,.0f}{sq:14,.0f}{ratio:7.1f}x{TARGET:>12,}  {verdict}")


if __name__ == "__main__":
    main()
