// Decoding of the packed batch buffers: many nodes or edges in one byte
// string, for bulk loading without a Python object per record.
//
// Every integer and float is little-endian; records follow one another with
// no padding. Both buffers begin with a u32 record count.
//
//   node record: type_id u32 | weight f32 | key_len u16 | key (UTF-8)
//                | props_len u32 | props (JSON text)
//   edge record: from_id u64 | to_id u64 | type_id u32 | weight f32
//                | valid_from i64 | valid_to i64 | props_len u32
//                | props (JSON text)
//
// The weight is taken as stored. A valid_from or valid_to of 0 means "not
// given" (the engine's defaults apply). props_len 0 gives empty props;
// otherwise the text must be one JSON object (see json_props.h).
//
// Decoding is one pass over the buffer, which is read in place; only each
// key and props text is copied out. It fails at the first fault with the
// message the caller reports (the binding raises it as ValueError):
//   "Binary buffer truncated at offset {pos} (need {size} bytes, have {left})"
//       before a field that does not fit in the bytes left;
//   "Invalid UTF-8 in node key: {utf-8 error}";
//   "Invalid JSON in node props: {parser text ending at line L column C}",
//   "Node props must be a JSON object" (and the same for edges);
//   "Binary buffer has {n} trailing bytes after decoding {count} nodes"
//       (or edges) when bytes are left after the last record.
// A count or length read from the buffer never sizes an allocation beyond
// what the buffer can hold.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inputs.h"

namespace quillmere {

struct BinaryBatchError {
  std::string message;  // valid UTF-8
};

std::expected<std::vector<NodeInput>, BinaryBatchError> decode_node_batch(std::string_view buffer);
std::expected<std::vector<EdgeInput>, BinaryBatchError> decode_edge_batch(std::string_view buffer);

}  // namespace quillmere
