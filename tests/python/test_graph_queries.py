import math

import pytest

import quillmere


T0 = 1_700_000_000_000
HOUR = 3_600_000
FOREVER = 2**63 - 1
INVALID_DIRECTION = r"^Invalid direction '{}'\. Must be 'outgoing', 'incoming', or 'both'\.$"
INVALID_SCORING = r"^Invalid scoring mode '{}'\. Must be 'weight', 'recency', or 'decay'\.$"
BAD_RATE = r"^decay_lambda must be a finite non-negative number$"


def edge_ids(entries):
    return [e.edge_id for e in entries]


def far_ids(entries):
    return [e.node_id for e in entries]


@pytest.fixture
def fan(db):
    """Node hub with 25 outgoing edges, the first 10 flushed into a segment; edge 5 rewritten in the memtable."""
    hub = db.upsert_node(1, "hub")
    ids = []
    for i in range(25):
        ids.append(db.upsert_edge(hub, db.upsert_node(2, f"n{i}"), 1, weight=float(i), valid_from=T0))
        if i == 9:
            db.flush()
    db.upsert_edge(hub, db.get_edge(ids[5]).to_id, 1, weight=0.5, valid_from=T0)  # a second edge, not a rewrite
    db.invalidate_edge(ids[7], T0 + HOUR)
    return hub, ids


def test_paged_walk_visits_each_visible_edge_once_in_order(db, fan):
    hub, ids = fan
    everything = db.neighbors_paged(hub, at_epoch=T0 + HOUR)
    assert type(everything) is quillmere.PyNeighborPageResult
    assert everything.next_cursor is None
    visible = sorted(e.edge_id for e in db.neighbors(hub, at_epoch=T0 + HOUR))
    assert edge_ids(everything.items) == visible
    assert ids[7] not in visible
    for limit in (1, 4, 5, 26):
        seen, after = [], None
        while True:
            page = db.neighbors_paged(hub, limit=limit, after=after, at_epoch=T0 + HOUR)
            seen += edge_ids(page.items)
            if page.next_cursor is None:
                break
            assert len(page.items) == limit and page.next_cursor == page.items[-1].edge_id
            after = page.next_cursor
        assert seen == visible
    exact = db.neighbors_paged(hub, limit=len(visible), at_epoch=T0 + HOUR)
    assert len(exact.items) == len(visible) and exact.next_cursor is None
    huge = db.neighbors_paged(hub, limit=2**64 - 1, at_epoch=T0 + HOUR)
    assert edge_ids(huge.items) == visible and huge.next_cursor is None
    assert edge_ids(db.neighbors_paged(hub, limit=0, after=visible[-2], at_epoch=T0 + HOUR).items) == visible[-1:]
    assert db.neighbors_paged(hub, type_filter=[]).items == []


def test_paged_with_decay_orders_by_weight_without_cursor(db, fan):
    hub, _ = fan
    page = db.neighbors_paged(hub, limit=3, after=2**64 - 1, at_epoch=T0, decay_lambda=0.1)
    assert [e.weight for e in page.items] == [24.0, 23.0, 22.0]
    assert page.next_cursor is None
    with pytest.raises(quillmere.QuillmereError, match=r"^invalid operation: decay_lambda must be non-negative$"):
        db.neighbors_paged(hub, decay_lambda=-1.0)


@pytest.fixture
def square(db):
    """a -> b, a -> c, b -> c, b -> d, c -> d, d -> a; e is type 9, the others type 1."""
    a, b, c, d = (db.upsert_node(1, k) for k in "abcd")
    e = db.upsert_node(9, "e")
    edges = {
        "ab": db.upsert_edge(a, b, 1, weight=1.0, valid_from=T0),
        "ac": db.upsert_edge(a, c, 1, weight=1.0, valid_from=T0),
        "bc": db.upsert_edge(b, c, 1, weight=1.0, valid_from=T0),
        "bd": db.upsert_edge(b, d, 1, weight=0.5, valid_from=T0),
        "cd": db.upsert_edge(c, d, 1, weight=2.0, valid_from=T0),
        "da": db.upsert_edge(d, a, 1, weight=1.0, valid_from=T0),
        "ce": db.upsert_edge(c, e, 1, weight=3.0, valid_from=T0),
    }
    return {"a": a, "b": b, "c": c, "d": d, "e": e, "edges": edges}


