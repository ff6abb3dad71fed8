"""A write that flushes raises the flush's failure. Failing after the write
(the in-memory table past memtable_flush_threshold), the write stays applied
and logged: readable at once and after a reopen, with no flush ever having
succeeded. Failing before it (the table at memtable_hard_cap_bytes), nothing
is written. The flush is made to fail by a file where the segments directory
would go."""

import os
import shutil
import struct
import subprocess

import pytest

import quillmere


def packed_node(type_id, key):
    encoded = key.encode()
    return struct.pack("<IIfH", 1, type_id, 1.0, len(encoded)) + encoded + struct.pack("<I", 0)


def packed_edge(from_id, to_id, type_id):
    return struct.pack("<IQQIfqqI", 1, from_id, to_id, type_id, 1.0, 0, 0, 0)


# (method, its call, whether it took effect) on the graph of the fixture:
# nodes a and b of type 1, c of type 2 and weight 0.1, edge e from a to b.
WRITES = [
    ("upsert_node", lambda db, g: db.upsert_node(1, "new"), lambda db, g: db.get_node_by_key(1, "new") is not None),
    ("upsert_edge", lambda db, g: db.upsert_edge(g["a"], g["b"], 9), lambda db, g: db.count_edges_by_type(9) == 1),
    ("delete_node", lambda db, g: db.delete_node(g["b"]), lambda db, g: db.get_node(g["b"]) is None),
    ("delete_edge", lambda db, g: db.delete_edge(g["e"]), lambda db, g: db.get_edge(g["e"]) is None),
    ("invalidate_edge", lambda db, g: db.invalidate_edge(g["e"], 5), lambda db, g: db.get_edge(g["e"]).valid_to == 5),
    ("batch_upsert_nodes", lambda db, g: db.batch_upsert_nodes([{"type_id": 1, "key": "new"}]),
     lambda db, g: db.get_node_by_key(1, "new") is not None),
    ("batch_upsert_edges", lambda db, g: db.batch_upsert_edges([{"from_id": g["a"], "to_id": g["b"], "type_id": 9}]),
     lambda db, g: db.count_edges_by_type(9) == 1),
    ("batch_upsert_nodes_binary", lambda db, g: db.batch_upsert_nodes_binary(packed_node(1, "new")),
     lambda db, g: db.get_node_by_key(1, "new") is not None),
    ("batch_upsert_edges_binary", lambda db, g: db.batch_upsert_edges_binary(packed_edge(g["a"], g["b"], 9)),
     lambda db, g: db.count_edges_by_type(9) == 1),
    ("graph_patch", lambda db, g: db.graph_patch({"delete_node_ids": [g["b"]]}), lambda db, g: db.get_node(g["b"]) is None),
    ("prune", lambda db, g: db.prune(max_weight=0.5, type_id=2), lambda db, g: db.get_node(g["c"]) is None),
]

# memtable options that make a write flush after it, or before it.
FLUSH_AFTER = {"memtable_flush_threshold": 1, "memtable_hard_cap_bytes": 0}
FLUSH_BEFORE = {"memtable_flush_threshold": 0, "memtable_hard_cap_bytes": 1}


@pytest.fixture
def graph(db_path):
    """The graph, logged and never flushed, and the segments directory's place
    taken by a file."""
    with quillmere.Quillmere.open(db_path, wal_sync_mode="immediate", memtable_flush_threshold=0) as db:
        a, b = db.upsert_node(1, "a"), db.upsert_node(1, "b")
        ids = {"a": a, "b": b, "c": db.upsert_node(2, "c", weight=0.1), "e": db.upsert_edge(a, b, 7)}
    blocker = os.path.join(db_path, "segments")
    assert not os.path.exists(blocker)
    open(blocker, "w").close()
    return ids


def reopen(db_path, **options):
    return quillmere.Quillmere.open(db_path, wal_sync_mode="immediate", compact_after_n_flushes=0, **options)


@pytest.mark.parametrize("name, write, took_effect", WRITES, ids=[w[0] for w in WRITES])
def test_a_flush_failing_after_a_write_leaves_it_applied_and_logged(db_path, graph, name, write, took_effect):
    with reopen(db_path, **FLUSH_AFTER) as db:
        assert not took_effect(db, graph)
        with pytest.raises(quillmere.QuillmereError, match="^I/O error: "):
            write(db, graph)
        assert took_effect(db, graph)
    with reopen(db_path) as db:  # replayed from the log
        assert db.stats().segment_count == 0 and took_effect(db, graph)
    os.remove(os.path.join(db_path, "segments"))
    with reopen(db_path) as db:  # a flush now succeeds, and keeps it
        assert db.flush() is not None and took_effect(db, graph)


@pytest.mark.parametrize("name, write, took_effect", WRITES, ids=[w[0] for w in WRITES])
def test_a_flush_failing_before_a_write_leaves_it_unwritten(db_path, graph, name, write, took_effect):
    with reopen(db_path, **FLUSH_BEFORE) as db:
        with pytest.raises(quillmere.QuillmereError, match="^I/O error: "):
            write(db, graph)
        assert not took_effect(db, graph)
    with reopen(db_path) as db:
        assert not took_effect(db, graph)


def _set_append_only(path, on):
    """chattr +a / -a on `path`; False where the file system or the privileges
    do not allow it."""
    chattr = shutil.which("chattr")
    if chattr is None:
        return False
    result = subprocess.run([chattr, "+a" if on else "-a", path], capture_output=True)
    return result.returncode == 0


@pytest.mark.parametrize("mode", ["immediate", "group_commit"])
def test_a_log_that_cannot_be_cut_flushes_once_per_threshold(db_path, mode):
    """With data.wal append-only, every flush installs its segment and then
    fails to cut the log. The writes that flushed raise, yet stay applied; the
    store flushes about once per threshold of log, compacts, and reopens with
    every write, cutting the log once the attribute is gone."""
    threshold = 8 * 1024
    options = {"wal_sync_mode": mode, "memtable_flush_threshold": threshold, "compact_after_n_flushes": 3}
    quillmere.Quillmere.open(db_path, **options).close()
    wal = os.path.join(db_path, "data.wal")
    if not _set_append_only(wal, True):
        pytest.skip("the append-only attribute cannot be set here")
    latest, raised = {}, 0
    try:
        with quillmere.Quillmere.open(db_path, **options) as db:
            for i in range(1500):
                key = f"counter{i % 8}"
                try:
                    db.upsert_node(1, key, {"round": i, "note": "x" * 40})
                except quillmere.QuillmereError as error:
                    assert "os error" in str(error)
                    raised += 1
                latest[key] = i
            logged = os.path.getsize(wal)
            assert logged // threshold - 1 <= raised <= logged // threshold + 1
            assert len(os.listdir(os.path.join(db_path, "segments"))) < raised
            assert all(db.get_node_by_key(1, k).props["round"] == i for k, i in latest.items())
        with quillmere.Quillmere.open(db_path, **options) as db:
            assert all(db.get_node_by_key(1, k).props["round"] == i for k, i in latest.items())
    finally:
        _set_append_only(wal, False)
    with quillmere.Quillmere.open(db_path, **options) as db:
        assert all(db.get_node_by_key(1, k).props["round"] == i for k, i in latest.items())
    assert os.path.getsize(wal) == 8
