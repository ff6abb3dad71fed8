"""Helpers the Python benchmarks share: the sqlite3 baseline's connection and
graph schema, and best-of timing."""
from __future__ import annotations

import gc
import sqlite3
import time


def sqlite_connect(path: str) -> sqlite3.Connection:
    """sqlite3 as the baselines run it: WAL mode, synchronous=NORMAL, explicit
    transactions."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    return db


def sqlite_graph(path: str) -> sqlite3.Connection:
    """A connection over the graph schema: nodes unique by (type, key), edges
    indexed by both ends."""
    db = sqlite_connect(path)
    db.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, type INTEGER NOT NULL, key TEXT NOT NULL, props TEXT, "
               "weight REAL NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)")
    db.execute("CREATE UNIQUE INDEX nodes_type_key ON nodes (type, key)")
    db.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, from_id INTEGER NOT NULL, to_id INTEGER NOT NULL, "
               "type INTEGER NOT NULL, props TEXT, weight REAL NOT NULL, valid_from INTEGER NOT NULL, "
               "valid_to INTEGER NOT NULL)")
    db.execute("CREATE INDEX edges_from ON edges (from_id, type)")
    db.execute("CREATE INDEX edges_to ON edges (to_id, type)")
    return db


def best_seconds(run, repeats: int = 3) -> float:
    """The fastest of `repeats` runs of run(), garbage collection held off."""
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
        gc.enable()
    return best
