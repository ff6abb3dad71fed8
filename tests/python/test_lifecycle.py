import pytest

import quillmere


Q = quillmere.Quillmere
MODES = [{"wal_sync_mode": "immediate"}, {"wal_sync_mode": "group_commit", "group_commit_interval_ms": 3_600_000},
         {}]


def write_everything(db):
    ids = {key: db.upsert_node(1, key, {"key": key}) for key in ("a", "b", "c", "gone")}
    ids["ab"] = db.upsert_edge(ids["a"], ids["b"], 5, weight=0.5)
    ids["bc"] = db.upsert_edge(ids["b"], ids["c"], 5)
    ids["ca"] = db.upsert_edge(ids["c"], ids["a"], 5)
    db.upsert_node(1, "a", {"key": "a", "version": 2}, weight=0.1)
    db.invalidate_edge(ids["bc"], 12345)
    db.delete_edge(ids["ca"])
    db.delete_node(ids["gone"])
    db.set_prune_policy("old", max_age_ms=10**13)
    return ids


def check_everything(db, ids):
    a = db.get_node_by_key(1, "a")
    assert (a.id, a.props, a.weight) == (ids["a"], {"key": "a", "version": 2}, 0.10000000149011612)
    assert db.get_node(ids["b"]).key == "b"
    assert db.get_node(ids["gone"]) is None and db.get_node_by_key(1, "gone") is None
    assert db.get_edge(ids["ab"]).weight == 0.5
    assert db.get_edge(ids["bc"]).valid_to == 12345
    assert db.get_edge(ids["ca"]) is None
    assert [e.node_id for e in db.neighbors(ids["a"], "both")] == [ids["b"]]
    assert [p.name for p in db.list_prune_policies()] == ["old"]
    # New ids continue after the old ones.
    assert db.upsert_node(1, "new") > max(ids[key] for key in ("a", "b", "c", "gone"))


@pytest.mark.parametrize("options", MODES, ids=["immediate", "group-commit", "default"])
@pytest.mark.parametrize("flush_first", [False, True], ids=["memtable", "segment"])
def test_dropping_without_close_keeps_every_write(db_path, options, flush_first):
    db = Q.open(db_path, **options)
    if flush_first:
        ids = write_everything(db)
        db.flush()
        db.upsert_node(1, "after-flush")
    else:
        ids = write_everything(db)
    del db  # no close: teardown syncs the log
    with Q.open(db_path, **options) as again:
        check_everything(again, ids)
        if flush_first:
            assert again.get_node_by_key(1, "after-flush") is not None


@pytest.mark.parametrize("options", MODES[:2], ids=["immediate", "group-commit"])
def test_close_then_reopen_keeps_every_write(db_path, options):
    db = Q.open(db_path, **options)
    ids = write_everything(db)
    db.close()
    with Q.open(db_path, **options) as again:
        check_everything(again, ids)


def test_results_outlive_their_database(db_path):
    db = Q.open(db_path)
    node = db.get_node(db.upsert_node(1, "k", {"p": [1, 2]}))
    entries = db.neighbors(node.id)
    stats = db.stats()
    del db
    assert node.props == {"p": [1, 2]} and entries == []
    assert stats.wal_sync_mode == "group-commit"
