// The result of the prune operation (Engine::prune).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>

namespace quillmere {

struct PruneResult {
  uint64_t nodes_pruned = 0;
  uint64_t edges_pruned = 0;  // distinct edges
  bool operator==(const PruneResult&) const = default;
};

}  // namespace quillmere
