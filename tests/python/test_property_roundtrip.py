"""Property-based round trips: any property map or key a caller can write reads
back exactly, from the memtable, from a segment and after a reopen."""

import math
import struct

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quillmere

I64 = st.integers(min_value=-(2**63), max_value=2**63 - 1)
SCALARS = st.none() | st.booleans() | I64 | st.floats() | st.text(max_size=40) | st.binary(max_size=40)
VALUES = st.recursive(
    SCALARS,
    lambda children: st.lists(children, max_size=5) | st.dictionaries(st.text(max_size=10), children, max_size=5),
    max_leaves=25,
)
PROPS = st.dictionaries(st.text(max_size=12), VALUES, max_size=6)


def same(a, b):
    """Equality that tells bool from int and -0.0 from 0.0, recursively."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


ROUND_TRIP = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@ROUND_TRIP
@given(props=PROPS, key=st.text(min_size=0, max_size=64))
def test_props_and_keys_read_back_exactly(tmp_path_factory, props, key):
    path = str(tmp_path_factory.mktemp("db"))
    with quillmere.Quillmere.open(path, wal_sync_mode="immediate") as db:
        node_id = db.upsert_node(3, key, props, 0.5)
        edge_id = db.upsert_edge(node_id, node_id, 4, props)
        assert same(db.get_node(node_id).props, props)
        db.flush()
        assert same(db.get_node_by_key(3, key).props, props)
        assert same(db.get_edge(edge_id).props, props)
    with quillmere.Quillmere.open(path) as db:
        node = db.get_node_by_key(3, key)
        assert node.id == node_id and node.key == key
        assert same(node.props, props)
        assert same(db.get_edge(edge_id).props, props)


# Bytes at every array-header length class (fixarray, array16, array32), of
# ASCII, high and mixed content, nested in lists and maps: each reads back and
# is found by its value from the memtable, from a flushed segment, from a
# compacted one and after a reopen.
BYTES_SIZES = (0, 15, 16, 1_000, 65_535, 65_536)


def byte_values():
    every = bytes(range(256))
    yield "empty", b""
    for size in BYTES_SIZES[1:]:
        yield f"ascii {size}", bytes(i % 128 for i in range(size))
        yield f"high {size}", bytes(128 + i % 128 for i in range(size))
        yield f"mixed {size}", (every * (size // 256 + 2))[200:200 + size]


def test_bytes_values_read_back_and_are_found_before_and_after_a_flush(tmp_path):
    values = dict(byte_values())
    nested = {"list": [b"\x00\xff", {"inner": bytes(range(256))}, b""], "map": {"b": b"\x7f\x80" * 20_000}}
    path = str(tmp_path / "db")
    with quillmere.Quillmere.open(path) as db:
        ids = {label: db.upsert_node(1, label, {"v": value}) for label, value in values.items()}
        nested_id = db.upsert_node(2, "nested", nested)

        def check():
            for label, value in values.items():
                assert db.get_node(ids[label]).props["v"] == value, label
                assert list(db.find_nodes(1, "v", value)) == [ids[label]], label
            assert same(db.get_node(nested_id).props, nested)
            assert list(db.find_nodes(2, "list", nested["list"])) == [nested_id]
            assert list(db.find_nodes(2, "map", nested["map"])) == [nested_id]

        check()
        db.flush()
        check()
        db.upsert_node(1, "other", {"v": b"x"})
        db.flush()
        db.compact()
        check()
    with quillmere.Quillmere.open(path) as db:
        for label, value in values.items():
            assert list(db.find_nodes(1, "v", value)) == [ids[label]], label
