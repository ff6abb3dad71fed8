import json
import os
import struct

import pytest

import quillmere


FOREVER = 2**63 - 1


def props_text(props):
    return b"" if props is None else json.dumps(props).encode()


def node_record(type_id, key, props=None, weight=1.0, raw_key=None):
    key_bytes = key.encode() if raw_key is None else raw_key
    text = props if isinstance(props, bytes) else props_text(props)
    return (struct.pack("<IfH", type_id, weight, len(key_bytes)) + key_bytes
            + struct.pack("<I", len(text)) + text)


def edge_record(from_id, to_id, type_id, props=None, weight=1.0, valid_from=0, valid_to=0):
    text = props if isinstance(props, bytes) else props_text(props)
    return struct.pack("<QQIfqqI", from_id, to_id, type_id, weight, valid_from, valid_to, len(text)) + text


def packed(records, count=None):
    return struct.pack("<I", len(records) if count is None else count) + b"".join(records)


PROPS = [
    None,
    {},
    {"b": 1, "a": "x\u00e9", "n": None, "t": True, "f": -2.5},
    {"list": [1, [2, [3]], {"k": "v"}], "map": {"z": 0, "y": [False]}},
    {"big": 2**63, "neg": -2**63, "small": 1e-300},
]


def open_db(path):
    return quillmere.Quillmere.open(str(path), wal_sync_mode="immediate")


def node_view(node):
    return (node.id, node.type_id, node.key, node.props, node.weight)


def edge_view(edge):
    # valid_from defaults to the edge's own created_at, which differs between runs.
    valid_from = "created_at" if edge.valid_from == edge.created_at else edge.valid_from
    return (edge.id, edge.from_id, edge.to_id, edge.type_id, edge.props, edge.weight, valid_from, edge.valid_to)


def test_binary_batches_store_what_the_dict_batches_store(tmp_path):
    nodes = [dict(type_id=i % 3, key=f"k{i}\u00e9" if i % 2 else f"k{i}", props=p, weight=w)
             for i, (p, w) in enumerate((p, w) for w in (1.0, 0.1, -3.0) for p in PROPS)]
    nodes.append(dict(nodes[0], props={"again": 1}))  # the same key twice: same id, last props
    edges = [dict(from_id=i + 1, to_id=2**64 - 1 - i, type_id=2**32 - 1 - i, props=p, weight=w,
                  valid_from=vf, valid_to=vt)
             for i, (p, w, vf, vt) in enumerate(zip(PROPS * 3, [0.5, 2.0, 1e-3] * 5,
                                                    [None, -5, 7] * 5, [None, 10, None, FOREVER, -1] * 3))]
    with open_db(tmp_path / "dicts") as dicts, open_db(tmp_path / "binary") as binary:
        node_ids = dicts.batch_upsert_nodes(nodes)
        edge_ids = dicts.batch_upsert_edges(edges)
        assert binary.batch_upsert_nodes_binary(packed([node_record(**n) for n in nodes])) == node_ids
        edge_buffer = packed([edge_record(**{**e, "valid_from": e["valid_from"] or 0,
                                             "valid_to": e["valid_to"] or 0}) for e in edges])
        assert binary.batch_upsert_edges_binary(edge_buffer) == edge_ids
        assert node_ids[-1] == node_ids[0] and type(node_ids[0]) is int
        for db in (dicts, binary):
            db.flush()
        assert [node_view(n) for n in binary.get_nodes(node_ids)] == [node_view(n) for n in dicts.get_nodes(node_ids)]
        assert [edge_view(e) for e in binary.get_edges(edge_ids)] == [edge_view(e) for e in dicts.get_edges(edge_ids)]
        assert binary.get_node(node_ids[0]).props == {"again": 1}


@pytest.mark.parametrize("limit", ["memtable_flush_threshold", "memtable_hard_cap_bytes"])
@pytest.mark.parametrize("binary", [False, True])
def test_large_values_count_toward_the_memtable_limits(tmp_path, limit, binary):
    # 300 nodes of 10 kB in batches of 30 against a 1 MB limit: at least two flushes.
    options = {"memtable_flush_threshold": 0, "memtable_hard_cap_bytes": 0, limit: 1_000_000}
    with quillmere.Quillmere.open(str(tmp_path / "db"), wal_sync_mode="immediate", **options) as db:
        for first in range(0, 300, 30):
            nodes = [dict(type_id=1, key=f"k{i}", props={"v": "v" * 10_000}) for i in range(first, first + 30)]
            if binary:
                db.batch_upsert_nodes_binary(packed([node_record(**n) for n in nodes]))
            else:
                db.batch_upsert_nodes(nodes)
        assert db.stats().segment_count >= 2