def test_two_hop_exclusions_and_forms(db, square):
    s, ed = square, square["edges"]
    two = db.neighbors_2hop(s["a"], at_epoch=T0)
    assert sorted(edge_ids(two)) == sorted([ed["bd"], ed["cd"], ed["ce"]])
    assert set(far_ids(two)) == {s["d"], s["e"]}
    # Both: d is a direct neighbour through d -> a, so nothing leads beyond.
    assert edge_ids(db.neighbors_2hop(s["a"], "both", at_epoch=T0)) == [ed["ce"]]
    assert db.neighbors_2hop(s["e"], at_epoch=T0, decay_lambda=-1.0) == []
    with pytest.raises(quillmere.QuillmereError, match="decay_lambda must be non-negative"):
        db.neighbors_2hop(s["a"], decay_lambda=-1.0)
    assert edge_ids(db.neighbors_2hop(s["a"], at_epoch=T0 + 1, decay_lambda=0.5)) == [ed["ce"], ed["cd"], ed["bd"]]
    assert len(db.neighbors_2hop(s["a"], limit=2, at_epoch=T0)) == 2
    assert len(db.neighbors_2hop(s["a"], limit=0, at_epoch=T0)) == 3
    assert len(db.neighbors_2hop_paged(s["a"], limit=0, at_epoch=T0).items) == 3

    page = db.neighbors_2hop_paged(s["a"], limit=2, at_epoch=T0)
    assert edge_ids(page.items) == sorted([ed["bd"], ed["cd"], ed["ce"]])[:2]
    rest = db.neighbors_2hop_paged(s["a"], limit=2, after=page.next_cursor, at_epoch=T0)
    assert len(rest.items) == 1 and rest.next_cursor is None


def test_two_hop_constrained(db, square):
    s, ed = square, square["edges"]
    assert db.neighbors_2hop_constrained(s["a"], target_node_types=[], at_epoch=T0) == []
    assert edge_ids(db.neighbors_2hop_constrained(s["a"], target_node_types=[9], at_epoch=T0)) == [ed["ce"]]
    assert len(db.neighbors_2hop_constrained(s["a"], traverse_edge_types=None, at_epoch=T0)) == 3
    assert db.neighbors_2hop_constrained(s["a"], traverse_edge_types=[2], at_epoch=T0) == []
    page = db.neighbors_2hop_constrained_paged(s["a"], target_node_types=[1, 9], limit=5, at_epoch=T0)
    assert edge_ids(page.items) == sorted([ed["bd"], ed["cd"], ed["ce"]]) and page.next_cursor is None
    db.upsert_node(9, "e", weight=0.01)
    db.set_prune_policy("light", max_weight=0.05)
    assert db.neighbors_2hop_constrained(s["a"], target_node_types=[9], at_epoch=T0) == []
    db.remove_prune_policy("light")
    db.delete_node(s["e"])
    assert db.neighbors_2hop_constrained_paged(s["a"], target_node_types=[9], at_epoch=T0).items == []


def star_with_weights(db, weights, valid_from=None):
    hub = db.upsert_node(1, "hub")
    ids = []
    for i, w in enumerate(weights):
        vf = T0 if valid_from is None else valid_from[i]
        ids.append(db.upsert_edge(hub, db.upsert_node(2, f"n{i}"), 1, weight=w, valid_from=vf))
    db.flush()  # one segment: collection order is edge id order
    return hub, ids


@pytest.mark.parametrize("weights, k, order", [
    ([5, 1, 5, 3], 4, [2, 0, 3, 1]),
    ([3, 3, 5], 2, [2, 1]),
    ([1.0] * 5, 3, [0, 1, 2]),
    ([-1.0, 2.0, -5.0, 0.0], 4, [1, 3, 0, 2]),
    ([float("nan"), float("inf"), 1.0], 3, [0, 1, 2]),
])
def test_top_k_heap_order(db, weights, k, order):
    hub, ids = star_with_weights(db, weights)
    assert edge_ids(db.top_k_neighbors(hub, k)) == [ids[i] for i in order]


