// Foreground compaction: every segment merged into one on the calling thread,
// under the engine mutex. The output is complete and fsynced under its .tmp
// name before the rename, the rename is made durable (fsync of segments/)
// before the manifest lists it, and the merged directories are removed only
// once the manifest no longer lists them: a crash at any point leaves either
// the inputs or the output listed, never neither.

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "compaction_merge.h"
#include "engine/engine.h"
#include "failpoint.h"
#include "memory_release.h"
#include "segment_format.h"
#include "segment_writer.h"

namespace quillmere {

namespace {

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

uint64_t saturating_minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Resets the automatic-compaction state on every exit of a compaction that
// has begun.
class CompactionScope {
 public:
  CompactionScope(bool& in_progress, uint32_t& flushes) : in_progress_(in_progress), flushes_(flushes) {
    in_progress_ = true;
  }
  ~CompactionScope() {
    in_progress_ = false;
    flushes_ = 0;
  }
  CompactionScope(const CompactionScope&) = delete;
  CompactionScope& operator=(const CompactionScope&) = delete;

 private:
  bool& in_progress_;
  uint32_t& flushes_;
};

// Drives the progress callback: false means stop, with CompactionCancelled.
class ProgressReporter {
 public:
  explicit ProgressReporter(const ProgressCallback* callback) : callback_(callback) {}

  Status report(CompactionPhase phase, uint64_t segments_processed, uint64_t total_segments,
                uint64_t records_processed, uint64_t total_records) const {
    if (callback_ == nullptr) return {};
    const CompactionProgress progress{phase, segments_processed, total_segments, records_processed, total_records};
    if (!(*callback_)(progress)) return fail(EngineError::compaction_cancelled());
    return {};
  }

