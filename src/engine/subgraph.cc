// Breadth-first subgraph extraction: one neighbors_batch call per level over
// the level's frontier, then the records of the edges crossed and of the
// nodes newly met.

#include <absl/container/flat_hash_set.h>

#include "engine/engine.h"

namespace quillmere {

namespace {

// Walk state kept across levels.
struct Walk {
  absl::flat_hash_set<uint64_t> seen_nodes;
  absl::flat_hash_set<uint64_t> seen_edges;
  std::vector<uint64_t> frontier;
};

// The ids first met while expanding one level: frontier nodes in order, each
// one's entries in list order, the edge before its far node.
struct LevelIds {
  std::vector<uint64_t> edges;
  std::vector<uint64_t> nodes;
};

LevelIds new_ids_of_level(const NeighborMap& lists, Walk& walk) {
  LevelIds ids;
  for (uint64_t id : walk.frontier) {
    const auto it = lists.find(id);
    if (it == lists.end()) continue;
    for (const NeighborEntry& entry : it->second) {
      if (walk.seen_edges.insert(entry.edge_id).second) ids.edges.push_back(entry.edge_id);
      if (walk.seen_nodes.insert(entry.node_id).second) ids.nodes.push_back(entry.node_id);
    }
  }
  return ids;
}

}  // namespace

Result<Subgraph> Engine::extract_subgraph(uint64_t start_node_id, uint32_t max_depth, Direction direction,
                                          const std::optional<TypeFilter>& edge_type_filter,
                                          std::optional<int64_t> at_epoch) const {
  Subgraph subgraph;
  QM_ASSIGN_OR_RETURN(std::optional<NodeRecord> start, get_node(start_node_id));
  if (!start) return subgraph;
  subgraph.nodes.push_back(std::move(*start));

  NeighborQuery query;
  query.direction = direction;
  query.type_filter = edge_type_filter;
  // One time for every level, so that the walk sees one graph.
  query.at_epoch = at_epoch ? *at_epoch : now_ms();

  Walk walk;
  walk.seen_nodes.insert(start_node_id);
  walk.frontier.push_back(start_node_id);
  for (uint32_t depth = 0; depth < max_depth && !walk.frontier.empty(); ++depth) {
    QM_ASSIGN_OR_RETURN(NeighborMap lists, neighbors_batch(walk.frontier, query));
    const LevelIds ids = new_ids_of_level(lists, walk);
    QM_ASSIGN_OR_RETURN(std::vector<std::optional<EdgeRecord>> edges, get_edges(ids.edges));
    for (std::optional<EdgeRecord>& edge : edges) {
      if (edge) subgraph.edges.push_back(std::move(*edge));
    }
    // A node without a visible record stays seen but is neither listed nor walked.
    QM_ASSIGN_OR_RETURN(std::vector<std::optional<NodeRecord>> nodes, get_nodes(ids.nodes));
    walk.frontier.clear();
    for (std::optional<NodeRecord>& node : nodes) {
      if (!node) continue;
      walk.frontier.push_back(node->id);
      subgraph.nodes.push_back(std::move(*node));
    }
  }
  return subgraph;
}

}  // namespace quillmere
