import pytest

import quillmere


Q = quillmere.Quillmere
FOREVER = 2**63 - 1
GOOD_NODE = {"type_id": 1, "key": "good"}
GOOD_EDGE = {"from_id": 1, "to_id": 2, "type_id": 1}


def node(**fields):
    return {"type_id": 1, "key": "k", **fields}


def edge(**fields):
    return {"from_id": 1, "to_id": 2, "type_id": 1, **fields}


def without(entry, key):
    return {k: v for k, v in entry.items() if k != key}


# (method, argument, exception, message); for entry errors the bad entry
# follows a good one, which must not be written either.
CONVERSION_ERRORS = [
    ("batch_upsert_nodes", ({"type_id": 1, "key": "a"},), TypeError,
     "argument 'nodes': 'tuple' object cannot be converted to 'PyList'"),
    ("batch_upsert_nodes", [GOOD_NODE, 1], TypeError, "'int' object cannot be converted to 'PyDict'"),
    ("batch_upsert_nodes", [GOOD_NODE, without(node(), "type_id")], ValueError, "Node input missing 'type_id'"),
    ("batch_upsert_nodes", [GOOD_NODE, without(node(), "key")], ValueError, "Node input missing 'key'"),
    ("batch_upsert_nodes", [GOOD_NODE, node(key=None)], TypeError,
     "'NoneType' object cannot be converted to 'PyString'"),
    ("batch_upsert_nodes", [GOOD_NODE, node(key=b"k")], TypeError, "'bytes' object cannot be converted to 'PyString'"),
    ("batch_upsert_nodes", [GOOD_NODE, node(key="\ud800")], UnicodeEncodeError, None),
    ("batch_upsert_nodes", [GOOD_NODE, node(type_id=None)], TypeError, None),
    ("batch_upsert_nodes", [GOOD_NODE, node(type_id=2**32)], OverflowError, None),
    ("batch_upsert_nodes", [GOOD_NODE, node(type_id=-1)], OverflowError, None),
    ("batch_upsert_nodes", [GOOD_NODE, node(weight=None)], TypeError, None),
    ("batch_upsert_nodes", [GOOD_NODE, node(weight="1")], TypeError, None),
    ("batch_upsert_nodes", [GOOD_NODE, node(props=[("a", 1)])], TypeError,
     "'list' object cannot be converted to 'PyDict'"),
    ("batch_upsert_nodes", [GOOD_NODE, node(props={"a": (1,)})], TypeError, "Unsupported property value type: tuple"),
    ("batch_upsert_nodes", [GOOD_NODE, node(props={1: 1})], TypeError, None),
    ("batch_upsert_edges", {"from_id": 1}, TypeError,
     "argument 'edges': 'dict' object cannot be converted to 'PyList'"),
    ("batch_upsert_edges", [GOOD_EDGE, "e"], TypeError, "'str' object cannot be converted to 'PyDict'"),
    ("batch_upsert_edges", [GOOD_EDGE, without(edge(), "from_id")], ValueError, "Edge input missing 'from_id'"),
    ("batch_upsert_edges", [GOOD_EDGE, without(edge(), "to_id")], ValueError, "Edge input missing 'to_id'"),
    ("batch_upsert_edges", [GOOD_EDGE, without(edge(), "type_id")], ValueError, "Edge input missing 'type_id'"),
    ("batch_upsert_edges", [GOOD_EDGE, edge(from_id=-1)], OverflowError, None),
    ("batch_upsert_edges", [GOOD_EDGE, edge(to_id=2**64)], OverflowError, None),
    ("batch_upsert_edges", [GOOD_EDGE, edge(type_id=2**32)], OverflowError, None),
    ("batch_upsert_edges", [GOOD_EDGE, edge(valid_from="0")], TypeError, None),
    ("batch_upsert_edges", [GOOD_EDGE, edge(valid_to=2**63)], OverflowError, None),
    ("batch_upsert_edges", [GOOD_EDGE, edge(weight=None)], TypeError, None),
    ("batch_upsert_edges", [GOOD_EDGE, edge(props=5)], TypeError, "'int' object cannot be converted to 'PyDict'"),
    ("graph_patch", [], TypeError, "argument 'patch': 'list' object cannot be converted to 'PyDict'"),
    ("graph_patch", {"upsert_nodes": (GOOD_NODE,)}, TypeError, "'tuple' object cannot be converted to 'PyList'"),
    ("graph_patch", {"upsert_nodes": [GOOD_NODE], "upsert_edges": "e"}, TypeError,
     "'str' object cannot be converted to 'PyList'"),
    ("graph_patch", {"upsert_nodes": [GOOD_NODE], "upsert_edges": [{"from_id": 1}]}, ValueError,
     "Edge input missing 'to_id'"),
    ("graph_patch", {"upsert_nodes": [GOOD_NODE], "invalidate_edges": [5]}, TypeError,
     "'int' object cannot be converted to 'PyDict'"),
    ("graph_patch", {"upsert_nodes": [GOOD_NODE], "invalidate_edges": [{"valid_to": 1}]}, ValueError,
     "Missing 'edge_id'"),
    ("graph_patch", {"upsert_nodes": [GOOD_NODE], "invalidate_edges": [{"edge_id": 1}]}, ValueError,
     "Missing 'valid_to'"),
    ("graph_patch", {"upsert_nodes": [GOOD_NODE], "invalidate_edges": [{"edge_id": 1, "valid_to": None}]},
     TypeError, None),
    ("graph_patch", {"upsert_nodes": [GOOD_NODE], "delete_node_ids": "12"}, TypeError,
     "Can't extract `str` to `Vec`"),
    ("graph_patch", {"upsert_nodes": [GOOD_NODE], "delete_edge_ids": [1, -1]}, OverflowError, None),
    ("graph_patch", {"upsert_nodes": [GOOD_NODE], "delete_edge_ids": 7}, TypeError, None),
]


