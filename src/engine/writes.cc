// Single-record writes. Each runs in one frame: flush first when the
// memtable has reached its hard cap, read the clock once, build the logged
// operation from the arguments and what the database holds, log and apply
// it, then flush when the memtable has reached its threshold.

#include <limits>
#include <utility>

#include "engine/engine.h"

namespace quillmere {

Status Engine::hard_cap_flush() {
  if (memtable_hard_cap_bytes_ == 0 || memtable_.estimated_bytes() < memtable_hard_cap_bytes_) return {};
  QM_RETURN_IF_ERROR(flush());
  return {};
}

// The largest id is never handed out: the counter could not move past it.
Result<uint64_t> Engine::take_node_id() {
  if (next_node_id_ == std::numeric_limits<uint64_t>::max()) {
    return fail(EngineError::invalid_operation("node id space exhausted"));
  }
  return next_node_id_++;
}

Result<uint64_t> Engine::take_edge_id() {
  if (next_edge_id_ == std::numeric_limits<uint64_t>::max()) {
    return fail(EngineError::invalid_operation("edge id space exhausted"));
  }
  return next_edge_id_++;
}

Result<uint64_t> Engine::upsert_node(uint32_t type_id, std::string key, Props props, float weight) {
  QM_RETURN_IF_ERROR(hard_cap_flush());
  const int64_t now = now_ms();

  NodeRecord node;
  // The memtable answers first, without copying the node; only then, and
  // only when there are segments, the full lookup.
  if (const NodeRecord* held = memtable_.get_node_by_key(type_id, key)) {
    node.id = held->id;
    node.created_at = held->created_at;
  } else if (segments_.empty()) {
    QM_ASSIGN_OR_RETURN(node.id, take_node_id());
    node.created_at = now;
  } else {
    QM_ASSIGN_OR_RETURN(std::optional<NodeRecord> live, get_node_by_key_unfiltered(type_id, key));
    if (live) {
      node.id = live->id;
      node.created_at = live->created_at;
    } else {
      QM_ASSIGN_OR_RETURN(node.id, take_node_id());
      node.created_at = now;
    }
  }
  node.type_id = type_id;
  node.key = std::move(key);
  node.props = std::move(props);
  node.updated_at = now;
  node.weight = weight;
  const uint64_t id = node.id;

  QM_RETURN_IF_ERROR(append_and_apply(UpsertNodeOp{std::move(node)}));
  QM_RETURN_IF_ERROR(maybe_flush());
  return id;
}

Result<uint64_t> Engine::upsert_edge(uint64_t from_id, uint64_t to_id, uint32_t type_id, Props props, float weight,
                                     std::optional<int64_t> valid_from, std::optional<int64_t> valid_to) {
  QM_RETURN_IF_ERROR(hard_cap_flush());
  const int64_t now = now_ms();

  EdgeRecord edge;
  std::optional<EdgeRecord> live;
  if (edge_uniqueness_) {
    QM_ASSIGN_OR_RETURN(live, get_edge_by_triple(from_id, to_id, type_id));
  }
  if (live) {
    edge.id = live->id;
    edge.created_at = live->created_at;
  } else {
    QM_ASSIGN_OR_RETURN(edge.id, take_edge_id());
    edge.created_at = now;
  }
  edge.from_id = from_id;
  edge.to_id = to_id;
  edge.type_id = type_id;
  edge.props = std::move(props);
  edge.updated_at = now;
  edge.weight = weight;
  // Defaults come from the edge's creation, not from a stored validity.
  edge.valid_from = valid_from.value_or(edge.created_at);
  edge.valid_to = valid_to.value_or(VALID_FOREVER);
  const uint64_t id = edge.id;

  QM_RETURN_IF_ERROR(append_and_apply(UpsertEdgeOp{std::move(edge)}));
  QM_RETURN_IF_ERROR(maybe_flush());
  return id;
}

Status Engine::delete_node(uint64_t id) {
  QM_RETURN_IF_ERROR(hard_cap_flush());
  const int64_t now = now_ms();

  // The node's edges valid at this moment go with it; expired and future
  // edges stay and keep naming it.
  NeighborQuery cascade;
  cascade.direction = Direction::Both;
  cascade.at_epoch = now;
  QM_ASSIGN_OR_RETURN(std::vector<NeighborEntry> edges, neighbors_unfiltered(id, cascade));
  std::vector<WalOp> ops;
  ops.reserve(edges.size() + 1);
  for (const NeighborEntry& entry : edges) ops.emplace_back(DeleteEdgeOp{entry.edge_id, now});
  ops.emplace_back(DeleteNodeOp{id, now});

  QM_RETURN_IF_ERROR(append_and_apply_batch(std::move(ops)));
  return maybe_flush();
}

Status Engine::delete_edge(uint64_t id) {
  QM_RETURN_IF_ERROR(hard_cap_flush());
  const int64_t now = now_ms();
  QM_RETURN_IF_ERROR(append_and_apply(DeleteEdgeOp{id, now}));
  return maybe_flush();
}

Result<std::optional<EdgeRecord>> Engine::invalidate_edge(uint64_t id, int64_t valid_to) {
  QM_RETURN_IF_ERROR(hard_cap_flush());
  const int64_t now = now_ms();

  QM_ASSIGN_OR_RETURN(std::optional<EdgeRecord> edge, get_edge(id));
  if (!edge) return std::nullopt;
  edge->updated_at = now;
  edge->valid_to = valid_to;

  QM_RETURN_IF_ERROR(append_and_apply(UpsertEdgeOp{*edge}));
  QM_RETURN_IF_ERROR(maybe_flush());
  return edge;
}

}  // namespace quillmere
