// The compaction writer: every file of a merged segment but nodes.dat and
// edges.dat (which the merge output step copies), built from the chosen
// records ("winners") and the input segments' mapped files, with no decoding
// of records or property maps: keys are copied from the source records,
// property hash pairs from the sources' node_prop_hashes.dat, everything else
// comes from the winners' metadata. The bytes are laid out by the same
// per-file builders as a flush's segment (segment_writer.h), the edge files
// and type indexes through their streaming forms.
//
// Thread-safety: writes only into the directory it is given and reads only
// the immutable input readers; runs on the compacting thread (foreground
// under the engine mutex, or the background compaction thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "page_allocator.h"
#include "segment_format.h"
#include "segment_reader.h"

namespace quillmere {

// One node record of the new nodes.dat, with where its bytes came from. The
// new files list the winners in id order, records back to back, so that a
// record's offset there is the sum of the lengths before it.
struct NodeWinner {
  uint64_t node_id = 0;
  int64_t updated_at = 0;
  uint64_t source_prop_hash_offset = 0;
  uint64_t source_record_offset = 0;
  uint32_t record_len = 0;
  uint32_t type_id = 0;
  float weight = 0.0f;
  uint32_t prop_hash_count = 0;
  uint32_t source_index = 0;  // position of the source in the input list
  uint16_t key_len = 0;
};

// One edge record of the new edges.dat. Every winner is held in memory at
// once: the fields are packed into 72 bytes.
struct EdgeWinner {
  uint64_t edge_id = 0;
  uint64_t source_record_offset = 0;
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  uint32_t record_len = 0;
  uint32_t type_id = 0;
  float weight = 0.0f;
  uint32_t source_index = 0;
};

// Where the first record of a nodes.dat or edges.dat of `count` records
// begins: after the count and the id table.
inline uint64_t first_record_offset(uint64_t count) { return COUNT_HEADER_SIZE + ID_TABLE_ENTRY_SIZE * count; }

using SegmentInputs = std::span<const std::shared_ptr<const SegmentReader>>;

// Writes key_index.dat, both type indexes, edge_triple_index.dat, both
// adjacency pairs, prop_index.dat, timestamp_index.dat, an empty
// tombstones.dat, node_meta.dat with node_prop_hashes.dat and edge_meta.dat
// into `dir`, then format.ver, then fsyncs `dir`. Winners are in ascending id
// order. Every winner is listed in exactly one adj_out group (under its
// from_id) and one adj_in group (under its to_id). Failures: Io; CorruptRecord
// "node {} key bytes [{}, {}) exceed source mmap length {}", "node {} prop hash
// pair at offset {} exceeds source length {}" (an absent node_prop_hashes.dat
// counts as empty). A source index not below inputs.size() throws
// BrokenInvariant. Files written before a failure stay for the caller to
// remove with `dir`. The files are written by several threads at once;
// `beside` are more tasks run alongside them (the record copies) before
// format.ver, their errors reported before the writer's own. Besides the
// winners, the files need a position per winner for each order they list
// the winners in (adjacency both ways, triples, type indexes) and the node
// side's key, property and timestamp rows: the rows ordered by positions
// reach their files a block at a time.
Status write_compacted_segment(const std::string& dir, SegmentInputs inputs, const PageVector<NodeWinner>& nodes,
                               const PageVector<EdgeWinner>& edges,
                               std::vector<std::function<Status()>> beside = {});

}  // namespace quillmere
