// What a compaction reports: its statistics, its progress reports and the
// callback that receives them, and the handle of a background compaction.
//
// Thread-safety: plain values, except BackgroundCompaction, which the engine
// holds under its mutex while the job thread shares only its state (a cancel
// flag and a done flag published with release/acquire ordering).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace quillmere {

struct CompactionStats {
  uint64_t segments_merged = 0;
  uint64_t nodes_kept = 0;
  uint64_t nodes_removed = 0;  // input node records minus nodes_kept, at least 0
  uint64_t edges_kept = 0;
  uint64_t edges_removed = 0;  // input edge records minus edges_kept, at least 0
  uint64_t duration_ms = 0;
  uint64_t output_segment_id = 0;
  uint64_t nodes_auto_pruned = 0;
  uint64_t edges_auto_pruned = 0;
};

enum class CompactionPhase : uint8_t { CollectingTombstones, MergingNodes, MergingEdges, WritingOutput };

// "collecting_tombstones", "merging_nodes", "merging_edges", "writing_output".
const char* compaction_phase_name(CompactionPhase phase);

struct CompactionProgress {
  CompactionPhase phase = CompactionPhase::CollectingTombstones;
  uint64_t segments_processed = 0;
  uint64_t total_segments = 0;
  uint64_t records_processed = 0;
  uint64_t total_records = 0;

  bool operator==(const CompactionProgress&) const = default;
};

// Called synchronously on the compacting thread, under the engine mutex:
// true continues, false cancels. An exception it throws cancels too and is
// passed on to the caller of compact_with_progress once the compaction has
// been undone.
using ProgressCallback = std::function<bool(const CompactionProgress&)>;

// The job thread's shared state (background_compaction.cc).
struct CompactionJobState;

// A started background compaction: its thread and the state it shares.
// Must be finished or cancelled (which joins the thread) before it is
// destroyed.
struct BackgroundCompaction {
  std::thread thread;
  std::shared_ptr<CompactionJobState> state;

  // True once the job thread has stored its result (acquire).
  bool finished() const;
};

}  // namespace quillmere
