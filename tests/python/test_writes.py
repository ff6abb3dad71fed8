import os

import numpy as np
import pytest

import quillmere


FOREVER = 2**63 - 1


class Weight:
    def __float__(self):
        return 0.25


def test_upsert_node_returns_the_id_of_its_type_and_key(db):
    first = db.upsert_node(1, "alice")
    assert type(first) is int
    assert db.upsert_node(1, "alice", {"x": 1}) == first
    assert db.upsert_node(2, "alice") != first
    assert db.upsert_node(type_id=1, key="bob", props=None, weight=2) not in (first,)
    node = db.get_node_by_key(1, "alice")
    assert node.id == first and node.props == {"x": 1}


@pytest.mark.parametrize("given, stored", [
    (0.1, 0.10000000149011612), (0.5, 0.5), (-1.0, -1.0), (3, 3.0), (np.float64(0.1), 0.10000000149011612),
    (Weight(), 0.25), (1e300, float("inf")), (True, 1.0),
])
def test_weights_are_stored_as_32_bit_floats(db, given, stored):
    node = db.get_node(db.upsert_node(1, "k", weight=given))
    edge = db.get_edge(db.upsert_edge(1, 2, 1, weight=given))
    assert node.weight == stored and edge.weight == stored
    assert type(node.weight) is float


def test_default_weight_is_one(db):
    assert db.get_node(db.upsert_node(1, "k")).weight == 1.0
    assert db.get_edge(db.upsert_edge(1, 2, 3)).weight == 1.0


def test_props_accept_dict_subclasses(db):
    class Props(dict):
        pass

    node = db.get_node(db.upsert_node(1, "k", Props(b=2, a=1)))
    assert node.props == {"a": 1, "b": 2} and type(node.props) is dict


def test_upsert_edge_validity_defaults_and_values(db):
    open_ended = db.get_edge(db.upsert_edge(1, 2, 3, valid_to=None, valid_from=None))
    assert open_ended.valid_from == open_ended.created_at and open_ended.valid_to == FOREVER
    bounded = db.get_edge(db.upsert_edge(1, 2, 3, {"p": [1]}, 0.5, -5, 10))
    assert (bounded.from_id, bounded.to_id, bounded.type_id) == (1, 2, 3)
    assert (bounded.valid_from, bounded.valid_to, bounded.weight, bounded.props) == (-5, 10, 0.5, {"p": [1]})
    # Without edge uniqueness every upsert makes a new edge.
    assert db.upsert_edge(1, 2, 3) != db.upsert_edge(1, 2, 3)


def test_upsert_edge_with_edge_uniqueness_reuses_the_triple(db_path):
    with quillmere.Quillmere.open(db_path, wal_sync_mode="immediate", edge_uniqueness=True) as db:
        first = db.upsert_edge(1, 2, 3, weight=0.5)
        assert db.upsert_edge(1, 2, 3, weight=2.0) == first
        assert db.get_edge(first).weight == 2.0


def test_delete_methods_return_none_even_for_unknown_ids(db):
    a, b = db.upsert_node(1, "a"), db.upsert_node(1, "b")
    edge = db.upsert_edge(a, b, 1)
    other = db.upsert_edge(b, b, 1)
    assert db.delete_edge(other) is None and db.get_edge(other) is None
    assert db.delete_node(a) is None
    assert db.get_node(a) is None and db.get_node_by_key(1, "a") is None
    assert db.get_edge(edge) is None  # the delete took the node's live edge with it
    assert db.delete_node(10**9) is None and db.delete_edge(10**9) is None
    assert db.get_node(b) is not None


def test_invalidate_edge_returns_the_new_version_or_none(db):
    edge = db.upsert_edge(1, 2, 3, {"a": 1}, 0.1)
    record = db.invalidate_edge(edge, 12345)
    assert type(record) is quillmere.PyEdgeRecord
    assert (record.id, record.valid_to, record.props, record.weight) == (edge, 12345, {"a": 1}, 0.10000000149011612)
    assert db.get_edge(edge).valid_to == 12345
    assert db.invalidate_edge(10**9, 1) is None
    db.delete_edge(edge)
    assert db.invalidate_edge(edge, 1) is None
    with pytest.raises(TypeError, match=r"^argument 'valid_to': "):
        db.invalidate_edge(edge, None)


def test_engine_errors_become_quillmere_error(db):
    with pytest.raises(quillmere.QuillmereError, match=r"^serialization error: string too long") as info:
        db.upsert_node(1, "x" * 65536)
    assert len(info.value.args) == 1
    assert db.get_node_by_key(1, "x" * 65536) is None


