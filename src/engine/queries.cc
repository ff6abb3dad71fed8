// One-hop neighbours of one node or of a set of nodes: the memtable's entries,
// then each segment's, newest first; the first source that lists an edge
// supplies its version (for a start node recorded as deleted, a segment's
// entry is replaced by its edge's newest version: the deletion dropped the
// node's memtable adjacency, where that version would have been listed);
// then validity at the traversal time, decay by age, the order by decayed
// weight and the limit.

#include <algorithm>

#include "engine/engine.h"
#include "engine/traversal.h"

namespace quillmere {

namespace {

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

// Validity at `at`, decay and the order by decayed weight.
void finish_list(std::vector<NeighborEntry>& list, int64_t at, const std::optional<float>& decay_lambda) {
  std::erase_if(list, [at](const NeighborEntry& e) { return !valid_at(e, at); });
  if (!decays(decay_lambda)) return;
  decay_all(list, at, *decay_lambda);
  if (list.size() >= 2) sort_by_weight(list);
}

}  // namespace

Result<std::vector<NeighborEntry>> Engine::neighbors_unfiltered(uint64_t node_id, const NeighborQuery& query) const {
  QM_RETURN_IF_ERROR(check_decay(query.decay_lambda));
  const int64_t at = query.at_epoch ? *query.at_epoch : now_ms();
  const TypeFilter* type_filter = type_filter_ptr(query);

  std::vector<NeighborEntry> list;
  list.reserve(kInitialListCapacity);
  // The memtable's entries are already cleared of the memtable's deletions
  // and hold each edge once.
  memtable_.append_neighbors(node_id, query.direction, type_filter, list);
  const size_t from_memtable = list.size();
  const Deletions deletions(memtable_, segment_deleted_nodes_, segment_deleted_edges_);
  ListedEdges listed;
  for (const auto& segment : segments_) {
    QM_RETURN_IF_ERROR(
        append_segment_entries(*segment, node_id, query.direction, type_filter, deletions, list, listed));
  }
  if (deletions.node_deleted(node_id)) QM_RETURN_IF_ERROR(settle_newest_versions(node_id, list, from_memtable));
  finish_list(list, at, query.decay_lambda);
  if (query.limit != 0 && list.size() > query.limit) list.resize(query.limit);
  return list;
}

Result<std::vector<NeighborEntry>> Engine::neighbors(uint64_t node_id, const NeighborQuery& query) const {
  if (manifest_.prune_policies.empty()) return neighbors_unfiltered(node_id, query);
  NeighborQuery unlimited = query;
  unlimited.limit = 0;
  QM_ASSIGN_OR_RETURN(std::vector<NeighborEntry> list, neighbors_unfiltered(node_id, unlimited));
  QM_RETURN_IF_ERROR(drop_policy_hidden(list));
  if (query.limit != 0 && list.size() > query.limit) list.resize(query.limit);
  return list;
}

Result<NeighborMap> Engine::neighbors_batch_unfiltered(const std::vector<uint64_t>& node_ids,
                                                       const NeighborQuery& query) const {
  NeighborMap result;
  if (node_ids.empty()) return result;
  QM_RETURN_IF_ERROR(check_decay(query.decay_lambda));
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

  // A deleted start node's memtable entries are gone, so its segment entries
  // are checked against their edges' newest versions (its memtable entries,
  // if it was written again, are their own newest versions).
  if (deletions.any_nodes) {
    for (auto& [id, list] : result) {
      if (deletions.node_deleted(id)) QM_RETURN_IF_ERROR(settle_newest_versions(id, list, 0));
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

Status Engine::drop_policy_hidden(std::vector<NeighborEntry>& list) const {
  if (manifest_.prune_policies.empty() || list.empty()) return {};
  std::vector<uint64_t> far_ids;
  far_ids.reserve(list.size());
  for (const NeighborEntry& entry : list) far_ids.push_back(entry.node_id);
  std::sort(far_ids.begin(), far_ids.end());
  far_ids.erase(std::unique(far_ids.begin(), far_ids.end()), far_ids.end());
  QM_ASSIGN_OR_RETURN(absl::flat_hash_set<uint64_t> hidden, policy_hidden_ids(far_ids));
  if (!hidden.empty()) {
    std::erase_if(list, [&](const NeighborEntry& e) { return hidden.contains(e.node_id); });
  }
  return {};
}

Status Engine::settle_newest_versions(uint64_t start, std::vector<NeighborEntry>& list, size_t first) const {
  if (first >= list.size()) return {};
  std::vector<uint64_t> edge_ids;
  edge_ids.reserve(list.size() - first);
  for (size_t i = first; i < list.size(); ++i) edge_ids.push_back(list[i].edge_id);
  QM_ASSIGN_OR_RETURN(std::vector<std::optional<EdgeRecord>> newest, get_edges(edge_ids));
  size_t kept = first;
  for (size_t i = first; i < list.size(); ++i) {
    const std::optional<EdgeRecord>& edge = newest[i - first];
    NeighborEntry entry = list[i];
    if (!edge || edge->type_id != entry.edge_type_id) continue;
    const bool incident = (edge->from_id == start && edge->to_id == entry.node_id) ||
                          (edge->to_id == start && edge->from_id == entry.node_id);
    if (!incident) continue;
    entry.weight = edge->weight;
    entry.valid_from = edge->valid_from;
    entry.valid_to = edge->valid_to;
    list[kept++] = entry;
  }
  list.resize(kept);
  return {};
}

}  // namespace quillmere
