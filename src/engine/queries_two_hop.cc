// Two-hop neighbours: the edges from the start node's neighbours on to nodes
// that are neither the start node nor one of its neighbours. The first hop is
// one one-hop read without decay; the second is one batched read of all
// first-hop nodes, so each segment is read once per direction.

#include <algorithm>

#include "engine/engine.h"
#include "engine/traversal.h"

namespace quillmere {

Result<std::vector<NeighborEntry>> Engine::collect_2hop(uint64_t node_id, const NeighborQuery& query,
                                                        const std::optional<TypeFilter>& target_node_types) const {
  NeighborQuery first_query;
  first_query.direction = query.direction;
  first_query.type_filter = query.type_filter;
  first_query.at_epoch = query.at_epoch;
  QM_ASSIGN_OR_RETURN(std::vector<NeighborEntry> first_hop, neighbors(node_id, first_query));

  absl::flat_hash_set<uint64_t> first_nodes;
  absl::flat_hash_set<uint64_t> used_edges;
  std::vector<uint64_t> first_ids;
  first_nodes.reserve(first_hop.size());
  used_edges.reserve(first_hop.size() * 2);
  first_ids.reserve(first_hop.size());
  for (const NeighborEntry& entry : first_hop) {
    first_nodes.insert(entry.node_id);
    used_edges.insert(entry.edge_id);
    first_ids.push_back(entry.node_id);
  }

  NeighborQuery second_query = query;
  second_query.limit = 0;
  QM_ASSIGN_OR_RETURN(NeighborMap second_hop, neighbors_batch(first_ids, second_query));

  // A first-hop node reached by several edges contributes its list once:
  // later walks find every one of its edges used.
  std::vector<NeighborEntry> collected;
  for (const NeighborEntry& first : first_hop) {
    auto it = second_hop.find(first.node_id);
    if (it == second_hop.end()) continue;
    for (const NeighborEntry& entry : it->second) {
      if (entry.node_id == node_id || first_nodes.contains(entry.node_id)) continue;
      if (!used_edges.insert(entry.edge_id).second) continue;
      collected.push_back(entry);
    }
  }

  if (target_node_types) {
    std::vector<uint64_t> far_ids;
    far_ids.reserve(collected.size());
    for (const NeighborEntry& entry : collected) far_ids.push_back(entry.node_id);
    QM_ASSIGN_OR_RETURN(std::vector<std::optional<NodeRecord>> nodes, get_nodes(far_ids));
    size_t kept = 0;
    for (size_t i = 0; i < collected.size(); ++i) {
      const std::optional<NodeRecord>& node = nodes[i];
      if (!node) continue;
      if (std::find(target_node_types->begin(), target_node_types->end(), node->type_id) ==
          target_node_types->end()) {
        continue;
      }
      collected[kept++] = collected[i];
    }
    collected.resize(kept);
  }
  return collected;
}

Result<std::vector<NeighborEntry>> Engine::neighbors_2hop(uint64_t node_id, const NeighborQuery& query,
                                                          const std::optional<TypeFilter>& target_node_types) const {
  QM_ASSIGN_OR_RETURN(std::vector<NeighborEntry> list, collect_2hop(node_id, query, target_node_types));
  if (decays(query.decay_lambda) && list.size() >= 2) sort_by_weight(list);
  if (query.limit != 0 && list.size() > query.limit) list.resize(static_cast<size_t>(query.limit));
  return list;
}

Result<NeighborPage> Engine::neighbors_2hop_paged(uint64_t node_id, const NeighborQuery& query,
                                                  const std::optional<TypeFilter>& target_node_types,
                                                  const PageRequest& page) const {
  QM_ASSIGN_OR_RETURN(std::vector<NeighborEntry> list, collect_2hop(node_id, query, target_node_types));
  const uint64_t limit = page.effective_limit();
  NeighborPage result;
  if (decays(query.decay_lambda)) {
    if (list.size() >= 2) sort_by_weight(list);
    if (limit != 0 && list.size() > limit) list.resize(static_cast<size_t>(limit));
    result.items = std::move(list);
    return result;
  }
  // The edge ids are distinct: each was admitted once into the used set.
  std::sort(list.begin(), list.end(),
            [](const NeighborEntry& a, const NeighborEntry& b) { return a.edge_id < b.edge_id; });
  auto begin = list.begin();
  if (page.after) {
    begin = std::upper_bound(list.begin(), list.end(), *page.after,
                             [](uint64_t id, const NeighborEntry& e) { return id < e.edge_id; });
  }
  const uint64_t left = static_cast<uint64_t>(list.end() - begin);
  auto end = list.end();
  if (limit != 0 && limit < left) {
    end = begin + static_cast<std::ptrdiff_t>(limit);
    result.next_cursor = (end - 1)->edge_id;
  }
  result.items.assign(begin, end);
  return result;
}

}  // namespace quillmere
