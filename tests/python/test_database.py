import os
import threading

import numpy as np
import pytest

import quillmere

Q = quillmere.Quillmere
VALID = ("create_if_missing, edge_uniqueness, memtable_flush_threshold, compact_after_n_flushes, "
         "wal_sync_mode, group_commit_interval_ms, memtable_hard_cap_bytes")


def test_open_with_path_alone_then_close(db_path):
    db = Q.open(db_path)
    assert type(db) is Q
    assert os.path.exists(os.path.join(db_path, "data.wal"))
    assert db.close() is None
    assert db.close(force=True) is None


def test_open_accepts_path_by_keyword_and_every_option(db_path):
    db = Q.open(path=db_path, wal_sync_mode="group_commit", group_commit_interval_ms=5,
                create_if_missing=np.True_, edge_uniqueness=True, memtable_flush_threshold=0,
                compact_after_n_flushes=0, memtable_hard_cap_bytes=2**64 - 1)
    db.close()


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, r"^Quillmere\.open\(\) missing 1 required positional argument: 'path'$"),
    (("a", "b"), {}, TypeError, r"takes 1 positional argument but 2 were given"),
    (("a",), {"path": "b"}, TypeError, r"multiple values for argument 'path'"),
    ((b"a",), {}, TypeError, r"^argument 'path': 'bytes' object cannot be converted to 'PyString'$"),
    (("a\0b",), {}, ValueError, r"^embedded null byte$"),
    # Unknown keys are refused before any value is read.
    (("a",), {"create_if_missing": None, "bogus": 1}, ValueError,
     rf"^Unknown option 'bogus'\. Valid options: {VALID}$"),
    (("a",), {"wal_sync_mode": "group-commit"}, ValueError,
     r"^Invalid wal_sync_mode 'group-commit': expected 'immediate' or 'group_commit'$"),
    (("a",), {"wal_sync_mode": 1}, TypeError, r"^'int' object cannot be converted to 'PyString'$"),
    (("a",), {"create_if_missing": None}, TypeError, r"^'NoneType' object cannot be converted to 'PyBool'$"),
    (("a",), {"edge_uniqueness": 1}, TypeError, r"PyBool"),
    (("a",), {"compact_after_n_flushes": 2**32}, OverflowError, r"^out of range integral type conversion attempted$"),
    (("a",), {"compact_after_n_flushes": -1}, OverflowError, r"^out of range integral type conversion attempted$"),
    (("a",), {"memtable_flush_threshold": -1}, OverflowError, None),
    (("a",), {"memtable_hard_cap_bytes": 2**64}, OverflowError, None),
    (("a",), {"memtable_flush_threshold": 1.5}, TypeError, r"^'float' object cannot be interpreted as an integer$"),
    (("a",), {"wal_sync_mode": "group_commit", "group_commit_interval_ms": None}, TypeError, None),
])
def test_open_argument_errors(tmp_path, args, kwargs, error, message):
    args = tuple(str(tmp_path / a) if isinstance(a, str) and a != "a\0b" else a for a in args)
    with pytest.raises(error, match=message):
        Q.open(*args, **kwargs)
    assert os.listdir(tmp_path) == []  # nothing was created


def test_group_commit_interval_is_read_only_with_group_commit_mode(db_path):
    # Without the mode the interval is ignored, not even converted.
    Q.open(db_path, group_commit_interval_ms=0).close()
    Q.open(db_path, group_commit_interval_ms="x", wal_sync_mode="immediate").close()
    with pytest.raises(quillmere.QuillmereError, match=r"^invalid operation: "):
        Q.open(db_path, wal_sync_mode="group_commit", group_commit_interval_ms=0)


def test_missing_directory_without_create_if_missing(db_path):
    with pytest.raises(quillmere.QuillmereError, match=r"^database not found: "):
        Q.open(db_path, create_if_missing=False)
    assert not os.path.exists(db_path)


def test_close_force_must_be_a_bool(db):
    with pytest.raises(TypeError, match=r"^argument 'force': 'int' object cannot be converted to 'PyBool'$"):
        db.close(force=1)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'x'"):
        db.close(x=True)
    db.close(np.False_)


def test_enter_exit_and_closed_state(db_path):
    with Q.open(db_path) as db:
        assert db.__enter__() is db
    assert db.__exit__(None, None, None) is False
    assert db.__exit__() is False
    assert db.close() is None
    assert db.__enter__() is db
    with pytest.raises(TypeError):
        db.__enter__(1)
    with pytest.raises(TypeError, match=r"takes from 0 to 3 positional arguments but 4 were given"):
        db.__exit__(1, 2, 3, 4)


def test_with_block_closes_and_passes_the_exception_on(db_path):
    with pytest.raises(KeyError):
        with Q.open(db_path, wal_sync_mode="immediate") as db:
            raise KeyError("inner")
    # The directory lock went with the engine: the database opens again.
    Q.open(db_path).close()


def test_dropping_an_open_database_tears_it_down(db_path):
    db = Q.open(db_path)
    del db
    Q.open(db_path).close()


def test_concurrent_closes_all_succeed(db_path):
    db = Q.open(db_path)
    errors = []

    def close():
        try:
            db.close()
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=close) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    Q.open(db_path).close()


def test_closed_database_refuses_engine_calls_after_checking_arguments(db):
    db.close()
    with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$") as info:
        db.get_node(1)
    assert info.value.args == ("Database is closed",)
    with pytest.raises(TypeError, match=r"^argument 'id': "):
        db.get_node("1")
    with pytest.raises(OverflowError):
        db.get_node(-1)


def test_method_argument_binding_errors(db):
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'id'"):
        db.get_node()
    with pytest.raises(TypeError, match=r"got multiple values for argument 'id'"):
        db.get_node(1, id=1)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'ids'"):
        db.get_node(ids=1)
    assert db.get_node(id=True) is None