 private:
  const ProgressCallback* callback_;
};

}  // namespace

const char* compaction_phase_name(CompactionPhase phase) {
  switch (phase) {
    case CompactionPhase::CollectingTombstones: return "collecting_tombstones";
    case CompactionPhase::MergingNodes: return "merging_nodes";
    case CompactionPhase::MergingEdges: return "merging_edges";
    case CompactionPhase::WritingOutput: return "writing_output";
  }
  return "unknown";
}

std::vector<PrunePolicy> Engine::snapshot_prune_policies() const {
  std::vector<PrunePolicy> policies;
  policies.reserve(manifest_.prune_policies.size());
  for (const auto& [name, policy] : manifest_.prune_policies) policies.push_back(policy);
  return policies;
}

Result<std::optional<CompactionStats>> Engine::compact() { return run_compaction(nullptr); }

Result<std::optional<CompactionStats>> Engine::compact_with_progress(const ProgressCallback& callback) {
  return run_compaction(&callback);
}

void Engine::give_back_segment_id(uint64_t id) {
  if (next_segment_id_ != id + 1) return;
  QM_FAILPOINT("compaction_before_id_given_back");
  // A directory left behind under either name would make the next segment
  // written with this id fail on it.
  for (const std::string& dir : {segment_tmp_dir(path_, id), segment_dir(path_, id)}) {
    Result<bool> exists = path_exists(dir);
    if (!exists || *exists) return;
  }
  --next_segment_id_;
}

Status Engine::install_compaction_output(const absl::flat_hash_set<uint64_t>& merged_ids, const SegmentInfo& info,
                                         std::shared_ptr<const SegmentReader> output, bool output_is_oldest) {
  ManifestState next = manifest_;
  std::erase_if(next.segments, [&](const SegmentInfo& s) { return merged_ids.contains(s.id); });
  if (output_is_oldest) {
    next.segments.insert(next.segments.begin(), info);
  } else {
    next.segments.push_back(info);
  }
  QM_RETURN_IF_ERROR(next.write(path_));
  manifest_ = std::move(next);
  // The reader list runs newest first: the output goes last when it holds the
  // oldest data (a background job's, with segments flushed meanwhile before
  // it), and is the only reader left after a foreground compaction.
  std::vector<std::shared_ptr<const SegmentReader>> readers;
  readers.reserve(segments_.size() + 1);
  for (const auto& reader : segments_) {
    if (!merged_ids.contains(reader->id())) readers.push_back(reader);
  }
  if (output_is_oldest) {
    readers.push_back(std::move(output));
  } else {
    readers.insert(readers.begin(), std::move(output));
  }
  set_segments(std::move(readers));
  return {};
}

Result<std::optional<CompactionStats>> Engine::run_compaction(const ProgressCallback* callback) {
  if (background_compaction_) (void)finish_background_compaction();
  if (segments_.size() < 2) return std::optional<CompactionStats>();

  CompactionScope scope(compaction_in_progress_, flushes_since_compaction_);
  const auto started = std::chrono::steady_clock::now();
  // Every write takes part; this flush neither counts toward nor starts an
  // automatic compaction.
  if (!memtable_.is_empty()) QM_RETURN_IF_ERROR(flush());

  std::vector<std::shared_ptr<const SegmentReader>> inputs = segments_;
  const uint64_t n = inputs.size();
  uint64_t total_nodes = 0;
  uint64_t total_edges = 0;
  absl::flat_hash_set<uint64_t> merged_ids;
  for (const auto& reader : inputs) {
    total_nodes += reader->node_count();
    total_edges += reader->edge_count();
    merged_ids.insert(reader->id());
  }
  const std::vector<PrunePolicy> policies = snapshot_prune_policies();
  QM_RETURN_IF_ERROR(ensure_segments_dir(path_));
  if (next_segment_id_ == UINT64_MAX) return fail(EngineError::invalid_operation("segment id space exhausted"));
  const uint64_t id = next_segment_id_++;
  const std::string tmp_dir = segment_tmp_dir(path_, id);
  const std::string final_dir = segment_dir(path_, id);

  uint64_t nodes_auto_pruned = 0;
  uint64_t edges_auto_pruned = 0;
  // Until the rename, undoing is removing the .tmp directory.
  const auto write_output = [&]() -> Result<SegmentInfo> {
    const ProgressReporter progress(callback);
    IdSet deleted_nodes;
    IdSet deleted_edges;
    const bool any_deletions = std::any_of(inputs.begin(), inputs.end(), [](const auto& reader) {
      return !reader->deleted_nodes().empty() || !reader->deleted_edges().empty();
    });
    if (any_deletions) {
      for (uint64_t i = 0; i < n; ++i) {
        deleted_nodes.insert(inputs[i]->deleted_nodes().begin(), inputs[i]->deleted_nodes().end());
        deleted_edges.insert(inputs[i]->deleted_edges().begin(), inputs[i]->deleted_edges().end());
        QM_RETURN_IF_ERROR(progress.report(CompactionPhase::CollectingTombstones, i + 1, n, 0, 0));
      }
    } else {
      QM_RETURN_IF_ERROR(progress.report(CompactionPhase::CollectingTombstones, n, n, 0, 0));
    }
    QM_RETURN_IF_ERROR(progress.report(CompactionPhase::MergingNodes, 0, n, 0, total_nodes));
    QM_ASSIGN_OR_RETURN(MergeResult merge, compaction_merge(inputs, policies, deleted_nodes, deleted_edges));
    nodes_auto_pruned = merge.pruned_nodes.size();
    edges_auto_pruned = merge.edges_auto_pruned;
    QM_RETURN_IF_ERROR(progress.report(CompactionPhase::MergingNodes, n, n, total_nodes, total_nodes));
    QM_RETURN_IF_ERROR(progress.report(CompactionPhase::MergingEdges, n, n, total_edges, total_edges));
    QM_RETURN_IF_ERROR(progress.report(CompactionPhase::WritingOutput, 0, 1, 0, total_nodes + total_edges));
    // A leftover of an interrupted compaction or flush with this id starts afresh.
    QM_RETURN_IF_ERROR(remove_tree(tmp_dir));
    QM_ASSIGN_OR_RETURN(SegmentInfo info, compaction_write_output(tmp_dir, id, inputs, std::move(merge)));
    QM_FAILPOINT("compaction_before_output_rename");
    // The rename is made durable (segments/ fsynced) before the manifest
    // names the output.
    QM_RETURN_IF_ERROR(install_segment_dir(segments_root(path_), segment_tmp_dir_name(id), segment_dir_name(id)));
    return info;
  };

  Result<SegmentInfo> info = fail(EngineError::compaction_cancelled());
  try {
    info = write_output();
  } catch (...) {
    // A throwing callback (or a broken invariant) leaves nothing behind either.
    (void)remove_tree(tmp_dir);
    (void)remove_tree(final_dir);
    give_back_segment_id(id);
    throw;
  }
  if (!info) {
    // The rename may have happened before the fsync of segments/ failed.
    (void)remove_tree(tmp_dir);
    (void)remove_tree(final_dir);
    give_back_segment_id(id);
    memory_release_.request();
    return fail(std::move(info).error());
  }
  QM_FAILPOINT("compaction_after_output_rename");

  Result<SegmentReader> opened = SegmentReader::open(final_dir, id);
  if (!opened) {
    (void)remove_tree(final_dir);
    give_back_segment_id(id);
    return fail(std::move(opened).error());
  }
  // A failed manifest write leaves the output directory in place (the new
  // manifest may have reached the disk); the next open removes it if the
  // manifest it finds does not list it. The id stays used.
  QM_RETURN_IF_ERROR(install_compaction_output(
      merged_ids, *info, std::make_shared<const SegmentReader>(std::move(*opened)), /*output_is_oldest=*/false));
  QM_FAILPOINT("compaction_after_manifest_write");

  // The inputs are unmapped before their files are unlinked: the kernel then
  // frees their page cache in the unlink, which measured half the cost of
  // freeing it in the last unmapping of files already unlinked.
  inputs.clear();
  for (uint64_t merged : merged_ids) (void)remove_tree(segment_dir(path_, merged));
  CompactionStats stats;
  stats.segments_merged = n;
  stats.nodes_kept = info->node_count;
  stats.nodes_removed = saturating_minus(total_nodes, info->node_count);
  stats.edges_kept = info->edge_count;
  stats.edges_removed = saturating_minus(total_edges, info->edge_count);
  stats.output_segment_id = id;
  stats.nodes_auto_pruned = nodes_auto_pruned;
  stats.edges_auto_pruned = edges_auto_pruned;
  stats.duration_ms = elapsed_ms(started);
  last_compaction_ms_ = now_ms();
  memory_release_.request();
  return std::optional<CompactionStats>(stats);
}

}  // namespace quillmere
