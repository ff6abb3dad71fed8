// Flush: the memtable becomes a new segment and the WAL is cut back to its
// header. The order keeps the database recoverable at every step: the WAL is
// durable before the memtable is frozen, the segment is complete and fsynced
// under a temporary name before it is renamed into place, and the manifest
// lists it before the WAL is cut.

#include "engine/engine.h"
#include "failpoint.h"
#include "segment_format.h"
#include "segment_writer.h"

namespace quillmere {

Result<std::optional<SegmentInfo>> Engine::flush() {
  // A background compaction whose thread has finished is installed; a
  // running one is left alone (a flush never waits for it).
  collect_finished_background_compaction();
  if (memtable_.is_empty()) return std::optional<SegmentInfo>();
  QM_RETURN_IF_ERROR(make_wal_durable());
  if (next_segment_id_ == UINT64_MAX) return fail(EngineError::invalid_operation("segment id space exhausted"));

  Memtable frozen = std::move(memtable_);
  memtable_ = Memtable();
  const uint64_t id = next_segment_id_++;
  Result<SegmentInfo> installed = write_and_install_segment(frozen, id);
  if (!installed) {
    memtable_ = std::move(frozen);
    --next_segment_id_;
    return fail(std::move(installed).error());
  }

  // From here on the segment is in place and the flush is not undone.
  manifest_.segments.push_back(*installed);
  manifest_.next_node_id = next_node_id_;
  manifest_.next_edge_id = next_edge_id_;
  Status result = manifest_.write(path_);
  QM_FAILPOINT("flush_after_manifest_write");
  // Without a manifest listing the segment, the next open removes it as an
  // orphan; the WAL must then still hold its records.
  if (result) result = reset_wal();
  QM_FAILPOINT("flush_after_wal_reset");

  // Whatever failed above, reads must keep seeing the records: from the new
  // segment if it opens, else from the frozen memtable put back (a later
  // flush writing them again is harmless).
  Result<SegmentReader> reader = SegmentReader::open(segment_dir(path_, id), id);
  if (reader) {
    std::vector<std::shared_ptr<const SegmentReader>> segments;
    segments.reserve(segments_.size() + 1);
    segments.push_back(std::make_shared<const SegmentReader>(std::move(*reader)));
    segments.insert(segments.end(), segments_.begin(), segments_.end());
    set_segments(std::move(segments));
    // The log's records are in a segment now, whether or not the log could
    // be cut: a log that cannot be (truncate failing while appends work)
    // must not make every later write flush a segment of its own. The cut
    // is tried again by the next flush.
    wal_bytes_since_flush_ = 0;
    count_flush_toward_compaction();
  } else {
    memtable_ = std::move(frozen);
    if (result) result = fail(std::move(reader).error());
  }
  if (!result) return fail(std::move(result).error());

  // The frozen memtable's memory goes back to the system, not just to the
  // allocator, once writes pause (meanwhile the next memtable reuses it).
  frozen = Memtable();
  memory_release_.request();
  return std::optional<SegmentInfo>(*installed);
}

// Every installed segment counts, unless a compaction is running (the
// foreground one that flushes first, or a background job).
void Engine::count_flush_toward_compaction() {
  if (compaction_in_progress_ || background_compaction_ || compact_after_n_flushes_ == 0) return;
  ++flushes_since_compaction_;
  if (flushes_since_compaction_ >= compact_after_n_flushes_ && segments_.size() >= 2) {
    start_background_compaction();
  }
}

Status Engine::maybe_flush() {
  if (!reached_flush_limit(memtable_flush_threshold_)) return {};
  QM_RETURN_IF_ERROR(flush());
  return {};
}

Status Engine::hard_cap_flush() {
  if (!reached_flush_limit(memtable_hard_cap_bytes_)) return {};
  QM_RETURN_IF_ERROR(flush());
  return {};
}

// The log counts as well as the memtable: rewriting the same records leaves
// the memtable's estimate flat while every version is appended to the log,
// which a reopen would then replay in full.
bool Engine::reached_flush_limit(uint64_t limit) const {
  return limit != 0 && (memtable_.estimated_bytes() >= limit || wal_bytes_since_flush_ >= limit);
}

Status Engine::make_wal_durable() {
  if (wal_sync_mode_.is_immediate()) {
    if (!wal_writer_) throw BrokenInvariant("immediate WAL writer");
    return wal_writer_->sync();
  }
  if (!group_commit_) throw BrokenInvariant("group commit WAL state");
  return group_commit_->sync();
}

Result<SegmentInfo> Engine::write_and_install_segment(const Memtable& frozen, uint64_t id) {
  QM_RETURN_IF_ERROR(ensure_segments_dir(path_));
  const std::string tmp_dir = segment_tmp_dir(path_, id);
  Result<SegmentCounts> counts = write_tmp_segment(tmp_dir, frozen);
  QM_FAILPOINT("flush_before_segment_rename");
  Status renamed = counts ? install_segment_dir(segments_root(path_), segment_tmp_dir_name(id), segment_dir_name(id))
                          : fail(counts.error());
  if (!renamed) {
    // Best effort. The rename may have succeeded before the directory fsync
    // failed: the final name must not stay behind, or the next flush, which
    // reuses the id, could not rename onto it.
    (void)remove_tree(tmp_dir);
    (void)remove_tree(segment_dir(path_, id));
    return fail(std::move(renamed).error());
  }
  QM_FAILPOINT("flush_after_segment_rename");
  return SegmentInfo{id, counts->node_count, counts->edge_count};
}

Result<SegmentCounts> Engine::write_tmp_segment(const std::string& tmp_dir, const Memtable& frozen) {
  // A leftover of an interrupted flush with the same id starts afresh.
  QM_RETURN_IF_ERROR(remove_tree(tmp_dir));
  QM_RETURN_IF_ERROR(create_dir_all(tmp_dir));
  return write_segment(tmp_dir, frozen);
}

Status Engine::reset_wal() {
  Status reset;
  if (wal_sync_mode_.is_immediate()) {
    if (!wal_writer_) throw BrokenInvariant("immediate WAL writer");
    reset = wal_writer_->reset();
  } else {
    if (!group_commit_) throw BrokenInvariant("group commit WAL state");
    reset = group_commit_->reset();
  }
  if (reset) wal_bytes_since_flush_ = 0;
  return reset;
}

}  // namespace quillmere
