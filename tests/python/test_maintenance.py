import math

import pytest

import quillmere


Q = quillmere.Quillmere


def test_stats_of_a_fresh_immediate_database(db):
    stats = db.stats()
    assert type(stats) is quillmere.PyDbStats
    assert (stats.pending_wal_bytes, stats.segment_count, stats.node_tombstone_count, stats.edge_tombstone_count,
            stats.last_compaction_ms, stats.wal_sync_mode) == (0, 0, 0, 0, None, "immediate")
    assert repr(stats) == "DbStats(segments=0, wal_bytes=0, tombstones=(0, 0), sync='immediate')"


def test_stats_counts_memtable_tombstones_and_segments(db):
    node = db.upsert_node(1, "a")
    edge = db.upsert_edge(node, node, 1)
    db.delete_edge(edge)
    db.delete_node(node)
    db.delete_node(10**6)
    stats = db.stats()
    assert (stats.node_tombstone_count, stats.edge_tombstone_count, stats.segment_count) == (2, 1, 0)
    info = db.flush()
    assert type(info) is quillmere.PySegmentInfo
    assert repr(info) == f"SegmentInfo(id={info.id}, nodes={info.node_count}, edges={info.edge_count})"
    stats = db.stats()
    assert (stats.node_tombstone_count, stats.edge_tombstone_count, stats.segment_count) == (0, 0, 1)
    db.upsert_node(1, "b")
    second = db.flush()
    assert second.id > info.id and (second.node_count, second.edge_count) == (1, 0)
    assert db.stats().segment_count == 2


def test_flush_of_an_empty_memtable_returns_none(db):
    assert db.flush() is None
    assert db.stats().segment_count == 0


def test_group_commit_stats_and_sync(db_path):
    with Q.open(db_path, wal_sync_mode="group_commit", group_commit_interval_ms=3_600_000) as db:
        assert db.stats().wal_sync_mode == "group-commit"
        db.upsert_node(1, "a", {"text": "x" * 100})
        assert db.stats().pending_wal_bytes > 100
        assert "sync='group-commit'" in repr(db.stats())
        assert db.sync() is None
        assert db.stats().pending_wal_bytes == 0


def test_sync_in_immediate_mode_does_nothing(db):
    db.upsert_node(1, "a")
    assert db.sync() is None and db.stats().pending_wal_bytes == 0


@pytest.mark.parametrize("method", ["stats", "sync", "flush", "list_prune_policies"])
def test_methods_without_parameters_refuse_arguments(db, method):
    with pytest.raises(TypeError):
        getattr(db, method)(1)
    with pytest.raises(TypeError):
        getattr(db, method)(x=1)
    db.close()
    with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
        getattr(db, method)()


def test_prune_policies_are_listed_in_name_order(db):
    assert db.list_prune_policies() == []
    assert db.set_prune_policy("zeta", max_age_ms=500) is None
    assert db.set_prune_policy("alpha", max_weight=0.1, type_id=4) is None
    assert db.set_prune_policy(name="mid", max_age_ms=None, max_weight=2, type_id=None) is None
    policies = db.list_prune_policies()
    assert [type(p) for p in policies] == [quillmere.PyNamedPrunePolicy] * 3
    assert [(p.name, p.max_age_ms, p.max_weight, p.type_id) for p in policies] == [
        ("alpha", None, 0.10000000149011612, 4), ("mid", None, 2.0, None), ("zeta", 500, None, None)]
    db.set_prune_policy("zeta", max_age_ms=700)  # replaces
    assert [p.max_age_ms for p in db.list_prune_policies()] == [None, None, 700]
    assert db.remove_prune_policy("mid") is True
    assert db.remove_prune_policy("mid") is False
    assert db.remove_prune_policy(name="nothing") is False
    assert [p.name for p in db.list_prune_policies()] == ["alpha", "zeta"]


def test_prune_policies_survive_reopen(db_path):
    db = Q.open(db_path, wal_sync_mode="immediate")
    db.set_prune_policy("p", max_age_ms=10**12, max_weight=0.5, type_id=2)
    db.set_prune_policy("huge", max_age_ms=10, max_weight=1e300)  # beyond 32 bits: infinity
    assert math.isinf(db.list_prune_policies()[0].max_weight)
    db.close()
    with Q.open(db_path) as again:
        huge, p = again.list_prune_policies()
        assert (p.name, p.max_age_ms, p.max_weight, p.type_id) == ("p", 10**12, 0.5, 2)
        assert (huge.max_age_ms, huge.max_weight) == (10, None)  # infinity is persisted as no limit


def test_max_weight_too_small_for_32_bits_is_negative_zero(db):
    db.set_prune_policy("p", max_weight=-1e-50)
    (policy,) = db.list_prune_policies()
    assert policy.max_weight == 0.0 and math.copysign(1.0, policy.max_weight) == -1.0


@pytest.mark.parametrize("kwargs, error, message", [
    ({"max_age_ms": 0}, quillmere.QuillmereError, r"^invalid operation: max_age_ms must be positive$"),
    ({"max_age_ms": -5}, quillmere.QuillmereError, r"^invalid operation: max_age_ms must be positive$"),
    ({}, quillmere.QuillmereError, r"^invalid operation: Prune policy must set at least max_age_ms or max_weight$"),
    ({"type_id": 3}, quillmere.QuillmereError, r"at least max_age_ms or max_weight"),
    ({"max_weight": -1.0}, quillmere.QuillmereError, r"^invalid operation: max_weight must be non-negative"),
    ({"max_weight": float("nan")}, quillmere.QuillmereError, r"max_weight must be non-negative"),
    ({"max_age_ms": "1"}, TypeError, r"^argument 'max_age_ms': "),
    ({"max_age_ms": 1.5}, TypeError, r"^argument 'max_age_ms': "),
    ({"max_age_ms": 2**63}, OverflowError, None),
    ({"max_weight": "1"}, TypeError, r"^argument 'max_weight': "),
    ({"max_weight": 10**400}, OverflowError, None),
    ({"max_age_ms": 5, "type_id": -1}, OverflowError, r"^out of range integral type conversion attempted$"),
    ({"max_age_ms": 5, "type_id": 2**32}, OverflowError, r"^out of range integral type conversion attempted$"),
    ({"max_age_ms": 5, "type_id": "1"}, TypeError, r"^argument 'type_id': "),
])
def test_set_prune_policy_errors_change_nothing(db, kwargs, error, message):
    with pytest.raises(error, match=message):
        db.set_prune_policy("p", **kwargs)
    assert db.list_prune_policies() == []


@pytest.mark.parametrize("call", [
    lambda db: db.set_prune_policy(5, max_age_ms=1),
    lambda db: db.set_prune_policy(None, max_age_ms=1),
    lambda db: db.remove_prune_policy(b"p"),
])
def test_policy_name_must_be_a_str(db, call):
    with pytest.raises(TypeError, match=r"^argument 'name': "):
        call(db)
