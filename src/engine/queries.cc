// One-hop neighbours of one node or of a set of nodes: the memtable's entries,
// then each segment's, newest first; the first source that lists an edge
// supplies its version; then validity at the traversal time, decay by age,
// the order by decayed weight and the limit.

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/engine.h"

namespace quillmere {

namespace {

// Decay rate unit: the age in milliseconds is divided by this (per hour).
constexpr float DECAY_HOUR_MS = 3600000.0f;

// The edge ids of a neighbour list under construction, which holds each edge
// once. A short list is scanned; a longer one gets a hash set, filled lazily
// from the list itself, so the set always mirrors the kept prefix.
class ListedEdges {
 public:
  // Whether `edge_id` is among the first `kept` entries of `list`. `kept`
  // must never shrink between calls on one object.
  bool contains(const std::vector<NeighborEntry>& list, size_t kept, uint64_t edge_id) {
    if (kept <= kLinearLimit) {
      for (size_t i = 0; i < kept; ++i) {
        if (list[i].edge_id == edge_id) return true;
      }
      return false;
    }
    for (; indexed_ < kept; ++indexed_) ids_.insert(list[indexed_].edge_id);
    return ids_.contains(edge_id);
  }

 private:
  static constexpr size_t kLinearLimit = 16;
  absl::flat_hash_set<uint64_t> ids_;
  size_t indexed_ = 0;
};

Status check_decay(const NeighborQuery& query) {
  if (query.decay_lambda && *query.decay_lambda < 0.0f) {
    return fail(EngineError::invalid_operation("decay_lambda must be non-negative"));
  }
  return {};
}

// at - valid_from, clamped to the i64 range instead of wrapping, so that a
// valid_from near the smallest i64 reads as a very old edge.
int64_t age_ms(int64_t at, int64_t valid_from) {
  int64_t age;
  if (__builtin_sub_overflow(at, valid_from, &age)) {
    age = valid_from < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return age < 1 ? 0 : age;
}

// Every step in 32-bit floats, nothing widened: the stored results must not
// depend on the build.
float decay_weight(float weight, int64_t age, float lambda) {
  const float hours = static_cast<float>(age) / DECAY_HOUR_MS;
  const float exponent = hours * -lambda;
  return expf(exponent) * weight;
}

// Appends the entries of `segment` for `node_id` to `list`, keeping only
// those whose edge is not yet listed and not deleted anywhere and whose far
// node is not deleted anywhere. A self-loop read in both directions is kept
// once: its incoming entry finds the outgoing one listed.
Status append_segment_entries(const SegmentReader& segment, uint64_t node_id, Direction direction,
                              const TypeFilter* type_filter, const Memtable& memtable, const IdSet& segment_deleted_nodes,
                              const IdSet& segment_deleted_edges, std::vector<NeighborEntry>& list,
                              ListedEdges& listed) {
  size_t kept = list.size();
  if (direction != Direction::Incoming) {
    QM_RETURN_IF_ERROR(
        segment.adjacency_of(segment.adj_out_index(), segment.adj_out_data(), node_id, type_filter, list));
  }
  if (direction != Direction::Outgoing) {
    QM_RETURN_IF_ERROR(
        segment.adjacency_of(segment.adj_in_index(), segment.adj_in_data(), node_id, type_filter, list));
  }
  for (size_t read = kept; read < list.size(); ++read) {
    const NeighborEntry& entry = list[read];
    if (memtable.is_edge_deleted(entry.edge_id) || segment_deleted_edges.contains(entry.edge_id)) continue;
    if (memtable.is_node_deleted(entry.node_id) || segment_deleted_nodes.contains(entry.node_id)) continue;
    if (listed.contains(list, kept, entry.edge_id)) continue;
    list[kept++] = entry;
  }
  list.resize(kept);
  return {};
}

// Orders by weight, largest first, equal weights keeping their order. NaN
// weights are not comparable, so they are moved behind every other entry
// first, keeping their own order.
void sort_by_weight(std::vector<NeighborEntry>& list) {
  auto numbers_end = std::stable_partition(list.begin(), list.end(),
                                           [](const NeighborEntry& e) { return !std::isnan(e.weight); });
  std::stable_sort(list.begin(), numbers_end,
                   [](const NeighborEntry& a, const NeighborEntry& b) { return a.weight > b.weight; });
}

// Validity at `at`, decay and the order by decayed weight.
void finish_list(std::vector<NeighborEntry>& list, int64_t at, const std::optional<float>& decay_lambda) {
  std::erase_if(list, [at](const NeighborEntry& e) { return !(e.valid_from <= at && at < e.valid_to); });
  const bool decays = decay_lambda && *decay_lambda > 0.0f;
  if (!decays) return;
  for (NeighborEntry& entry : list) entry.weight = decay_weight(entry.weight, age_ms(at, entry.valid_from), *decay_lambda);
  if (list.size() >= 2) sort_by_weight(list);
}

}  // namespace

Result<std::vector<NeighborEntry>> Engine::neighbors_unfiltered(uint64_t node_id, const NeighborQuery& query) const {
  QM_RETURN_IF_ERROR(check_decay(query));
  const int64_t at = query.at_epoch ? *query.at_epoch : now_ms();
  const TypeFilter* type_filter = type_filter_ptr(query);

  std::vector<NeighborEntry> list;
  // The memtable's entries are already cleared of the memtable's deletions
  // and hold each edge once.
  memtable_.append_neighbors(node_id, query.direction, type_filter, list);
  ListedEdges listed;
  for (const auto& segment : segments_) {
    QM_RETURN_IF_ERROR(append_segment_entries(*segment, node_id, query.direction, type_filter, memtable_,
                                              segment_deleted_nodes_, segment_deleted_edges_, list, listed));
  }
  finish_list(list, at, query.decay_lambda);
  if (query.limit != 0 && list.size() > query.limit) list.resize(query.limit);
  return list;
}

Result<std::vector<NeighborEntry>> Engine::neighbors(uint64_t node_id, const NeighborQuery& query) const {
  if (manifest_.prune_policies.empty()) return neighbors_unfiltered(node_id, query);
  NeighborQuery unlimited = query;
  unlimited.limit = 0;
  QM_ASSIGN_OR_RETURN(std::vector<NeighborEntry> list, neighbors_unfiltered(node_id, unlimited));
  std::vector<uint64_t> far_ids;
  far_ids.reserve(list.size());
  for (const NeighborEntry& entry : list) far_ids.push_back(entry.node_id);
  std::sort(far_ids.begin(), far_ids.end());
  far_ids.erase(std::unique(far_ids.begin(), far_ids.end()), far_ids.end());
  QM_ASSIGN_OR_RETURN(absl::flat_hash_set<uint64_t> hidden, policy_hidden_ids(far_ids));
  if (!hidden.empty()) {
    std::erase_if(list, [&](const NeighborEntry& e) { return hidden.contains(e.node_id); });
  }
  if (query.limit != 0 && list.size() > query.limit) list.resize(query.limit);
  return list;
}

Result<NeighborMap> Engine::neighbors_batch_unfiltered(const std::vector<uint64_t>& node_ids,
                                                       const NeighborQuery& query) const {
  NeighborMap result;
  if (node_ids.empty()) return result;
  QM_RETURN_IF_ERROR(check_decay(query));
  std::vector<uint64_t> ids = node_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const int64_t at = query.at_epoch ? *query.at_epoch : now_ms();
  const TypeFilter* type_filter = type_filter_ptr(query);

  std::vector<NeighborEntry> scratch;
  for (uint64_t id : ids) {
    scratch.clear();
    memtable_.append_neighbors(id, query.direction, type_filter, scratch);
    if (!scratch.empty()) result.emplace(id, scratch);
  }

  // Lists long enough to need a hash set of their edge ids keep it across
  // segments.
  absl::flat_hash_map<uint64_t, ListedEdges> listed_by_node;
  NeighborMap answer;
  for (const auto& segment : segments_) {
    answer.clear();
    if (query.direction != Direction::Incoming) {
      QM_RETURN_IF_ERROR(segment->neighbors_batch(Direction::Outgoing, ids, type_filter, answer));
    }
    if (query.direction != Direction::Outgoing) {
      QM_RETURN_IF_ERROR(segment->neighbors_batch(Direction::Incoming, ids, type_filter, answer));
    }
    for (auto& [id, entries] : answer) {
      if (entries.empty()) continue;
      std::vector<NeighborEntry>& list = result[id];
      ListedEdges& listed = listed_by_node[id];
      size_t kept = list.size();
      for (const NeighborEntry& entry : entries) {
        if (memtable_.is_edge_deleted(entry.edge_id) || segment_deleted_edges_.contains(entry.edge_id)) continue;
        if (memtable_.is_node_deleted(entry.node_id) || segment_deleted_nodes_.contains(entry.node_id)) continue;
        if (listed.contains(list, kept, entry.edge_id)) continue;
        list.push_back(entry);
        ++kept;
      }
    }
  }

  for (auto it = result.begin(); it != result.end();) {
    finish_list(it->second, at, query.decay_lambda);
    if (it->second.empty()) {
      result.erase(it++);
    } else {
      ++it;
    }
  }
  return result;
}

Result<NeighborMap> Engine::neighbors_batch(const std::vector<uint64_t>& node_ids, const NeighborQuery& query) const {
  if (manifest_.prune_policies.empty()) return neighbors_batch_unfiltered(node_ids, query);
  QM_ASSIGN_OR_RETURN(NeighborMap result, neighbors_batch_unfiltered(node_ids, query));
  std::vector<uint64_t> far_ids;
  for (const auto& [id, list] : result) {
    for (const NeighborEntry& entry : list) far_ids.push_back(entry.node_id);
  }
  std::sort(far_ids.begin(), far_ids.end());
  far_ids.erase(std::unique(far_ids.begin(), far_ids.end()), far_ids.end());
  QM_ASSIGN_OR_RETURN(absl::flat_hash_set<uint64_t> hidden, policy_hidden_ids(far_ids));
  if (hidden.empty()) return result;
  for (auto it = result.begin(); it != result.end();) {
    std::erase_if(it->second, [&](const NeighborEntry& e) { return hidden.contains(e.node_id); });
    if (it->second.empty()) {
      result.erase(it++);
    } else {
      ++it;
    }
  }
  return result;
}

}  // namespace quillmere
