"""Damage the open reports: a segment record file cut or at odds with its meta
file raises QuillmereError; a listed segment directory that is missing, or a
log whose replay stops before its end, opens with one "warning: " line on
stderr (written by the engine, so read through capfd). A healthy store opens
without a word."""
import os
import shutil

import pytest

import quillmere


Q = quillmere.Quillmere
IMMEDIATE = {"wal_sync_mode": "immediate", "memtable_flush_threshold": 0, "memtable_hard_cap_bytes": 0}


def write_two_segments(path):
    """seg_0001: nodes a and b with the edge a -> b; seg_0002: node c."""
    with Q.open(path, **IMMEDIATE) as db:
        a = db.upsert_node(1, "a")
        b = db.upsert_node(1, "b")
        db.upsert_edge(a, b, 5)
        db.flush()
        c = db.upsert_node(1, "c")
        db.flush()
    return a, b, c


def emptied(data):
    return b""


def cut_to_5(data):
    return data[:5]


@pytest.mark.parametrize("name, damage", [("nodes.dat", emptied), ("nodes.dat", cut_to_5), ("edges.dat", emptied)],
                         ids=["nodes-emptied", "nodes-cut-to-5", "edges-emptied"])
def test_damaged_record_file_fails_the_open(db_path, capfd, name, damage):
    a, b, _ = write_two_segments(db_path)
    file = os.path.join(db_path, "segments", "seg_0001", name)
    with open(file, "rb") as f:
        original = f.read()
    with open(file, "wb") as f:
        f.write(damage(original))
    capfd.readouterr()
    with pytest.raises(quillmere.QuillmereError, match="corrupt record") as raised:
        Q.open(db_path, **IMMEDIATE)
    assert name in str(raised.value) and "seg_0001" in str(raised.value)
    assert capfd.readouterr().err == ""
    with open(file, "wb") as f:
        f.write(original)
    with Q.open(db_path, **IMMEDIATE) as db:
        assert db.get_node(a).key == "a"
        assert [e.node_id for e in db.neighbors(a)] == [b]


def test_missing_listed_segment_warns_once(db_path, capfd):
    a, _, c = write_two_segments(db_path)
    shutil.rmtree(os.path.join(db_path, "segments", "seg_0001"))
    capfd.readouterr()
    with Q.open(db_path, **IMMEDIATE) as db:
        lines = capfd.readouterr().err.splitlines()
        assert len(lines) == 1, lines
        assert lines[0].startswith("warning: ") and "seg_0001" in lines[0] and "seg_0002" not in lines[0]
        assert db.get_node(a) is None
        assert db.get_node(c).key == "c"


def test_flipped_byte_in_the_log_warns_with_offset_and_bytes_left(db_path, capfd):
    wal = os.path.join(db_path, "data.wal")
    ends = []
    with Q.open(db_path, **IMMEDIATE) as db:
        ids = []
        for key in ("a", "b", "c"):
            ids.append(db.upsert_node(1, key, {"n": key * 10}))
            ends.append(os.path.getsize(wal))
    with open(wal, "r+b") as f:
        at = ends[0] + 8 + 3  # inside the second record's payload
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0x40]))
    capfd.readouterr()
    with Q.open(db_path, **IMMEDIATE) as db:
        lines = capfd.readouterr().err.splitlines()
        assert len(lines) == 1, lines
        line = lines[0]
        assert line.startswith("warning: ") and wal in line
        assert f"offset {ends[0]}" in line
        assert f"{ends[2] - ends[0]} bytes" in line
        assert db.get_node(ids[0]).props == {"n": "a" * 10}
        assert db.get_node(ids[1]) is None and db.get_node(ids[2]) is None


@pytest.mark.parametrize("mode", ["immediate", "group_commit"])
@pytest.mark.parametrize("close", [True, False], ids=["close", "teardown"])
def test_healthy_store_opens_without_a_word(db_path, capfd, mode, close):
    options = {"wal_sync_mode": mode, "memtable_flush_threshold": 0, "memtable_hard_cap_bytes": 0}
    capfd.readouterr()
    db = Q.open(db_path, **options)
    ids = []
    for round_ in range(4):
        for i in range(50):
            ids.append(db.upsert_node(1, f"{round_}:{i}", {"i": i}))
            if len(ids) > 1:
                db.upsert_edge(ids[-2], ids[-1], 5)
        if round_ in (1, 2):
            db.flush()
        if round_ == 2:
            db.compact()
    db.sync()
    if close:
        db.close()
    else:
        del db
    with Q.open(db_path, **options) as again:
        assert again.count_nodes_by_type(1) == len(ids)
        assert [e.node_id for e in again.neighbors(ids[0])] == [ids[1]]
    assert capfd.readouterr().err == ""