def test_top_k_recency_and_decay(db):
    hub, ids = star_with_weights(db, [1.0, 2.0, 4.0], valid_from=[-86_400_000, T0, T0 - 2 * HOUR])
    assert edge_ids(db.top_k_neighbors(hub, 3, scoring="recency", at_epoch=T0)) == [ids[1], ids[2], ids[0]]
    decayed = db.top_k_neighbors(hub, 2, scoring="decay", at_epoch=T0, decay_lambda=1.0)
    assert edge_ids(decayed) == [ids[1], ids[2]]
    assert decayed[0].weight == 2.0
    assert decayed[1].weight == pytest.approx(4.0 * math.exp(-2.0), rel=1e-7)
    assert [e.weight for e in db.top_k_neighbors(hub, 3, scoring="decay", at_epoch=T0, decay_lambda=-0.0)] == \
        [4.0, 2.0, 1.0]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"scoring": "Weight"}, ValueError, INVALID_SCORING.format("Weight")),
    ({"scoring": "decay"}, ValueError, r"^scoring='decay' requires decay_lambda parameter$"),
    ({"scoring": "decay", "decay_lambda": -1.0}, ValueError, BAD_RATE),
    ({"scoring": "decay", "decay_lambda": float("nan")}, ValueError, BAD_RATE),
    ({"scoring": "decay", "decay_lambda": 1e39}, ValueError, BAD_RATE),
    ({"direction": "Both"}, ValueError, INVALID_DIRECTION.format("Both")),
    ({"scoring": None}, TypeError, r"^argument 'scoring': "),
    ({"type_filter": "1"}, TypeError, r"^argument 'type_filter': "),
])
def test_top_k_validation_before_the_database(db, kwargs, error, message):
    db.close()
    with pytest.raises(error, match=message):
        db.top_k_neighbors(1, 3, **kwargs)


def test_top_k_zero_and_ignored_rate(db):
    hub, ids = star_with_weights(db, [1.0, 2.0])
    assert db.top_k_neighbors(hub, 0) == []
    assert edge_ids(db.top_k_neighbors(hub, 1, decay_lambda=float("nan"))) == [ids[1]]
    assert db.top_k_neighbors(hub, 2, scoring="decay", decay_lambda=-1e-50)[0].weight == 2.0
    db.close()
    with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
        db.top_k_neighbors(hub, 0)


@pytest.mark.parametrize("method", ["neighbors_paged", "neighbors_2hop", "neighbors_2hop_paged",
                                    "neighbors_2hop_constrained", "neighbors_2hop_constrained_paged"])
def test_traversal_argument_errors(db, method):
    call = getattr(db, method)
    with pytest.raises(OverflowError):
        call(-1)
    with pytest.raises(TypeError, match=r"^argument 'limit': "):
        call(1, limit=1.5)
    with pytest.raises(TypeError, match=r"^argument 'direction': "):
        call(1, direction=None)
    db.close()
    with pytest.raises(ValueError, match=INVALID_DIRECTION.format("up")):
        call(1, "up")
    with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
        call(1)


def test_paged_after_argument(db):
    with pytest.raises(OverflowError):
        db.neighbors_paged(1, after=-1)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'after'"):
        db.neighbors_2hop(1, after=1)
    with pytest.raises(TypeError, match=r"^argument 'target_node_types': "):
        db.neighbors_2hop_constrained(1, target_node_types="9")


def deleted_start(db):
    a, b = db.upsert_node(1, "a"), db.upsert_node(1, "b")
    e = db.upsert_edge(a, b, 1, valid_from=0)
    db.flush()
    db.invalidate_edge(e, 1000)
    db.delete_node(b)  # e is not valid now, so the cascade keeps it
    return a, b, e


def test_a_deleted_start_node_shows_the_newest_edge_version(db_path):
    db = quillmere.Quillmere.open(db_path, wal_sync_mode="immediate")
    a, b, e = deleted_start(db)
    for step in ("memtable", "flush", "reopen"):
        if step == "flush":
            db.flush()
        if step == "reopen":
            db.close()
            db = quillmere.Quillmere.open(db_path, wal_sync_mode="immediate")
        assert db.get_edge(e).valid_to == 1000
        for entries in (db.neighbors(b, "both", at_epoch=500), db.neighbors_batch([b], "both", at_epoch=500)[b],
                        db.neighbors_paged(b, "both", at_epoch=500).items,
                        db.top_k_neighbors(b, 2, "both", at_epoch=500)):
            assert [(x.edge_id, x.node_id, x.valid_to) for x in entries] == [(e, a, 1000)], step
        assert db.neighbors(b, "both") == []
        assert db.neighbors_batch([b], "both") == {}
        assert db.neighbors_paged(b, "both").items == []
        assert db.top_k_neighbors(b, 2, "both") == []
    db.close()


def test_triple_lookup_answers_with_the_newest_version(db):
    e1 = db.upsert_edge(1, 2, 7, valid_from=1000)
    db.flush()
    e2 = db.upsert_edge(1, 2, 7, valid_from=1000)
    db.invalidate_edge(e1, 5000)
    db.delete_edge(e2)
    found = db.get_edge_by_triple(1, 2, 7)
    assert found.id == e1 and found.valid_to == 5000 == db.get_edge(e1).valid_to
