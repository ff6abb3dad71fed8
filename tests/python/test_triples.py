"""Lookups by edge triple when several edges share it: without
edge_uniqueness two upserts of one (from, to, type) make two edges, and once
one of them is deleted the lookup must still find the other, wherever the
two were written, after a reopen and after a compaction. A later open with
edge_uniqueness updates that edge rather than adding another."""

import struct

import pytest

import quillmere


TYPE = 5
FOREVER = 2**63 - 1

# "a" writes the older edge, "b" the newer, "f" flushes.
LAYOUTS = ["ab", "abf", "afbf", "afb"]


def packed_edge(from_id, to_id, type_id, weight):
    return struct.pack("<I", 1) + struct.pack("<QQIfqqI", from_id, to_id, type_id, weight, 0, 0, 0)


def open_db(path, **options):
    return quillmere.Quillmere.open(path, wal_sync_mode="immediate", compact_after_n_flushes=0, **options)


def found(db, a, b):
    edge = db.get_edge_by_triple(a, b, TYPE)
    return None if edge is None else edge.id


def listed(db, a, b):
    """Edges of the triple a traversal lists."""
    return sum(entry.node_id == b for entry in db.neighbors(a, "outgoing", type_filter=[TYPE]))


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("delete_newer", [False, True], ids=["delete_older", "delete_newer"])
@pytest.mark.parametrize("flush_delete", [False, True], ids=["delete_in_memtable", "delete_flushed"])
def test_lookup_finds_the_live_edge_of_a_shared_triple(db_path, layout, delete_newer, flush_delete):
    db = open_db(db_path)
    a, b = db.upsert_node(1, "a"), db.upsert_node(1, "b")
    # Neighbouring triples, which the lookup must not pick up.
    db.upsert_edge(a, b, TYPE - 1)
    db.upsert_edge(a, b, TYPE + 1)
    ids = []
    for step in layout:
        if step == "f":
            db.flush()
        else:
            ids.append(db.upsert_edge(a, b, TYPE, weight=1.0 + len(ids)))
    older, newer = ids
    gone, kept = (newer, older) if delete_newer else (older, newer)
    db.delete_edge(gone)
    if flush_delete:
        db.flush()
    assert found(db, a, b) == kept
    assert listed(db, a, b) == 1
    db.close()

    with open_db(db_path) as db:
        assert found(db, a, b) == kept

    with open_db(db_path, edge_uniqueness=True) as db:
        assert db.upsert_edge(a, b, TYPE, weight=7.0) == kept
        assert db.batch_upsert_edges([{"from_id": a, "to_id": b, "type_id": TYPE, "weight": 8.0}]) == [kept]
        assert list(db.batch_upsert_edges_binary(packed_edge(a, b, TYPE, 9.0))) == [kept]
        patch = db.graph_patch({"upsert_edges": [{"from_id": a, "to_id": b, "type_id": TYPE, "weight": 10.0}]})
        assert list(patch.edge_ids) == [kept]
        assert listed(db, a, b) == 1
        assert db.get_edge_by_triple(a, b, TYPE).weight == 10.0

        db.flush()
        if db.stats().segment_count >= 2:
            db.compact()
            assert db.stats().segment_count == 1
        assert found(db, a, b) == kept

        db.delete_edge(kept)
        assert found(db, a, b) is None
    with open_db(db_path) as db:
        assert found(db, a, b) is None
        assert db.get_edge_by_triple(a, b, TYPE - 1) is not None
        assert db.get_edge_by_triple(a, b, TYPE + 1) is not None


def test_the_last_upserted_edge_answers_while_live_then_the_highest_id(db):
    first, second, third = (db.upsert_edge(1, 2, TYPE) for _ in range(3))
    db.flush()
    assert found(db, 1, 2) == third
    # Rewriting the first makes it the memtable's last upsert of the triple.
    db.invalidate_edge(first, FOREVER - 1)
    assert found(db, 1, 2) == first
    db.delete_edge(first)
    assert found(db, 1, 2) == third
    db.delete_edge(third)
    assert found(db, 1, 2) == second
    db.flush()
    assert found(db, 1, 2) == second
