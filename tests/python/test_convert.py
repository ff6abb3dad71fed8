import sys

import numpy as np
import pytest

import quillmere


def roundtrip(db, props):
    return db.get_node(db.upsert_node(1, "k", props)).props


@pytest.mark.parametrize("value, expected, kind", [
    (None, None, type(None)),
    (True, True, bool),
    (np.False_, False, bool),
    (1, 1, int),
    (np.int64(-7), -7, int),
    (-2**63, -2**63, int),
    (2**63, float(2**63), float),  # beyond signed 64 bits: a float
    (1.0, 1.0, float),
    (np.float32(0.5), 0.5, float),
    ("12", "12", str),
    ("é\n'", "é\n'", str),
    (b"\x00\xff", b"\x00\xff", bytes),
    ([1, "a", [None]], [1, "a", [None]], list),
    ({"y": {"b": 1, "a": [2.5]}}, {"y": {"a": [2.5], "b": 1}}, dict),
])
def test_values_round_trip_with_their_kind(db, value, expected, kind):
    back = roundtrip(db, {"v": value})["v"]
    assert type(back) is kind and back == expected
    if kind is dict:
        assert list(back["y"]) == ["a", "b"]


class Index:
    def __index__(self):
        return 5


class Real:
    def __float__(self):
        return 2.5


def test_index_and_float_objects_convert_to_int_and_float(db):
    back = roundtrip(db, {"i": Index(), "f": Real(), "nan": float("nan")})
    assert back["i"] == 5 and type(back["i"]) is int
    assert back["f"] == 2.5 and type(back["f"]) is float
    assert back["nan"] != back["nan"]


@pytest.mark.parametrize("value, type_name", [
    ((1,), "tuple"), ({1}, "set"), (bytearray(b"x"), "bytearray"), (10**400, "int"),
    ("\udc80", "str"), (object(), "object"), ([1, (2,)], "tuple"), ({"a": {"b": {3}}}, "set"),
])
def test_unsupported_values_are_refused_and_nothing_is_written(db, value, type_name):
    with pytest.raises(TypeError, match=rf"^Unsupported property value type: {type_name}$"):
        db.upsert_node(1, "k", {"v": value})
    assert db.get_node_by_key(1, "k") is None


def test_keys_must_be_str_and_are_ordered_by_utf8_bytes(db):
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'PyString'$"):
        db.upsert_node(1, "k", {1: 2})
    with pytest.raises(UnicodeEncodeError):
        db.upsert_node(1, "k", {"\udc80": 2})
    assert list(roundtrip(db, {"é": 1, "b": 2, "ab": 3, "a": 4, "B": 5})) == ["B", "a", "ab", "b", "é"]


class IdentityStr(str):
    """A str whose instances are distinct dict keys even with equal text."""
    __eq__ = object.__eq__
    __hash__ = object.__hash__


def repeated_names():
    return {IdentityStr("a"): 1, "b": {IdentityStr("m"): 1, IdentityStr("m"): 2}, IdentityStr("a"): 2}


def test_repeated_names_keep_the_last_value_as_stored(db_path, tmp_path):
    # The record is logged as if the dict held each name once, its last value.
    wal_sizes = []
    for path, props in ((db_path, repeated_names()), (str(tmp_path / "plain"), {"a": 2, "b": {"m": 2}})):
        with quillmere.Quillmere.open(path, wal_sync_mode="immediate") as db:
            node = db.upsert_node(1, "k", props)
            assert db.get_node(node).props == {"a": 2, "b": {"m": 2}}
        wal_sizes.append((tmp_path / path / "data.wal").stat().st_size)
    assert wal_sizes[0] == wal_sizes[1]
    with quillmere.Quillmere.open(db_path) as db:
        assert db.get_node(node).props == {"a": 2, "b": {"m": 2}}


def test_repeated_names_index_only_the_kept_value(db_path):
    def answers(db):
        return [list(db.find_nodes(1, "a", value)) for value in (1, 2)]

    with quillmere.Quillmere.open(db_path, wal_sync_mode="immediate") as db:
        node = db.upsert_node(1, "k", repeated_names())
        assert answers(db) == [[], [node]]
    with quillmere.Quillmere.open(db_path) as db:
        assert answers(db) == [[], [node]]


def test_props_must_be_a_dict_or_none(db):
    with pytest.raises(TypeError, match=r"^argument 'props': 'list' object cannot be converted to 'PyDict'$"):
        db.upsert_node(1, "k", [("a", 1)])
    assert roundtrip(db, None) == {}


def test_self_referential_values_are_refused(db):
    looped = []
    looped.append(looped)
    cyclic = {}
    cyclic["self"] = cyclic
    for props in ({"v": looped}, {"v": cyclic}):
        with pytest.raises(RecursionError):
            db.upsert_node(1, "k", props)
    assert db.get_node_by_key(1, "k") is None


def nested(kind, depth, bottom):
    """`depth` lists or dicts, each holding the next; the innermost holds
    `bottom` ("empty": nothing, "data": a 1)."""
    value = ([] if kind == "list" else {}) if bottom == "empty" else ([1] if kind == "list" else {"k": 1})
    for _ in range(depth - 1):
        value = [value] if kind == "list" else {"k": value}
    return value


