"""prune: the nodes it selects, the edges that go with them, its validation
and argument errors, and what survives a reopen."""
import math

import pytest

import quillmere


Q = quillmere.Quillmere
NAN = float("nan")


@pytest.fixture
def graph(db):
    """Type 1: a (0.5, flushed), b (2.0, flushed), f (0.1 newest, 3.0 flushed);
    type 2: c (0.5), d (NaN), g (-2.0). Edges: ab, ac, cc (self-loop), da
    (expired), bf, gb."""
    n = {}
    n["a"] = db.upsert_node(1, "a", weight=0.5)
    n["b"] = db.upsert_node(1, "b", weight=2.0)
    n["f"] = db.upsert_node(1, "f", weight=3.0)
    e = {"ab": db.upsert_edge(n["a"], n["b"], 1)}
    db.flush()
    n["f"] = db.upsert_node(1, "f", weight=0.1)
    n["c"] = db.upsert_node(2, "c", weight=0.5)
    n["d"] = db.upsert_node(2, "d", weight=NAN)
    n["g"] = db.upsert_node(2, "g", weight=-2.0)
    e["ac"] = db.upsert_edge(n["a"], n["c"], 1)
    e["cc"] = db.upsert_edge(n["c"], n["c"], 1)
    e["da"] = db.upsert_edge(n["d"], n["a"], 1, valid_from=0, valid_to=1)
    e["bf"] = db.upsert_edge(n["b"], n["f"], 2)
    e["gb"] = db.upsert_edge(n["g"], n["b"], 2)
    return db, n, e


def live(db, nodes, edges):
    return ({k for k, v in nodes.items() if db.get_node(v) is not None},
            {k for k, v in edges.items() if db.get_edge(v) is not None})


@pytest.mark.parametrize("kwargs, nodes, edges", [
    ({"max_weight": 1.0}, "acdfg", {"ab", "ac", "cc", "bf", "gb"}),
    ({"max_weight": 1}, "acdfg", {"ab", "ac", "cc", "bf", "gb"}),
    ({"max_weight": 1.0, "type_id": 1}, "af", {"ab", "ac", "bf"}),
    ({"max_weight": 1.0, "type_id": 2}, "cdg", {"ac", "cc", "gb"}),
    ({"max_weight": 1.0, "type_id": 7}, "", set()),
    ({"max_weight": -1.0}, "dg", {"gb"}),  # negative limits allowed; NaN weights match any
    ({"max_weight": 2.0, "max_age_ms": 10**12}, "", set()),  # nothing is that old
    ({"max_weight": None, "max_age_ms": None, "type_id": 1}, "", set()),  # no limit: nothing happens
    ({}, "", set()),
])
def test_prune_selects_and_deletes_edges_valid_now(graph, kwargs, nodes, edges):
    db, n, e = graph
    result = db.prune(**kwargs)
    assert type(result) is quillmere.PyPruneResult
    assert (result.nodes_pruned, result.edges_pruned) == (len(nodes), len(edges))
    assert live(db, n, e) == (set(n) - set(nodes), set(e) - edges)


def test_prune_survives_reopen_and_keeps_expired_edges(graph, db_path):
    db, n, e = graph
    assert (db.prune(max_weight=1.0).nodes_pruned, db.get_edge(e["da"]).valid_to) == (5, 1)
    db.close()
    with Q.open(db_path, wal_sync_mode="immediate") as again:
        assert live(again, n, e) == ({"b"}, {"da"})
        assert again.prune(max_weight=1.0).nodes_pruned == 0


def test_max_weight_is_judged_as_a_32_bit_float(db):
    node = db.upsert_node(1, "a", weight=0.1)  # stored as 0.10000000149011612
    assert db.prune(max_weight=0.1).nodes_pruned == 1
    assert db.get_node(node) is None


@pytest.mark.parametrize("kwargs, error, message", [
    ({"max_age_ms": 0, "max_weight": 1.0}, quillmere.QuillmereError,
     r"^invalid operation: max_age_ms must be positive$"),
    ({"max_age_ms": -1}, quillmere.QuillmereError, r"^invalid operation: max_age_ms must be positive$"),
    ({"max_weight": NAN}, quillmere.QuillmereError, r"^invalid operation: max_weight must not be NaN$"),
    ({"max_weight": math.nan, "type_id": 1}, quillmere.QuillmereError, r"max_weight must not be NaN$"),
    ({"max_age_ms": "1"}, TypeError, r"^argument 'max_age_ms': "),
    ({"max_age_ms": 2**63}, OverflowError, None),
    ({"max_weight": "1"}, TypeError, r"^argument 'max_weight': "),
    ({"max_weight": 10**400}, OverflowError, None),
    ({"max_weight": 1.0, "type_id": -1}, OverflowError, None),
    ({"max_weight": 1.0, "type_id": 2**32}, OverflowError, None),
    ({"max_weight": 1.0, "type_id": 1.0}, TypeError, r"^argument 'type_id': "),
])
def test_refused_prunes_change_nothing(graph, kwargs, error, message):
    db, n, e = graph
    before = live(db, n, e)
    tombstones = db.stats().node_tombstone_count
    with pytest.raises(error, match=message):
        db.prune(**kwargs)
    assert live(db, n, e) == before
    assert db.stats().node_tombstone_count == tombstones


def test_prune_on_a_closed_database(db):
    db.close()
    with pytest.raises(quillmere.QuillmereError, match="Database is closed"):
        db.prune(max_weight=1.0)
    with pytest.raises(TypeError):
        db.prune(max_weight="x")  # arguments are converted first
