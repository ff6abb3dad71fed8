// Background compaction: a flush that has counted enough flushes starts a
// job thread that merges the segments existing at that moment into one new
// segment, outside the engine mutex and without touching the engine: it opens
// readers of its own, works on a snapshot of the prune policies and writes
// only under the output id reserved for it. The engine installs the result
// later, under its mutex: the next flush that finds the thread finished, the
// next compaction, close or teardown (which wait for it). A forced close
// cancels it.
//
// The output holds data older than every segment flushed while the job ran,
// so it takes the oldest place in the reader list and in the manifest.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "compaction_merge.h"
#include "engine/engine.h"
#include "failpoint.h"
#include "memory_release.h"
#include "segment_format.h"
#include "segment_writer.h"

namespace quillmere {

namespace {

struct CompactionJob {
  std::string path;
  std::vector<std::pair<uint64_t, std::string>> inputs;  // (id, directory), newest first
  std::vector<PrunePolicy> policies;
  uint64_t output_id = 0;
  // The engine's; it outlives the job, whose thread is joined first.
  DeferredMemoryRelease* memory_release = nullptr;
};

}  // namespace

// A successful job's result.
struct CompactionOutcome {
  std::shared_ptr<const SegmentReader> output;
  std::vector<std::string> input_dirs;
  absl::flat_hash_set<uint64_t> input_ids;
  SegmentInfo info;
  CompactionStats stats;
  IdSet pruned_nodes;
};

struct CompactionJobState {
  std::atomic<bool> cancel{false};
  // Set (release) by the job thread after it has stored result or panicked.
  std::atomic<bool> done{false};
  std::optional<Result<CompactionOutcome>> result;
  bool panicked = false;
};

bool BackgroundCompaction::finished() const { return state->done.load(std::memory_order_acquire); }

namespace {

uint64_t saturating_minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

Result<CompactionOutcome> merge_and_write(const CompactionJob& job, const std::atomic<bool>& cancel,
                                          std::chrono::steady_clock::time_point started) {
  std::vector<std::shared_ptr<const SegmentReader>> inputs;
  CompactionOutcome outcome;
  uint64_t total_nodes = 0;
  uint64_t total_edges = 0;
  bool any_deletions = false;
  for (const auto& [id, dir] : job.inputs) {
    // Merge inputs are read in order, never searched by key.
    QM_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(dir, id, /*build_key_filter=*/false));
    total_nodes += reader.node_count();
    total_edges += reader.edge_count();
    any_deletions = any_deletions || !reader.deleted_nodes().empty() || !reader.deleted_edges().empty();
    inputs.push_back(std::make_shared<const SegmentReader>(std::move(reader)));
    outcome.input_dirs.push_back(dir);
    outcome.input_ids.insert(id);
  }
  QM_RETURN_IF_ERROR(create_dir_all(segments_root(job.path)));
  const std::string tmp_dir = segment_tmp_dir(job.path, job.output_id);
  const std::string final_dir = segment_dir(job.path, job.output_id);

  IdSet deleted_nodes;
  IdSet deleted_edges;
  if (any_deletions) {
    for (const auto& reader : inputs) {
      deleted_nodes.insert(reader->deleted_nodes().begin(), reader->deleted_nodes().end());
      deleted_edges.insert(reader->deleted_edges().begin(), reader->deleted_edges().end());
    }
  }
  if (cancel.load()) return fail(EngineError::compaction_cancelled());

  // Until the rename, undoing is removing the .tmp directory.
  Result<SegmentInfo> info = [&]() -> Result<SegmentInfo> {
    QM_ASSIGN_OR_RETURN(MergeResult merge, compaction_merge(inputs, job.policies, deleted_nodes, deleted_edges));
    QM_FAILPOINT("background_compaction_after_merge");
    if (cancel.load()) return fail(EngineError::compaction_cancelled());
    outcome.stats.nodes_auto_pruned = merge.pruned_nodes.size();
    outcome.stats.edges_auto_pruned = merge.edges_auto_pruned;
    outcome.pruned_nodes = std::move(merge.pruned_nodes);
    QM_RETURN_IF_ERROR(remove_tree(tmp_dir));
    QM_ASSIGN_OR_RETURN(SegmentInfo written,
                        compaction_write_output(tmp_dir, job.output_id, inputs, std::move(merge)));
    QM_RETURN_IF_ERROR(install_segment_dir(segments_root(job.path), segment_tmp_dir_name(job.output_id),
                                           segment_dir_name(job.output_id)));
    return written;
  }();
  if (!info) {
    (void)remove_tree(tmp_dir);
    (void)remove_tree(final_dir);
    return fail(std::move(info).error());
  }
  QM_FAILPOINT("background_compaction_after_output_rename");
  Result<SegmentReader> opened = SegmentReader::open(final_dir, job.output_id);
  if (!opened) {
    (void)remove_tree(final_dir);
    return fail(std::move(opened).error());
  }
  outcome.output = std::make_shared<const SegmentReader>(std::move(*opened));
  outcome.info = *info;
  outcome.stats.segments_merged = job.inputs.size();
  outcome.stats.nodes_kept = info->node_count;
  outcome.stats.nodes_removed = saturating_minus(total_nodes, info->node_count);
  outcome.stats.edges_kept = info->edge_count;
  outcome.stats.edges_removed = saturating_minus(total_edges, info->edge_count);
  outcome.stats.output_segment_id = job.output_id;
  outcome.stats.duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return outcome;
}

// The body of the job thread.
void run_compaction_job(const CompactionJob& job, CompactionJobState& state) {
  try {
    state.result.emplace(merge_and_write(job, state.cancel, std::chrono::steady_clock::now()));
    // The merge tables are gone: their pages go back once writes pause.
    job.memory_release->request();
  } catch (...) {
    state.result.reset();
    state.panicked = true;
  }
  state.done.store(true, std::memory_order_release);
}

}  // namespace

