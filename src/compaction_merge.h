// The work of every compaction, foreground or background: compaction_merge
// decides from the inputs' node_meta.dat and edge_meta.dat which version of
// each node and edge survives; compaction_write_output copies the surviving
// records byte for byte into a new segment directory and has the compaction
// writer build every other file. No record or property map is decoded.
//
// Merge rules, for inputs ordered newest first: the first input (lowest
// source index) that holds an id decides it, whatever the times say. A node
// or edge whose id is in the deletion union is dropped; a node that a prune
// policy matches (policies resolved at one now_ms read) is dropped and
// counted as auto-pruned; an edge that meets a deleted node is dropped; an
// edge that meets a pruned node is dropped and counted once as auto-pruned.
// Every other edge survives, including one whose endpoint has no node record
// in any input: nobody deleted it (edges need no nodes, and a background
// compaction does not see nodes written after it started).
//
// Thread-safety: reads only the immutable input readers and its arguments;
// takes no lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compaction_writer.h"
#include "error.h"
#include "manifest.h"
#include "segment_format.h"
#include "segment_reader.h"

namespace quillmere {

struct MergedNode {
  uint64_t source_index = 0;
  NodeMeta meta;
};

struct MergedEdge {
  uint64_t source_index = 0;
  EdgeMeta meta;
};

// The winners come in runs, one per id range merged on a thread of its own;
// each run ascends and the runs follow one another in id order.
struct MergeResult {
  IdSet pruned_nodes;  // its size is nodes_auto_pruned
  std::vector<PageVector<MergedNode>> node_runs;
  std::vector<PageVector<MergedEdge>> edge_runs;
  uint64_t edges_auto_pruned = 0;

  uint64_t node_count() const;
  uint64_t edge_count() const;
};

// Merges `inputs` (newest first). An input whose meta file is shorter than 8
// bytes or counts 0 entries contributes nothing; one whose count promises
// more entries than the file holds fails with the CorruptRecord of the
// checked read ("u64 read at offset {} exceeds data length {}", ...).
Result<MergeResult> compaction_merge(SegmentInputs inputs, std::span<const PrunePolicy> policies,
                                     const IdSet& deleted_nodes, const IdSet& deleted_edges);

// Creates `dir` (with parents) and writes the merged segment `id` into it:
// nodes.dat and edges.dat as the winners' source bytes in id order, then the
// rest through write_compacted_segment. Returns its SegmentInfo. Failures: Io;
// CorruptRecord "node {} data span offset overflow: start={}, len={}", "node {}
// data span [{}, {}) exceeds mmap length {}" (and the edge forms), or one of
// write_compacted_segment. The partly written directory stays for the caller.
// The merge's runs are consumed (freed as the winners are taken from them),
// so that a compaction never holds them and the winners whole at once. The
// page allocator's kept blocks are unmapped before it returns.
Result<SegmentInfo> compaction_write_output(const std::string& dir, uint64_t id, SegmentInputs inputs,
                                            MergeResult&& merge);

}  // namespace quillmere
