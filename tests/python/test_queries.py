import math

import numpy as np
import pytest

import quillmere


HOUR = 3_600_000
T0 = 1_700_000_000_000
INVALID_DIRECTION = r"^Invalid direction '{}'\. Must be 'outgoing', 'incoming', or 'both'\.$"


@pytest.fixture
def star(db):
    """hub -> a (type 1, weight 0.5), hub -> b (type 2, weight 0.25), c -> hub (type 1, weight 0.1);
    every edge valid from T0 without end."""
    hub, a, b, c, lonely = (db.upsert_node(1, key) for key in ("hub", "a", "b", "c", "lonely"))
    edges = {
        "a": db.upsert_edge(hub, a, 1, weight=0.5, valid_from=T0),
        "b": db.upsert_edge(hub, b, 2, weight=0.25, valid_from=T0),
        "c": db.upsert_edge(c, hub, 1, weight=0.1, valid_from=T0),
    }
    return {"hub": hub, "a": a, "b": b, "c": c, "lonely": lonely, "edges": edges}


def entry_tuple(entry):
    return (entry.node_id, entry.edge_id, entry.edge_type_id, entry.weight, entry.valid_from, entry.valid_to)


def far_ids(entries):
    return [e.node_id for e in entries]


def test_neighbor_entries_carry_the_edge(db, star):
    (entry,) = db.neighbors(star["c"])
    assert type(entry) is quillmere.PyNeighborEntry
    assert entry_tuple(entry) == (star["hub"], star["edges"]["c"], 1, 0.10000000149011612, T0, 2**63 - 1)
    assert repr(entry) == f"NeighborEntry(node_id={star['hub']}, edge_id={star['edges']['c']}, type=1)"


def test_directions(db, star):
    s = star
    assert far_ids(db.neighbors(s["hub"])) == [s["a"], s["b"]]  # by weight, largest first
    assert far_ids(db.neighbors(s["hub"], "incoming")) == [s["c"]]
    assert sorted(far_ids(db.neighbors(s["hub"], direction="both"))) == sorted([s["a"], s["b"], s["c"]])
    assert db.neighbors(s["lonely"], "both") == []
    assert db.neighbors(10**9) == []


def test_type_filter_absent_empty_and_given(db, star):
    hub = star["hub"]
    assert len(db.neighbors(hub, "both", None)) == 3
    assert db.neighbors(hub, "both", []) == []
    assert far_ids(db.neighbors(hub, "outgoing", [2])) == [star["b"]]
    assert len(db.neighbors(hub, "both", (1,))) == 2
    assert len(db.neighbors(hub, "both", range(1, 3))) == 3
    assert len(db.neighbors(hub, "both", [np.uint32(1), 2])) == 3


def test_limit_none_and_zero_mean_no_limit(db, star):
    hub = star["hub"]
    assert len(db.neighbors(hub, "both", limit=None)) == 3
    assert len(db.neighbors(hub, "both", limit=0)) == 3
    assert far_ids(db.neighbors(hub, limit=1)) == [star["a"]]


def test_at_epoch_selects_the_valid_edges(db, star):
    hub = star["hub"]
    assert db.neighbors(hub, at_epoch=T0 - 1) == []
    assert len(db.neighbors(hub, at_epoch=T0)) == 2
    db.invalidate_edge(star["edges"]["a"], T0 + HOUR)
    assert far_ids(db.neighbors(hub, at_epoch=T0 + HOUR)) == [star["b"]]
    assert len(db.neighbors(hub, at_epoch=T0 + HOUR - 1)) == 2
    assert db.neighbors(hub, at_epoch=-(2**63)) == []


def test_decay_lambda(db, star):
    hub = star["hub"]
    plain = [e.weight for e in db.neighbors(hub, at_epoch=T0 + HOUR)]
    assert plain == [0.5, 0.25]
    decayed = db.neighbors(hub, at_epoch=T0 + HOUR, decay_lambda=1.0)
    expected = float(np.float32(np.exp(np.float32(-1.0))) * np.float32(0.5))
    assert math.isclose(decayed[0].weight, expected, rel_tol=1e-6)
    # A negative rate too small for a 32-bit float becomes -0.0: accepted, no decay.
    assert [e.weight for e in db.neighbors(hub, at_epoch=T0 + HOUR, decay_lambda=-1e-50)] == plain
    # Beyond the 32-bit range the rate is infinite: everything older than now decays to 0.
    assert [e.weight for e in db.neighbors(hub, at_epoch=T0 + HOUR, decay_lambda=1e300)] == [0.0, 0.0]
    with pytest.raises(quillmere.QuillmereError, match=r"^invalid operation: decay_lambda must be non-negative$"):
        db.neighbors(hub, decay_lambda=-1.0)
    with pytest.raises(quillmere.QuillmereError, match=r"decay_lambda must be non-negative"):
        db.neighbors_batch([hub], decay_lambda=-1)


def test_decay_reorders_by_decayed_weight(db):
    a, b, c = (db.upsert_node(1, k) for k in "abc")
    db.upsert_edge(a, b, 1, weight=1.0, valid_from=T0)           # old and heavy
    db.upsert_edge(a, c, 1, weight=0.5, valid_from=T0 + 10 * HOUR)  # fresh and light
    assert far_ids(db.neighbors(a, at_epoch=T0 + 10 * HOUR)) == [b, c]
    assert far_ids(db.neighbors(a, at_epoch=T0 + 10 * HOUR, decay_lambda=0.5)) == [c, b]