void Engine::start_background_compaction() {
  if (background_compaction_ || segments_.size() < 2 || next_segment_id_ == UINT64_MAX) return;
  CompactionJob job;
  job.path = path_;
  for (const auto& reader : segments_) job.inputs.emplace_back(reader->id(), segment_dir(path_, reader->id()));
  job.policies = snapshot_prune_policies();
  // Never given back: the job may leave a directory under it until the next
  // open removes it.
  job.output_id = next_segment_id_++;
  job.memory_release = &memory_release_;
  flushes_since_compaction_ = 0;
  auto state = std::make_shared<CompactionJobState>();
  try {
    QM_FAILPOINT("background_compaction_start");
    std::thread thread([job = std::move(job), state] { run_compaction_job(job, *state); });
    background_compaction_.emplace(BackgroundCompaction{std::move(thread), std::move(state)});
  } catch (const std::system_error&) {
    // No thread, no job: the flush that started it succeeds all the same,
    // and a later flush tries again.
  }
}

void Engine::collect_finished_background_compaction() {
  if (background_compaction_ && background_compaction_->finished()) (void)finish_background_compaction();
}

void Engine::cancel_background_compaction() {
  if (!background_compaction_) return;
  BackgroundCompaction job = std::move(*background_compaction_);
  background_compaction_.reset();
  job.state->cancel.store(true);
  QM_FAILPOINT("background_compaction_cancel_requested");
  if (job.thread.joinable()) job.thread.join();
  // The result is dropped without a word; an output already renamed into
  // place is unlisted and removed by the next open.
}

namespace {

// True when node `id` has a live record in the memtable or in a segment that
// is not one of `inputs` (all such segments are newer than the inputs). A
// segment that cannot answer counts as holding one.
bool live_outside(uint64_t id, const Memtable& memtable,
                  const std::vector<std::shared_ptr<const SegmentReader>>& segments,
                  const absl::flat_hash_set<uint64_t>& inputs) {
  if (memtable.nodes().contains(id)) return true;
  if (memtable.deleted_nodes().contains(id)) return false;
  for (const auto& reader : segments) {
    if (inputs.contains(reader->id())) continue;
    if (reader->is_node_deleted(id)) return false;
    Result<std::optional<uint64_t>> offset = reader->node_offset(id);
    if (!offset || offset->has_value()) return true;
  }
  return false;
}

}  // namespace

std::optional<CompactionStats> Engine::finish_background_compaction() {
  if (!background_compaction_) return std::nullopt;
  BackgroundCompaction job = std::move(*background_compaction_);
  background_compaction_.reset();
  if (job.thread.joinable()) job.thread.join();
  CompactionJobState& state = *job.state;
  if (state.panicked || !state.result) {
    std::fputs("Background compaction thread panicked\n", stderr);
    return std::nullopt;
  }
  if (!state.result->has_value()) {
    std::fprintf(stderr, "Background compaction failed: %s\n", state.result->error().fmt().c_str());
    return std::nullopt;
  }
  CompactionOutcome outcome = std::move(**state.result);
  state.result.reset();
  const std::string output_dir = segment_dir(path_, outcome.info.id);

  // The job judged the policies against its inputs only. A node it pruned
  // that was written again meanwhile is visible again, and its edges in the
  // output would be lost: the output is discarded and the inputs stay.
  for (uint64_t id : outcome.pruned_nodes) {
    if (live_outside(id, memtable_, segments_, outcome.input_ids)) {
      std::fprintf(stderr,
                   "Background compaction failed: node %llu was written again while the compaction ran; "
                   "output discarded\n",
                   static_cast<unsigned long long>(id));
      outcome.output.reset();
      (void)remove_tree(output_dir);
      return std::nullopt;
    }
  }

  Status installed = install_compaction_output(outcome.input_ids, outcome.info, std::move(outcome.output),
                                               /*output_is_oldest=*/true);
  if (!installed) {
    // The new manifest may have reached the disk: the output directory stays
    // (the next open removes it if the manifest it reads does not list it).
    std::fprintf(stderr, "Background compaction: manifest write failed: %s\n", installed.error().fmt().c_str());
    return std::nullopt;
  }
  QM_FAILPOINT("background_compaction_after_manifest_write");
  for (const std::string& dir : outcome.input_dirs) (void)remove_tree(dir);
  last_compaction_ms_ = now_ms();
  return outcome.stats;
}

}  // namespace quillmere