def case_id(case):
    method, argument, exception, message = case
    return f"{method}-{exception.__name__}-{message or repr(argument)[:40]}"


@pytest.mark.parametrize("method, argument, exception, message", CONVERSION_ERRORS,
                         ids=[case_id(c) for c in CONVERSION_ERRORS])
def test_conversion_errors_write_nothing(db_path, method, argument, exception, message):
    db = Q.open(db_path, wal_sync_mode="immediate")
    with pytest.raises(exception) as raised:
        getattr(db, method)(argument)
    if message is not None:
        assert str(raised.value) == message
    assert db.get_node_by_key(1, "good") is None
    assert db.get_edge(1) is None
    db.close()
    # Arguments are converted before the closed check.
    with pytest.raises(exception):
        getattr(db, method)(argument)


@pytest.mark.parametrize("method, argument", [
    ("batch_upsert_nodes", [GOOD_NODE]), ("batch_upsert_edges", [GOOD_EDGE]), ("graph_patch", {}),
])
def test_a_closed_database_refuses_good_input(db_path, method, argument):
    db = Q.open(db_path)
    db.close()
    with pytest.raises(quillmere.QuillmereError, match="^Database is closed$"):
        getattr(db, method)(argument)


def test_node_entries_take_defaults_and_ignore_other_keys(db):
    class Entry(dict):
        def __getitem__(self, key):  # a plain lookup bypasses it
            raise AssertionError("not a plain lookup")

    ids = db.batch_upsert_nodes([
        {"type_id": 1, "key": "a", "extra": object()},
        {"type_id": 1, "key": "b", "props": None, "weight": 0.1},
        Entry(type_id=1, key="c", props={"x": [1, "y"]}, weight=2),
    ])
    assert all(type(i) is int for i in ids) and len(set(ids)) == 3
    a, b, c = (db.get_node(i) for i in ids)
    assert (a.key, a.weight, a.props) == ("a", 1.0, {})
    assert (b.weight, b.props) == (0.10000000149011612, {})
    assert (c.key, c.weight, c.props) == ("c", 2.0, {"x": [1, "y"]})


def test_edge_entries_take_defaults(db):
    ids = db.batch_upsert_edges([
        {"from_id": 1, "to_id": 2, "type_id": 3},
        {"from_id": 1, "to_id": 2, "type_id": 3, "valid_from": None, "valid_to": None},
        {"from_id": 4, "to_id": 5, "type_id": 6, "props": {"p": 1}, "weight": 0.5, "valid_from": -5, "valid_to": 10},
    ])
    assert ids[1] == ids[0] + 1, "without edge uniqueness every entry is a new edge"
    for default in (db.get_edge(ids[0]), db.get_edge(ids[1])):
        assert default.valid_from == default.created_at and default.valid_to == FOREVER and default.weight == 1.0
    bounded = db.get_edge(ids[2])
    assert (bounded.from_id, bounded.to_id, bounded.type_id, bounded.props) == (4, 5, 6, {"p": 1})
    assert (bounded.weight, bounded.valid_from, bounded.valid_to) == (0.5, -5, 10)