def test_json_numbers_become_ints_or_floats(db):
    text = b'{"i": 7, "neg": -1, "zero": 0, "negzero": -0, "u": 18446744073709551615, "e": 1e2, "f": 0.5}'
    [node_id] = db.batch_upsert_nodes_binary(packed([node_record(1, "k", text)]))
    props = db.get_node(node_id).props
    assert props == {"e": 100.0, "f": 0.5, "i": 7, "neg": -1, "negzero": -0.0, "u": 2.0**64, "zero": 0}
    assert [type(props[k]) for k in ("i", "zero", "negzero", "u", "e")] == [int, int, float, float, float]
    assert str(props["negzero"]) == "-0.0"
    assert list(props) == sorted(props)


def test_repeated_json_keys_keep_their_last_value(db):
    [node_id] = db.batch_upsert_nodes_binary(packed([node_record(1, "k", b'{"a": 1, "b": {"c": 1, "c": 2}, "a": 3}')]))
    assert db.get_node(node_id).props == {"a": 3, "b": {"c": 2}}


def test_empty_and_absent_props(db):
    ids = db.batch_upsert_nodes_binary(packed([node_record(1, "a"), node_record(1, "b", b"{}"),
                                               node_record(1, "c", b" \n{ }\t")]))
    assert [n.props for n in db.get_nodes(ids)] == [{}, {}, {}]


def test_zero_times_mean_not_given(db):
    [binary] = db.batch_upsert_edges_binary(packed([edge_record(1, 2, 3)]))
    [given] = db.batch_upsert_edges_binary(packed([edge_record(1, 2, 3, valid_from=-1, valid_to=1)]))
    edge = db.get_edge(binary)
    assert edge.valid_from == edge.created_at and edge.valid_to == FOREVER
    assert (db.get_edge(given).valid_from, db.get_edge(given).valid_to) == (-1, 1)


def test_empty_batches_return_empty_lists(db):
    assert db.batch_upsert_nodes_binary(packed([])) == []
    assert db.batch_upsert_edges_binary(packed([])) == []


def truncated(offset, need, have):
    return rf"^Binary buffer truncated at offset {offset} \(need {need} bytes, have {have}\)$"


NODE = node_record(1, "k", {"a": 1})
BAD_NODE_BUFFERS = [
    # (buffer, message)
    (b"", truncated(0, 4, 0)),
    (b"\x01\x00", truncated(0, 4, 2)),
    (packed([], count=1), truncated(4, 4, 0)),
    (packed([node_record(1, "abc")])[:16], truncated(14, 3, 2)),
    (packed([NODE], count=2**32 - 1), truncated(4 + len(NODE), 4, 0)),
    (packed([node_record(1, "", raw_key=b"\xff")]),
     r"^Invalid UTF-8 in node key: invalid utf-8 sequence of 1 bytes from index 0$"),
    (packed([node_record(1, "", raw_key=b"ab\xe2\x82")]),
     r"^Invalid UTF-8 in node key: incomplete utf-8 byte sequence from index 2$"),
    (packed([node_record(1, "k", b"[1]")]), r"^Node props must be a JSON object$"),
    (packed([node_record(1, "k", b'{"a": }')]),
     r"^Invalid JSON in node props: syntax error while parsing value - unexpected '}'; .* at line 1 column 7$"),
    (packed([node_record(1, "k", b'{\n "a": 1,\n}')]), r"^Invalid JSON in node props: .* at line 3 column 1$"),
    (packed([node_record(1, "k", b'{"a": "\xff"}')]), r"^Invalid JSON in node props: .*ill-formed UTF-8 byte; "
                                                      r"last read: '\"\\xFF' at line 1 column 8$"),
    (packed([node_record(1, "k", b'{"a": "\\ud800"}')]), r"^Invalid JSON in node props: .*surrogate"),
    (packed([node_record(1, "k", b'{"a": 1}\x00{')]), r"^Invalid JSON in node props: .* NUL byte"),
    (packed([node_record(1, "k", b'{"a": ' + b"[" * 5000 + b"]" * 5000 + b"}")]),
     r"^Invalid JSON in node props: recursion limit exceeded at line 1 column 1030$"),
    (packed([NODE]) + b"x", r"^Binary buffer has 1 trailing bytes after decoding 1 nodes$"),
    (packed([NODE, node_record(2, "k", b"[]")]), r"^Node props must be a JSON object$"),  # the last record
]