@pytest.mark.parametrize("method", ["neighbors", "neighbors_batch"])
@pytest.mark.parametrize("kwargs, error, message", [
    ({"direction": "Outgoing"}, ValueError, INVALID_DIRECTION.format("Outgoing")),
    ({"direction": "sideways"}, ValueError, INVALID_DIRECTION.format("sideways")),
    ({"direction": None}, TypeError, r"^argument 'direction': "),
    ({"direction": b"both"}, TypeError, r"^argument 'direction': "),
    ({"type_filter": "12"}, TypeError, r"^argument 'type_filter': Can't extract `str` to `Vec`$"),
    ({"type_filter": 1}, TypeError, r"^argument 'type_filter': "),
    ({"type_filter": [2**32]}, OverflowError, None),
    ({"type_filter": [-1]}, OverflowError, None),
    ({"at_epoch": 1.5}, TypeError, r"^argument 'at_epoch': "),
    ({"at_epoch": 2**63}, OverflowError, None),
    ({"decay_lambda": "x"}, TypeError, r"^argument 'decay_lambda': "),
    ({"bogus": 1}, TypeError, r"unexpected keyword argument 'bogus'"),
])
def test_argument_errors(db, star, method, kwargs, error, message):
    first = star["hub"] if method == "neighbors" else [star["hub"]]
    with pytest.raises(error, match=message):
        getattr(db, method)(first, **kwargs)


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.neighbors(-1), OverflowError, None),
    (lambda db: db.neighbors("1"), TypeError, r"^argument 'node_id': "),
    (lambda db: db.neighbors(1, limit=-1), OverflowError, None),
    (lambda db: db.neighbors(1, limit=1.0), TypeError, r"^argument 'limit': "),
    (lambda db: db.neighbors_batch("12"), TypeError, r"^argument 'node_ids': Can't extract `str` to `Vec`$"),
    (lambda db: db.neighbors_batch([-1]), OverflowError, None),
    (lambda db: db.neighbors_batch([1], limit=1), TypeError, r"unexpected keyword argument 'limit'"),
])
def test_node_argument_errors(db, call, error, message):
    with pytest.raises(error, match=message):
        call(db)


def test_direction_is_checked_before_the_database(db):
    db.close()
    with pytest.raises(ValueError, match=INVALID_DIRECTION.format("up")):
        db.neighbors(1, "up")
    with pytest.raises(ValueError, match=INVALID_DIRECTION.format("up")):
        db.neighbors_batch([1], "up")
    for call in (lambda: db.neighbors(1), lambda: db.neighbors_batch([1])):
        with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
            call()


def test_neighbors_batch_returns_a_dict_of_lists(db, star):
    s = star
    assert db.neighbors_batch([]) == {}
    result = db.neighbors_batch([s["hub"], s["c"], s["hub"], s["lonely"], 10**9], "both")
    assert type(result) is dict and set(result) == {s["hub"], s["c"]}
    for node_id, entries in result.items():
        assert type(entries) is list
        single = db.neighbors(node_id, "both")
        assert sorted(map(entry_tuple, entries)) == sorted(map(entry_tuple, single))
    outgoing = db.neighbors_batch(node_ids=(s["hub"], s["c"], s["a"]), type_filter=[1])
    assert {k: far_ids(v) for k, v in outgoing.items()} == {s["hub"]: [s["a"]], s["c"]: [s["hub"]]}
    assert db.neighbors_batch([s["hub"]], type_filter=[]) == {}
    assert db.neighbors_batch([s["hub"]], at_epoch=T0 - 1) == {}


def test_neighbors_batch_docstring(db):
    doc = quillmere.Quillmere.neighbors_batch.__doc__
    assert doc == ("Batch neighbor query: fetch neighbors for multiple nodes in one call.\n"
                   "Returns dict[int, list[PyNeighborEntry]] mapping each queried node_id to its neighbors.")
    assert quillmere.Quillmere.neighbors_batch.__text_signature__.startswith("($self, node_ids, direction=")
    assert quillmere.Quillmere.neighbors.__doc__ is None


def test_traversals_span_memtable_segments_and_deletions(db, star):
    s = star
    db.flush()
    d = db.upsert_node(1, "d")
    extra = db.upsert_edge(s["hub"], d, 3, weight=2.0, valid_from=T0)
    assert far_ids(db.neighbors(s["hub"])) == [d, s["a"], s["b"]]
    db.delete_node(s["a"])  # in a segment; deleted in the memtable
    assert far_ids(db.neighbors(s["hub"])) == [d, s["b"]]
    db.delete_edge(extra)
    assert far_ids(db.neighbors(s["hub"])) == [s["b"]]
    assert far_ids(db.neighbors_batch([s["hub"]])[s["hub"]]) == [s["b"]]


def test_prune_policies_hide_far_nodes(db, star):
    s = star
    db.upsert_node(1, "b", weight=0.01)
    db.set_prune_policy("light", max_weight=0.05)
    assert far_ids(db.neighbors(s["hub"])) == [s["a"]]
    assert far_ids(db.neighbors_batch([s["hub"]])[s["hub"]]) == [s["a"]]
