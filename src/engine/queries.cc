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
// Room reserved for a single node's list, so that typical degrees never
// reallocate while the sources append.
constexpr size_t kInitialListCapacity = 32;

// The edge ids of a neighbour list under construction, which holds each edge
// once. It mirrors the list's kept prefix, indexed lazily: a 256-bit filter
// answers most misses at once; a hit is confirmed by scanning a short list
// or, for a long one, in a hash set.
class ListedEdges {
 public:
  // Whether `edge_id` is among the first `kept` entries of `list`. `kept`
  // must never shrink between calls on one object, and those entries must
  // not change.
  bool contains(const std::vector<NeighborEntry>& list, size_t kept, uint64_t edge_id) {
    if (kept > indexed_) index(list, kept);
    if (!filter_hit(edge_id)) return false;
    if (kept > kLinearLimit) return ids_.contains(edge_id);
    for (size_t i = 0; i < kept; ++i) {
      if (list[i].edge_id == edge_id) return true;
    }
    return false;
  }

 private:
  static constexpr size_t kLinearLimit = 64;

  static unsigned bucket(uint64_t edge_id) { return static_cast<unsigned>((edge_id * 0x9E3779B97F4A7C15ull) >> 56); }
  bool filter_hit(uint64_t edge_id) const {
    const unsigned b = bucket(edge_id);
    return (filter_[b >> 6] >> (b & 63)) & 1;
  }
  void index(const std::vector<NeighborEntry>& list, size_t kept) {
    if (kept > kLinearLimit && ids_.empty()) {
      ids_.reserve(kept * 2);
      for (size_t i = 0; i < indexed_; ++i) ids_.insert(list[i].edge_id);
    }
    for (; indexed_ < kept; ++indexed_) {
      const uint64_t edge_id = list[indexed_].edge_id;
      const unsigned b = bucket(edge_id);
      filter_[b >> 6] |= uint64_t{1} << (b & 63);
      if (kept > kLinearLimit) ids_.insert(edge_id);
    }
  }

  uint64_t filter_[4] = {0, 0, 0, 0};
  absl::flat_hash_set<uint64_t> ids_;
  size_t indexed_ = 0;
};

// The union of the deletions that segment entries are tested against.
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

  bool drops(const NeighborEntry& e) const {
    if (any_edges && (memtable.is_edge_deleted(e.edge_id) || segment_edges.contains(e.edge_id))) return true;
    if (any_nodes && (memtable.is_node_deleted(e.node_id) || segment_nodes.contains(e.node_id))) return true;
    return false;
  }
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

// Every step in 32-bit floats, nothing widened, so that the weights are
// bit-identical whatever the build.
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
                              const TypeFilter* type_filter, const Deletions& deletions,
                              std::vector<NeighborEntry>& list, ListedEdges& listed) {
  const size_t earlier = list.size();
  if (direction != Direction::Incoming) {
    QM_RETURN_IF_ERROR(
        segment.adjacency_of(segment.adj_out_index(), segment.adj_out_data(), node_id, type_filter, list));
  }
  if (direction != Direction::Outgoing) {
    QM_RETURN_IF_ERROR(
        segment.adjacency_of(segment.adj_in_index(), segment.adj_in_data(), node_id, type_filter, list));
  }
  size_t kept = earlier;
  for (size_t read = earlier; read < list.size(); ++read) {
    const NeighborEntry& entry = list[read];
    if (deletions.drops(entry)) continue;
    // Within one segment only a self-loop read in both directions repeats.
    const bool may_repeat = earlier > 0 || (direction == Direction::Both && entry.node_id == node_id);
    if (may_repeat && listed.contains(list, kept, entry.edge_id)) continue;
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
  for (NeighborEntry& entry : list) {
    entry.weight = decay_weight(entry.weight, age_ms(at, entry.valid_from), *decay_lambda);
  }
  if (list.size() >= 2) sort_by_weight(list);
}

}  // namespace

Result<std::vector<NeighborEntry>> Engine::neighbors_unfiltered(uint64_t node_id, const NeighborQuery& query) const {
  QM_RETURN_IF_ERROR(check_decay(query));
  const int64_t at = query.at_epoch ? *query.at_epoch : now_ms();
  const TypeFilter* type_filter = type_filter_ptr(query);

  std::vector<NeighborEntry> list;
  list.reserve(kInitialListCapacity);
  // The memtable's entries are already cleared of the memtable's deletions
  // and hold each edge once.
  memtable_.append_neighbors(node_id, query.direction, type_filter, list);
  const Deletions deletions(memtable_, segment_deleted_nodes_, segment_deleted_edges_);
  ListedEdges listed;
  for (const auto& segment : segments_) {
    QM_RETURN_IF_ERROR(
        append_segment_entries(*segment, node_id, query.direction, type_filter, deletions, list, listed));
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

  // Made for a start node once a second source lists entries for it.
  absl::flat_hash_map<uint64_t, ListedEdges> listed_by_node;
  const Deletions deletions(memtable_, segment_deleted_nodes_, segment_deleted_edges_);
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
      const size_t earlier = list.size();
      ListedEdges* listed = nullptr;
      for (const NeighborEntry& entry : entries) {
        if (deletions.drops(entry)) continue;
        // Within one segment only a self-loop read in both directions repeats.
        if (earlier > 0 || (query.direction == Direction::Both && entry.node_id == id)) {
          if (listed == nullptr) listed = &listed_by_node[id];
          if (listed->contains(list, list.size(), entry.edge_id)) continue;
        }
        list.push_back(entry);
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