EDGE = edge_record(1, 2, 3, {"w": 1})
BAD_EDGE_BUFFERS = [
    (packed([], count=2), truncated(4, 8, 0)),
    (packed([EDGE], count=2**32 - 1), truncated(4 + len(EDGE), 8, 0)),
    (packed([EDGE])[:-1], truncated(48, len(EDGE) - 44, len(EDGE) - 45)),
    (packed([edge_record(1, 2, 3, b"7")]), r"^Edge props must be a JSON object$"),
    (packed([edge_record(1, 2, 3, b"{'a': 1}")]), r"^Invalid JSON in edge props: .* at line 1 column 2$"),
    (packed([EDGE, EDGE], count=1), rf"^Binary buffer has {len(EDGE)} trailing bytes after decoding 1 edges$"),
]


def snapshot(db, db_path):
    return (os.path.getsize(os.path.join(db_path, "data.wal")), repr(db.stats()),
            [n and (n.key, n.props) for n in db.get_nodes(range(1, 5))],
            [e and (e.from_id, e.props) for e in db.get_edges(range(1, 5))])


@pytest.mark.parametrize("method, buffer, message",
                         [("batch_upsert_nodes_binary", b, m) for b, m in BAD_NODE_BUFFERS]
                         + [("batch_upsert_edges_binary", b, m) for b, m in BAD_EDGE_BUFFERS])
def test_a_buffer_that_fails_to_decode_writes_nothing(db, db_path, method, buffer, message):
    db.upsert_node(1, "before")
    before = snapshot(db, db_path)
    with pytest.raises(ValueError, match=message):
        getattr(db, method)(buffer)
    assert snapshot(db, db_path) == before
    assert db.upsert_node(1, "after") == 2  # no id was taken


def test_every_truncation_point_fails_and_writes_nothing(db, db_path):
    nodes = packed([node_record(1, "abc", {"x": [1, 2]}, 0.5), node_record(2, "", None)])
    edges = packed([edge_record(1, 2, 3, {"x": "y"}, 0.5, 1, 2), edge_record(4, 5, 6)])
    before = snapshot(db, db_path)
    for method, buffer in (("batch_upsert_nodes_binary", nodes), ("batch_upsert_edges_binary", edges)):
        for length in range(len(buffer)):
            with pytest.raises(ValueError, match=r"^Binary buffer truncated at offset \d+ \(need \d+ bytes"):
                getattr(db, method)(buffer[:length])
    assert snapshot(db, db_path) == before
    assert db.batch_upsert_nodes_binary(nodes) == [1, 2]
    assert db.batch_upsert_edges_binary(edges) == [1, 2]


class Bytes(bytes):
    pass


def test_only_bytes_are_accepted(db):
    buffer = packed([NODE])
    for other in (bytearray(buffer), memoryview(buffer), "text", None):
        with pytest.raises(TypeError, match=rf"^argument 'buffer': '{type(other).__name__}' object cannot be "
                                            r"converted to 'PyBytes'$"):
            db.batch_upsert_nodes_binary(other)
        with pytest.raises(TypeError, match=r"^argument 'buffer': "):
            db.batch_upsert_edges_binary(other)
    assert db.batch_upsert_nodes_binary(buffer) == [1]
    assert db.batch_upsert_nodes_binary(buffer=Bytes(buffer)) == [1]
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'buffer'"):
        db.batch_upsert_edges_binary()


def test_closed_database_decodes_first(db):
    db.close()
    with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
        db.batch_upsert_nodes_binary(packed([NODE]))
    with pytest.raises(ValueError, match=r"^Binary buffer"):
        db.batch_upsert_edges_binary(packed([EDGE])[:-1])


def test_docstrings():
    assert quillmere.Quillmere.batch_upsert_nodes_binary.__doc__ == "\n".join([
        "Batch upsert nodes from a packed binary buffer.", "", "Binary format (little-endian):", "  [count: u32]",
        "  per node:",
        "    [type_id: u32][weight: f32][key_len: u16][key: utf8][props_len: u32][props: json utf8]"])
    assert quillmere.Quillmere.batch_upsert_edges_binary.__doc__ == "\n".join([
        "Batch upsert edges from a packed binary buffer.", "", "Binary format (little-endian):", "  [count: u32]",
        "  per edge:", "    [from: u64][to: u64][type_id: u32][weight: f32]",
        "    [valid_from: i64][valid_to: i64][props_len: u32][props: json utf8]"])
