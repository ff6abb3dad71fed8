// The records the engine stores and the operations it logs.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "props.h"

namespace quillmere {

constexpr int64_t VALID_FOREVER = std::numeric_limits<int64_t>::max();

struct NodeRecord {
  uint64_t id = 0;
  uint32_t type_id = 0;
  std::string key;
  Props props;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  float weight = 1.0f;
};

// The weight sits next to the type id, where it fills what would be padding:
// a memtable holds hundreds of thousands of these.
struct EdgeRecord {
  uint64_t id = 0;
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t type_id = 0;
  float weight = 1.0f;
  Props props;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = VALID_FOREVER;  // exclusive; VALID_FOREVER means no end

  bool valid_at(int64_t t) const { return valid_from <= t && t < valid_to; }
};

struct UpsertNodeOp {
  NodeRecord node;
};
struct UpsertEdgeOp {
  EdgeRecord edge;
};
struct DeleteNodeOp {
  uint64_t id = 0;
  int64_t timestamp = 0;
};
struct DeleteEdgeOp {
  uint64_t id = 0;
  int64_t timestamp = 0;
};

// One neighbour found by a traversal: the node at the other end and the edge.
struct NeighborEntry {
  uint64_t node_id = 0;
  uint64_t edge_id = 0;
  uint32_t edge_type_id = 0;
  float weight = 0.0f;
  int64_t valid_from = 0;
  int64_t valid_to = VALID_FOREVER;
};

enum class Direction : uint8_t { Outgoing, Incoming, Both };

// One logged operation. The variant index + 1 is the tag on disk.
using WalOp = std::variant<UpsertNodeOp, UpsertEdgeOp, DeleteNodeOp, DeleteEdgeOp>;

}  // namespace quillmere
