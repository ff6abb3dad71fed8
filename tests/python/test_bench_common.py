"""The benchmarks' shared sqlite3 bulk load ends where every timed load must:
its rows committed, its indexes built and its log checkpointed into the
database file."""
import os
import pathlib
import sqlite3
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))

import common  # noqa: E402

NODES = [[(1, f"n{i}", None, 1.0, 0, 0) for i in range(lo, lo + 50)] for lo in (0, 50)]
EDGES = [[(i, i % 100 + 1, 1, None, 0.5, 0, 2**63 - 1) for i in range(1, 301)]]


def test_a_bulk_load_ends_committed_indexed_and_checkpointed(tmp_path):
    path = str(tmp_path / "graph.sqlite")
    db = common.sqlite_graph(path, indexed=False)
    clock = common.Clock()
    common.sqlite_bulk_load(db, [("nodes", iter(NODES))], clock)
    finishing = []
    common.sqlite_bulk_load(db, [("edges", iter(EDGES))], finishing=lambda: finishing.append(db.in_transaction))
    assert clock.seconds > 0 and not db.in_transaction and finishing == [True]
    assert os.path.getsize(path + "-wal") == 0  # everything is in the database file
    indexes = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
    assert indexes == {"nodes_type_key", "edges_from", "edges_to"}
    plan = db.execute("EXPLAIN QUERY PLAN SELECT to_id FROM edges WHERE from_id = 3").fetchall()
    assert "edges_from" in str(plan)
    db.close()
    other = sqlite3.connect(path)
    assert other.execute("SELECT count(*) FROM nodes").fetchone() == (100,)
    assert other.execute("SELECT count(*) FROM edges WHERE from_id = 3").fetchone() == (1,)
    with pytest.raises(sqlite3.IntegrityError):
        other.execute("INSERT INTO nodes (type, key, weight, created_at, updated_at) VALUES (1, 'n7', 1, 0, 0)")
    other.close()


def test_a_duplicate_key_fails_the_load_and_writes_none_of_it(tmp_path):
    db = common.sqlite_graph(str(tmp_path / "graph.sqlite"), indexed=False)
    with pytest.raises(sqlite3.IntegrityError):
        common.sqlite_bulk_load(db, [("nodes", [NODES[0], NODES[0][:1]]), ("edges", EDGES)])
    assert not db.in_transaction and db.execute("SELECT count(*) FROM nodes").fetchone() == (0,)
    assert db.execute("SELECT count(*) FROM edges").fetchone() == (0,)
