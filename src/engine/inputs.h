// The inputs of the many-record writes: batch upserts and graph patches.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "props.h"

namespace quillmere {

// One node to upsert: identified within its type by `key`.
struct NodeInput {
  uint32_t type_id = 0;
  std::string key;
  Props props;
  float weight = 1.0f;
};

// One edge to upsert. An absent valid_from defaults to the edge's created_at,
// an absent valid_to to VALID_FOREVER.
struct EdgeInput {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t type_id = 0;
  Props props;
  float weight = 1.0f;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

// Many changes logged and applied as one unit, in this order: node upserts,
// edge upserts, invalidations (edge id, new valid_to), edge deletes, node
// deletes with their edge cascades.
struct GraphPatch {
  std::vector<NodeInput> upsert_nodes;
  std::vector<EdgeInput> upsert_edges;
  std::vector<std::pair<uint64_t, int64_t>> invalidate_edges;
  std::vector<uint64_t> delete_edge_ids;
  std::vector<uint64_t> delete_node_ids;
};

// The ids given to a patch's upserts, one per entry in input order.
struct PatchResult {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
};

}  // namespace quillmere