def test_repeated_keys_in_one_batch_share_an_id_and_the_last_entry_wins(db):
    first = db.upsert_node(1, "a", {"v": 0})
    ids = db.batch_upsert_nodes([node(key="a", props={"v": 1}), node(key="n"), node(key="a", props={"v": 2},
                                                                                 weight=3)])
    assert ids[0] == ids[2] == first and ids[1] != first
    stored = db.get_node(first)
    assert stored.props == {"v": 2} and stored.weight == 3.0


def test_edge_uniqueness_in_one_batch(tmp_path):
    db = Q.open(str(tmp_path / "db"), edge_uniqueness=True)
    stored = db.upsert_edge(1, 2, 1)
    ids = db.batch_upsert_edges([edge(to_id=3), edge(to_id=3, props={"v": 1}), edge()])
    assert ids[0] == ids[1] != stored and ids[2] == stored
    assert db.get_edge(ids[0]).props == {"v": 1}
    db.close()


def test_empty_batches(db):
    assert db.batch_upsert_nodes([]) == []
    assert db.batch_upsert_edges([]) == []
    empty = db.graph_patch({})
    assert (empty.node_ids, empty.edge_ids) == ([], [])
    none = db.graph_patch(dict.fromkeys(
        ["upsert_nodes", "upsert_edges", "invalidate_edges", "delete_node_ids", "delete_edge_ids"]))
    assert (none.node_ids, none.edge_ids) == ([], [])


def test_an_oversized_key_fails_the_whole_batch(db):
    with pytest.raises(quillmere.QuillmereError, match="string too long: 65536 bytes"):
        db.batch_upsert_nodes([node(key="x"), node(key="k" * 65536), node(key="y")])
    assert db.get_node_by_key(1, "x") is None and db.get_node_by_key(1, "y") is None


def test_batches_survive_a_reopen(db_path):
    db = Q.open(db_path)
    node_ids = db.batch_upsert_nodes([node(key=str(i), props={"i": i}) for i in range(100)])
    edge_ids = db.batch_upsert_edges([edge(from_id=node_ids[i], to_id=node_ids[i + 1]) for i in range(99)])
    db.close()
    db = Q.open(db_path)
    assert [db.get_node(i).props["i"] for i in node_ids] == list(range(100))
    assert [db.get_edge(e).to_id for e in edge_ids] == node_ids[1:]
    db.close()


def test_patch_applies_upserts_invalidations_and_deletes_in_order(db):
    one = db.upsert_node(1, "one")
    two = db.upsert_node(1, "two")
    old = db.upsert_edge(one, two, 1, {"v": 1}, 0.5)
    gone = db.upsert_edge(two, one, 2)
    result = db.graph_patch({
        "upsert_nodes": [node(key="three"), node(key="two", props={"v": 2})],
        "upsert_edges": [edge(from_id=one, to_id=two, type_id=3)],
        "invalidate_edges": [{"edge_id": old, "valid_to": 123}, {"edge_id": 10**6, "valid_to": 1}],
        "delete_edge_ids": [gone],
        "delete_node_ids": (two,),
        "ignored": object(),
    })
    assert type(result) is quillmere.PyPatchResult
    assert result.node_ids == [two + 1, two] and len(result.edge_ids) == 1
    assert repr(result) == "PatchResult(nodes=2, edges=1)"
    # The node upserted and deleted ends deleted; its stored edges go with it,
    # but the edge the patch itself added stays.
    assert db.get_node(two) is None and db.get_node(two + 1) is not None
    assert db.get_edge(old) is None and db.get_edge(gone) is None
    added = db.get_edge(result.edge_ids[0])
    assert added is not None and (added.from_id, added.to_id) == (one, two)


def test_patch_invalidation_of_a_live_edge(db):
    kept = db.upsert_edge(1, 2, 1, {"v": 1})
    db.graph_patch({"invalidate_edges": [{"edge_id": kept, "valid_to": 55}]})
    stored = db.get_edge(kept)
    assert stored.valid_to == 55 and stored.props == {"v": 1}