def levels(value):
    """The kinds of the nested one-item lists and dicts, outermost first, and
    what the innermost holds; compares deep values without recursing."""
    kinds = []
    while isinstance(value, (list, dict)) and len(value) == 1:
        kinds.append(type(value))
        value = value[0] if isinstance(value, list) else value["k"]
    return kinds, value


# The most lists and dicts a property value may nest: every value takes a
# level, a scalar at the bottom included, so an empty innermost one allows one
# more. A query value, not under a property map, may nest one more again.
PROPERTY_LIMIT = {"data": 1022, "empty": 1023}
QUERY_LIMIT = {"data": 1023, "empty": 1024}
TOO_DEEP = r"^maximum nesting depth exceeded while converting a property value$"

# Every way a property value is written, and a first entry the batches write
# beside it, which must not be written either.
WRITES = {
    "upsert_node": lambda db, v: db.upsert_node(1, "k", {"v": v}),
    "upsert_edge": lambda db, v: db.upsert_edge(1, 2, 3, {"v": v}),
    "batch_upsert_nodes": lambda db, v: db.batch_upsert_nodes(
        [{"type_id": 1, "key": "first"}, {"type_id": 1, "key": "k", "props": {"v": v}}]),
    "batch_upsert_edges": lambda db, v: db.batch_upsert_edges(
        [{"from_id": 1, "to_id": 2, "type_id": 3}, {"from_id": 1, "to_id": 2, "type_id": 3, "props": {"v": v}}]),
    "graph_patch": lambda db, v: db.graph_patch(
        {"upsert_nodes": [{"type_id": 1, "key": "first"}, {"type_id": 1, "key": "k", "props": {"v": v}}]}),
}


def written_values(db):
    records = db.get_nodes_by_type(1) + db.get_edges_by_type(3)
    return [record.props["v"] for record in records if "v" in record.props]


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES)
@pytest.mark.parametrize("kind", ["list", "dict"])
@pytest.mark.parametrize("bottom", ["data", "empty"])
def test_a_property_value_nests_to_its_limit_whatever_the_recursion_limit(db_path, write, kind, bottom):
    limit = PROPERTY_LIMIT[bottom]
    deepest = nested(kind, limit, bottom)
    recursion_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100)
    try:
        with quillmere.Quillmere.open(db_path, wal_sync_mode="immediate") as db:
            for depth in (limit + 1, 2000):
                with pytest.raises(RecursionError, match=TOO_DEEP):
                    write(db, nested(kind, depth, bottom))
            assert db.nodes_by_type(1) == [] and db.edges_by_type(3) == []
            write(db, deepest)
            assert [levels(v) for v in written_values(db)] == [levels(deepest)]
    finally:
        sys.setrecursionlimit(recursion_limit)
    with quillmere.Quillmere.open(db_path) as db:  # read back from the log
        assert [levels(v) for v in written_values(db)] == [levels(deepest)]
        db.flush()  # and from a segment
        assert [levels(v) for v in written_values(db)] == [levels(deepest)]


QUERIES = {
    "find_nodes": lambda db, v: list(db.find_nodes(1, "v", v)),
    "find_nodes_paged": lambda db, v: list(db.find_nodes_paged(1, "v", v).items),
}


@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES)
@pytest.mark.parametrize("kind", ["list", "dict"])
@pytest.mark.parametrize("bottom", ["data", "empty"])
def test_a_query_value_nests_one_level_deeper_than_a_property_value(db, query, kind, bottom):
    node = db.upsert_node(1, "k", {"v": nested(kind, PROPERTY_LIMIT[bottom], bottom)})
    assert query(db, nested(kind, PROPERTY_LIMIT[bottom], bottom)) == [node]
    assert query(db, nested(kind, QUERY_LIMIT[bottom], bottom)) == []
    for depth in (QUERY_LIMIT[bottom] + 1, 2000):
        with pytest.raises(RecursionError, match=TOO_DEEP):
            query(db, nested(kind, depth, bottom))


def test_a_dict_changed_by_its_own_conversion_is_refused(db):
    props = {}

    class Grow:
        def __index__(self):
            props["new"] = 1
            return 1

    props["a"] = Grow()
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        db.upsert_node(1, "k", props)
    assert db.get_node_by_key(1, "k") is None


def test_a_list_shrunk_by_its_own_conversion_stays_safe(db):
    items = [0, 0, 0]

    class Shrink:
        def __index__(self):
            items.clear()
            return 7

    items[0] = Shrink()
    assert roundtrip(db, {"v": items})["v"] == [7]


def test_find_nodes_converts_its_property_value(db):
    node = db.upsert_node(3, "k", {"n": 2, "s": "2"})
    assert list(db.find_nodes(3, "n", 2)) == [node]
    assert list(db.find_nodes(3, "n", 2.0)) == []  # Float 2.0 is not Int 2
    assert list(db.find_nodes(3, "s", "2")) == [node]
    with pytest.raises(TypeError, match=r"^Unsupported property value type: tuple$"):
        db.find_nodes(3, "n", (2,))
    with pytest.raises(TypeError, match=r"^argument 'prop_key': "):
        db.find_nodes(3, 1, 2)
