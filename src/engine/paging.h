// Pages of ids and of neighbours, walked with an exclusive cursor.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "records.h"

namespace quillmere {

// One page's request: at most `limit` items (absent or 0: no limit), all
// strictly greater than `after` when it is given.
struct PageRequest {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> after;

  // The limit in force, 0 meaning none.
  uint64_t effective_limit() const { return limit.value_or(0); }
};

// Ascending ids; next_cursor, when present, is the `after` of the next page.
struct IdPage {
  std::vector<uint64_t> items;
  std::optional<uint64_t> next_cursor;
};

// Neighbour entries; next_cursor, when present, is an edge id to pass as the
// next page's `after`.
struct NeighborPage {
  std::vector<NeighborEntry> items;
  std::optional<uint64_t> next_cursor;
};

// The most items a page reserves room for up front.
constexpr uint64_t PAGE_PREALLOC_MAX = 1024;

}  // namespace quillmere