A_TUPLE_PROPS = {"ok": 1, "bad": (1,)}
BAD_CALLS = [
    # (method, args, kwargs, exception, message)
    ("upsert_node", (-1, "k"), {}, OverflowError, r"^out of range integral type conversion attempted$"),
    ("upsert_node", (2**32, "k"), {}, OverflowError, r"^out of range integral type conversion attempted$"),
    ("upsert_node", (2**64, "k"), {}, OverflowError, None),
    ("upsert_node", (1.0, "k"), {}, TypeError, r"^argument 'type_id': "),
    ("upsert_node", (1, b"k"), {}, TypeError, r"^argument 'key': 'bytes' object cannot be converted to 'PyString'$"),
    ("upsert_node", (1, "\udc80"), {}, UnicodeEncodeError, None),
    ("upsert_node", (1, "k", [("a", 1)]), {}, TypeError, r"^argument 'props': "),
    ("upsert_node", (1, "k", A_TUPLE_PROPS), {}, TypeError, r"^Unsupported property value type: tuple$"),
    ("upsert_node", (1, "k"), {"weight": None}, TypeError, r"^argument 'weight': "),
    ("upsert_node", (1, "k"), {"weight": "1"}, TypeError, r"^argument 'weight': "),
    ("upsert_node", (1, "k"), {"weight": 10**400}, OverflowError, None),
    ("upsert_node", (1,), {}, TypeError, r"missing 1 required positional argument: 'key'"),
    ("upsert_node", (1, "k"), {"color": 1}, TypeError, r"unexpected keyword argument 'color'"),
    ("upsert_edge", (-1, 2, 3), {}, OverflowError, None),
    ("upsert_edge", (1, "2", 3), {}, TypeError, r"^argument 'to_id': "),
    ("upsert_edge", (1, 2, -3), {}, OverflowError, r"^out of range integral type conversion attempted$"),
    ("upsert_edge", (1, 2, 3, 5), {}, TypeError, r"^argument 'props': "),
    ("upsert_edge", (1, 2, 3, {"s": {1}}), {}, TypeError, r"^Unsupported property value type: set$"),
    ("upsert_edge", (1, 2, 3), {"weight": None}, TypeError, r"^argument 'weight': "),
    ("upsert_edge", (1, 2, 3), {"valid_from": 1.5}, TypeError, r"^argument 'valid_from': "),
    ("upsert_edge", (1, 2, 3), {"valid_to": 2**63}, OverflowError, None),
    ("upsert_edge", (1, 2, 3, None, 1.0, None, None, None), {}, TypeError, r"positional arguments but 8 were given"),
    ("delete_node", (-1,), {}, OverflowError, None),
    ("delete_node", ("1",), {}, TypeError, r"^argument 'id': "),
    ("delete_edge", (1.0,), {}, TypeError, r"^argument 'id': "),
    ("delete_edge", (), {}, TypeError, r"missing 1 required positional argument: 'id'"),
    ("invalidate_edge", (1, None), {}, TypeError, r"^argument 'valid_to': "),
    ("invalidate_edge", (-1, 5), {}, OverflowError, None),
    ("invalidate_edge", (1, 2**63), {}, OverflowError, None),
]


def snapshot(db, db_path):
    nodes = db.get_nodes(range(1, 6))
    edges = db.get_edges(range(1, 6))
    return (os.path.getsize(os.path.join(db_path, "data.wal")),
            [(n.id, n.key, n.weight, n.updated_at, n.props) if n else None for n in nodes],
            [(e.id, e.valid_to, e.weight, e.updated_at, e.props) if e else None for e in edges],
            repr(db.stats()))


@pytest.mark.parametrize("method, args, kwargs, error, message", BAD_CALLS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(BAD_CALLS)])
def test_a_bad_argument_writes_nothing(db, db_path, method, args, kwargs, error, message):
    a, b = db.upsert_node(1, "k", {"v": 1}), db.upsert_node(1, "m")
    db.upsert_edge(a, b, 3)
    db.upsert_edge(1, 2, 3)
    before = snapshot(db, db_path)
    with pytest.raises(error, match=message):
        getattr(db, method)(*args, **kwargs)
    assert snapshot(db, db_path) == before


WRITE_CALLS = [
    ("upsert_node", (1, "k")), ("upsert_edge", (1, 2, 3)), ("delete_node", (1,)), ("delete_edge", (1,)),
    ("invalidate_edge", (1, 5)),
]


@pytest.mark.parametrize("method, args", WRITE_CALLS)
def test_closed_database_checks_arguments_first(db, method, args):
    db.close()
    with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
        getattr(db, method)(*args)
    bad = ("x",) + args[1:]
    with pytest.raises(TypeError, match=r"^argument '"):
        getattr(db, method)(*bad)


@pytest.mark.parametrize("limit", ["memtable_flush_threshold", "memtable_hard_cap_bytes"])
def test_rewriting_one_record_keeps_the_log_near_the_limit(db_path, limit):
    options = {"memtable_flush_threshold": 0, "memtable_hard_cap_bytes": 0, limit: 16 * 1024}
    wal = os.path.join(db_path, "data.wal")
    with quillmere.Quillmere.open(db_path, **options) as db:
        for i in range(3_000):
            db.upsert_node(1, "counter", {"count": i, "status": "ok"})
            if i % 250 == 0:
                db.sync()
                assert os.path.getsize(wal) < 20 * 1024
        assert db.stats().segment_count >= 1
    with quillmere.Quillmere.open(db_path, **options) as db:
        assert db.get_node_by_key(1, "counter").props == {"count": 2_999, "status": "ok"}
