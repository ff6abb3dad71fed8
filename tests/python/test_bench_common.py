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


def test_a_flush_share_says_which_load_was_slower():
    text = common.flush_share_text(common.share(1 / 601_000 - 1 / 441_000, 1 / 601_000), 601_000, 441_000)
    assert text.startswith("-36 % (") and "flush at the end ran slower: 441,000/s, against 601,000/s" in text
    assert "ran faster" in common.flush_share_text("20 %", 400_000, 500_000)


def test_a_growing_store_publishes_the_range_of_its_runs_with_their_segment_counts():
    pytest.importorskip("numpy")
    import bench_compaction
    runs = [{"segments": s, "reads": [r, 1.1], "first": 600_000.0, "last": l, "chunk_rates": [500_000.0]}
            for s, r, l in ((12, 1.5, 540_000.0), (8, 1.36, 480_000.0), (16, 2.18, 600_000.0))]
    bench_compaction.growing_figures(10_000_000, runs)
    size = "a store grown to 10,000,000 edges, background compaction"
    assert bench_compaction.FIGURES[f"neighbour reads of {size}"] == (
        "1.36-2.18x the time of one segment over 3 runs (8-16 segments at the last write; median 1.50x; "
        "by run: 1.50x at 12, 1.36x at 8, 2.18x at 16)")
    assert bench_compaction.FIGURES[f"edge write rate of {size}: first three tenths → last three"] == (
        "0.80-1.00x over 3 runs; median run 600,000/s → 540,000/s (0.90x)")


def test_a_recorded_entry_names_the_commit_its_module_was_built_from(tmp_path):
    pytest.importorskip("quillmere")
    import results
    path = str(tmp_path / "results.json")
    results.record("bench_x", "w.", {"f": "1.0x"}, path=path, scripts=["bench/common.py"])
    entry = results.load(path)["bench_x"]
    assert entry["commit"] and isinstance(entry["exported"], bool) and isinstance(entry["changed"], list)
    assert list(entry)[-1] == "figures" and entry["figures"] == {"f": "1.0x"}


def test_the_disk_fsync_rate_is_probed_just_before_and_after_a_run(tmp_path):
    seen = []
    answer, fsync = common.fsync_rates_around(str(tmp_path / "stores"), lambda: seen.append(1) or "ran", 0.05)
    assert answer == "ran" and seen == [1]
    assert fsync["before"] > 0 and fsync["after"] > 0 and fsync["seconds"] == 0.05 and fsync["bytes"] == 64
    assert os.listdir(tmp_path / "stores") == []  # the probe's file is gone


def test_the_flush_limits_rewrites_record_the_disk_fsync_rate(tmp_path, monkeypatch):
    pytest.importorskip("quillmere")
    import bench_flush_limits
    import results
    monkeypatch.setattr(bench_flush_limits, "REWRITES", 300)
    monkeypatch.setattr(bench_flush_limits, "ALTERNATING", 30)
    monkeypatch.setattr(bench_flush_limits, "FSYNC_PROBE_SECONDS", 0.05)
    figures = bench_flush_limits.rewrites(str(tmp_path))
    before, after = figures[bench_flush_limits.FSYNC_BEFORE], figures[bench_flush_limits.FSYNC_AFTER]
    assert before > 0 and after > 0 and figures["one node rewritten: writes/s"] > 0
    # The comparison takes the probes of every rewrites run out of the
    # figures it compares, and records them beside the figures.
    runs = {"before": [dict(figures), {"x": 1}], "after": [dict(figures, **{bench_flush_limits.FSYNC_BEFORE: 9.0})]}
    probes = bench_flush_limits.fsync_probes(runs)
    assert probes == {"before": [before, 9.0], "after": [after, after], "seconds": 0.05, "bytes": 64}
    assert all(not name.startswith("disk:") for label in runs for run in runs[label] for name in run)
    path = str(tmp_path / "results.json")
    results.record("bench_flush_limits", "w.", {"f": "1.0x"}, path=path, scripts=["bench/common.py"], fsync=probes)
    entry = results.load(path)["bench_flush_limits"]
    assert entry["fsync"] == probes and list(entry)[-1] == "figures"
