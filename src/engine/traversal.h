// Pieces shared by the neighbour traversals (queries*.cc): the decay check
// and arithmetic, validity at a time, the order by weight and the union of
// the deletions entries are tested against.
//
// Thread-safety: pure functions, and a view (Deletions) that reads the
// memtable and the engine's deletion sets under the engine mutex.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "error.h"
#include "memtable.h"
#include "records.h"
#include "segment_reader.h"

namespace quillmere {

// Decay rate unit: an age in milliseconds is divided by this (per hour).
inline constexpr float DECAY_HOUR_MS = 3600000.0f;

// InvalidOperation for a negative rate; -0.0 and NaN pass (NaN then means no
// decay, since decay applies only to a rate above 0).
inline Status check_decay(const std::optional<float>& decay_lambda) {
  if (decay_lambda && *decay_lambda < 0.0f) {
    return fail(EngineError::invalid_operation("decay_lambda must be non-negative"));
  }
  return {};
}

inline bool decays(const std::optional<float>& decay_lambda) { return decay_lambda && *decay_lambda > 0.0f; }

// at - valid_from, clamped to the i64 range instead of wrapping, so that a
// valid_from near the smallest i64 reads as a very old edge; below 1: 0.
inline int64_t age_ms(int64_t at, int64_t valid_from) {
  int64_t age;
  if (__builtin_sub_overflow(at, valid_from, &age)) {
    age = valid_from < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return age < 1 ? 0 : age;
}

// Every step in 32-bit floats, nothing widened, so that the weights are
// bit-identical whatever the build.
inline float decay_weight(float weight, int64_t age, float lambda) {
  const float hours = static_cast<float>(age) / DECAY_HOUR_MS;
  const float exponent = hours * -lambda;
  return expf(exponent) * weight;
}

inline bool valid_at(const NeighborEntry& e, int64_t at) { return e.valid_from <= at && at < e.valid_to; }

// Orders by weight, largest first, equal weights keeping their order. NaN
// weights are not comparable (a comparator over them is no strict weak
// order), so they are moved behind every other entry first, in their order.
inline void sort_by_weight(std::vector<NeighborEntry>& list) {
  auto numbers_end = std::stable_partition(list.begin(), list.end(),
                                           [](const NeighborEntry& e) { return !std::isnan(e.weight); });
  std::stable_sort(list.begin(), numbers_end,
                   [](const NeighborEntry& a, const NeighborEntry& b) { return a.weight > b.weight; });
}

// Replaces every weight by its decayed value at `at`.
inline void decay_all(std::vector<NeighborEntry>& list, int64_t at, float lambda) {
  for (NeighborEntry& entry : list) entry.weight = decay_weight(entry.weight, age_ms(at, entry.valid_from), lambda);
}

// The union of the memtable's and every segment's deletions.
struct Deletions {
  const Memtable& memtable;
  const IdSet& segment_nodes;
  const IdSet& segment_edges;
  bool any_edges;
  bool any_nodes;

  Deletions(const Memtable& m, const IdSet& nodes, const IdSet& edges)
      : memtable(m),
        segment_nodes(nodes),
        segment_edges(edges),
        any_edges(!m.deleted_edges().empty() || !edges.empty()),
        any_nodes(!m.deleted_nodes().empty() || !nodes.empty()) {}

  bool node_deleted(uint64_t id) const {
    return any_nodes && (memtable.is_node_deleted(id) || segment_nodes.contains(id));
  }
  bool edge_deleted(uint64_t id) const {
    return any_edges && (memtable.is_edge_deleted(id) || segment_edges.contains(id));
  }
  // Whether an entry's edge or far node is deleted.
  bool drops(const NeighborEntry& e) const { return edge_deleted(e.edge_id) || node_deleted(e.node_id); }
};

}  // namespace quillmere
