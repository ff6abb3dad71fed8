// Views of neighbour lists for assertions. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "records.h"

namespace quillmere::testing {

// The edge ids of `entries`, in the list's order.
inline std::vector<uint64_t> edge_ids(const std::vector<NeighborEntry>& entries) {
  std::vector<uint64_t> ids;
  ids.reserve(entries.size());
  for (const NeighborEntry& e : entries) ids.push_back(e.edge_id);
  return ids;
}

// The edge ids of `entries`, ascending: for lists whose order is unspecified.
inline std::vector<uint64_t> sorted_edge_ids(const std::vector<NeighborEntry>& entries) {
  std::vector<uint64_t> ids = edge_ids(entries);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace quillmere::testing
