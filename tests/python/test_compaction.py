import pytest

import quillmere


Q = quillmere.Quillmere


def two_segments(db):
    """Two flushed segments: 3 node records (node a twice) and 2 edges."""
    a = db.upsert_node(1, "a", {"v": 1})
    b = db.upsert_node(1, "b")
    db.upsert_edge(a, b, 1)
    db.flush()
    db.upsert_node(1, "a", {"v": 2})
    db.upsert_edge(b, a, 1)
    db.flush()
    return a, b


def test_compact_merges_every_segment_and_keeps_newest_versions(db):
    assert db.compact() is None  # no segment
    a, b = two_segments(db)
    db.upsert_node(1, "c")  # the memtable is flushed first and takes part
    stats = db.compact()
    assert type(stats) is quillmere.PyCompactionStats
    assert (stats.segments_merged, stats.nodes_kept, stats.nodes_removed, stats.edges_kept, stats.edges_removed,
            stats.nodes_auto_pruned, stats.edges_auto_pruned) == (3, 3, 1, 2, 0, 0, 0)
    assert stats.output_segment_id == 4 and stats.duration_ms >= 0
    info = db.stats()
    assert info.segment_count == 1 and info.last_compaction_ms is not None
    assert db.get_node(a).props == {"v": 2}
    assert sorted(n.node_id for n in db.neighbors(a, direction="both")) == [b, b]


def test_progress_reports_in_their_exact_order(db):
    two_segments(db)
    reports = []
    stats = db.compact_with_progress(reports.append)
    assert stats.segments_merged == 2
    assert all(type(r) is quillmere.PyCompactionProgress for r in reports)
    assert [(r.phase, r.segments_processed, r.total_segments, r.records_processed, r.total_records)
            for r in reports] == [("collecting_tombstones", 2, 2, 0, 0), ("merging_nodes", 0, 2, 0, 3),
                                  ("merging_nodes", 2, 2, 3, 3), ("merging_edges", 2, 2, 2, 2),
                                  ("writing_output", 0, 1, 0, 5)]
    assert repr(reports[-1]) == "CompactionProgress(phase='writing_output', 0/5)"


@pytest.mark.parametrize("answer, completes", [
    (None, True), (True, True), (0, True), ("", True), (False, False),
])
def test_only_false_cancels(db, answer, completes):
    two_segments(db)
    if completes:
        assert db.compact_with_progress(lambda report: answer).segments_merged == 2
    else:
        with pytest.raises(quillmere.QuillmereError, match=r"^compaction cancelled by callback$"):
            db.compact_with_progress(lambda report: answer)
        assert db.stats().segment_count == 2


def test_a_numpy_false_cancels(db):
    numpy = pytest.importorskip("numpy")
    two_segments(db)
    with pytest.raises(quillmere.QuillmereError, match="cancelled"):
        db.compact_with_progress(lambda report: numpy.bool_(False))
    assert db.compact_with_progress(lambda report: numpy.bool_(True)) is not None


@pytest.mark.parametrize("cancel_at", [0, 4])
def test_cancelling_leaves_the_segments_and_reuses_the_id(db_path, db, cancel_at):
    import os
    two_segments(db)
    db.upsert_node(1, "pending")
    before = sorted(os.listdir(os.path.join(db_path, "segments")))
    seen = []

    def callback(report):
        seen.append(report.phase)
        return len(seen) - 1 != cancel_at

    with pytest.raises(quillmere.QuillmereError, match="cancelled"):
        db.compact_with_progress(callback)
    assert len(seen) == cancel_at + 1
    # The flush made before the first report stays; nothing else is left behind.
    after = sorted(os.listdir(os.path.join(db_path, "segments")))
    assert after == before + ["seg_0003"] and db.stats().segment_count == 3
    db.upsert_node(1, "next")
    assert db.flush().id == 4  # the cancelled compaction's id


def test_an_exception_from_the_callback_is_raised_as_is(db):
    two_segments(db)
    calls = []

    def callback(report):
        calls.append(report)
        if len(calls) == 3:
            raise ValueError("stop here")

    with pytest.raises(ValueError, match="^stop here$"):
        db.compact_with_progress(callback)
    assert len(calls) == 3 and db.stats().segment_count == 2
    assert db.compact() is not None


def test_a_callback_that_is_not_callable(db):
    db.upsert_node(1, "a")
    db.flush()
    assert db.compact_with_progress(5) is None  # one segment: never called
    db.upsert_node(1, "b")
    db.flush()
    with pytest.raises(TypeError):
        db.compact_with_progress(5)
    assert db.stats().segment_count == 2


def test_the_callback_cannot_use_the_same_database(db, tmp_path):
    two_segments(db)
    errors = []
    with Q.open(str(tmp_path / "other"), wal_sync_mode="immediate") as other:
        def callback(report):
            other.upsert_node(1, report.phase)  # another database is fine
            try:
                db.stats()
            except RuntimeError as error:
                errors.append(str(error))
        assert db.compact_with_progress(callback) is not None
        assert other.get_node_by_key(1, "writing_output") is not None
    assert len(errors) == 5 and "busy" in errors[0]

    def closing(report):
        db.close()

    db.upsert_node(1, "x")
    db.flush()
    db.upsert_node(1, "y")
    db.flush()
    with pytest.raises(RuntimeError):
        db.compact_with_progress(closing)
    assert db.stats().segment_count == 3  # still open, nothing merged


def test_compact_refuses_arguments_and_a_closed_database(db):
    with pytest.raises(TypeError):
        db.compact(1)
    with pytest.raises(TypeError):
        db.compact_with_progress()
    db.close()
    for call in (db.compact, lambda: db.compact_with_progress(print)):
        with pytest.raises(quillmere.QuillmereError, match=r"^Database is closed$"):
            call()


def test_background_compaction_after_two_flushes_survives_reopen(db_path):
    db = Q.open(db_path, wal_sync_mode="immediate", compact_after_n_flushes=2)
    ids = []
    for i in range(3):
        ids.append(db.upsert_node(1, f"n{i}", {"i": i}))
        db.flush()
    db.upsert_node(1, "n0", {"i": 10})
    db.close()  # installs the job started by the second flush
    with Q.open(db_path, wal_sync_mode="immediate", compact_after_n_flushes=0) as again:
        assert again.stats().segment_count == 2  # the merged output and the third flush
        assert [again.get_node(i).props["i"] for i in ids] == [10, 1, 2]


def test_forced_close_with_a_background_job(db_path):
    db = Q.open(db_path, wal_sync_mode="immediate", compact_after_n_flushes=2)
    for i in range(2):
        db.upsert_node(1, f"n{i}")
        db.flush()
    db.close(force=True)
    with Q.open(db_path) as again:
        assert again.get_node_by_key(1, "n1") is not None
        assert again.stats().segment_count in (1, 2)


def test_dropping_the_database_installs_a_background_job(db_path):
    import gc
    db = Q.open(db_path, wal_sync_mode="immediate", compact_after_n_flushes=2)
    for i in range(2):
        db.upsert_node(1, f"n{i}")
        db.flush()
    del db
    gc.collect()
    with Q.open(db_path, compact_after_n_flushes=0) as again:
        # The teardown waited for the job and wrote its manifest.
        assert again.stats().segment_count == 1
        assert again.get_node_by_key(1, "n0") is not None and again.get_node_by_key(1, "n1") is not None
