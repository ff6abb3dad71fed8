// Single-record writes, and the pieces the batch writes share with them. Each
// write runs in one frame: flush first when the memtable or the log has
// reached the hard cap, read the clock once, build the logged operation from
// the arguments and what the database holds, log and apply it, then flush
// when the memtable or the log has reached the flush threshold.

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/engine.h"

namespace quillmere {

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

Result<Engine::RecordIdentity> Engine::node_identity(uint32_t type_id, std::string_view key, int64_t now) {
  // The memtable answers first, without copying the node; only then, and
  // only when there are segments, the full lookup.
  if (const NodeRecord* held = memtable_.get_node_by_key(type_id, key)) return RecordIdentity{held->id, held->created_at};
  if (!segments_.empty()) {
    QM_ASSIGN_OR_RETURN(std::optional<NodeRecord> live, get_node_by_key_unfiltered(type_id, key));
    if (live) return RecordIdentity{live->id, live->created_at};
  }
  QM_ASSIGN_OR_RETURN(uint64_t id, take_node_id());
  return RecordIdentity{id, now};
}

Result<Engine::RecordIdentity> Engine::edge_identity(uint64_t from_id, uint64_t to_id, uint32_t type_id,
                                                     int64_t now) {
  if (edge_uniqueness_) {
    QM_ASSIGN_OR_RETURN(std::optional<EdgeRecord> live, get_edge_by_triple(from_id, to_id, type_id));
    if (live) return RecordIdentity{live->id, live->created_at};
  }
  QM_ASSIGN_OR_RETURN(uint64_t id, take_edge_id());
  return RecordIdentity{id, now};
}

NodeRecord Engine::node_record(RecordIdentity identity, NodeInput&& input, int64_t now) {
  NodeRecord node;
  node.id = identity.id;
  node.type_id = input.type_id;
  node.key = std::move(input.key);
  node.props = std::move(input.props);
  node.created_at = identity.created_at;
  node.updated_at = now;
  node.weight = input.weight;
  return node;
}

EdgeRecord Engine::edge_record(RecordIdentity identity, EdgeInput&& input, int64_t now) {
  EdgeRecord edge;
  edge.id = identity.id;
  edge.from_id = input.from_id;
  edge.to_id = input.to_id;
  edge.type_id = input.type_id;
  edge.props = std::move(input.props);
  edge.created_at = identity.created_at;
  edge.updated_at = now;
  edge.weight = input.weight;
  // Defaults come from the edge's creation, not from a stored validity.
  edge.valid_from = input.valid_from.value_or(identity.created_at);
  edge.valid_to = input.valid_to.value_or(VALID_FOREVER);
  return edge;
}

Status Engine::append_node_delete(uint64_t id, int64_t now, std::vector<WalOp>& ops) const {
  // The node's edges valid at this moment go with it; expired and future
  // edges stay and keep naming it.
  NeighborQuery cascade;
  cascade.direction = Direction::Both;
  cascade.at_epoch = now;
  QM_ASSIGN_OR_RETURN(std::vector<NeighborEntry> edges, neighbors_unfiltered(id, cascade));
  // Grown geometrically: a patch appends one cascade after another.
  const size_t needed = ops.size() + edges.size() + 1;
  if (needed > ops.capacity()) ops.reserve(std::max(needed, 2 * ops.capacity()));
  for (const NeighborEntry& entry : edges) ops.emplace_back(DeleteEdgeOp{entry.edge_id, now});
  ops.emplace_back(DeleteNodeOp{id, now});
  return {};
}

Result<uint64_t> Engine::upsert_node(uint32_t type_id, std::string key, Props props, float weight) {
  QM_RETURN_IF_ERROR(hard_cap_flush());
  const int64_t now = now_ms();
  QM_ASSIGN_OR_RETURN(RecordIdentity identity, node_identity(type_id, key, now));
  QM_RETURN_IF_ERROR(
      append_and_apply(UpsertNodeOp{node_record(identity, NodeInput{type_id, std::move(key), std::move(props), weight},
                                                now)}));
  QM_RETURN_IF_ERROR(maybe_flush());
  return identity.id;
}

Result<uint64_t> Engine::upsert_edge(uint64_t from_id, uint64_t to_id, uint32_t type_id, Props props, float weight,
                                     std::optional<int64_t> valid_from, std::optional<int64_t> valid_to) {
  QM_RETURN_IF_ERROR(hard_cap_flush());
  const int64_t now = now_ms();
  QM_ASSIGN_OR_RETURN(RecordIdentity identity, edge_identity(from_id, to_id, type_id, now));
  EdgeInput input{from_id, to_id, type_id, std::move(props), weight, valid_from, valid_to};
  QM_RETURN_IF_ERROR(append_and_apply(UpsertEdgeOp{edge_record(identity, std::move(input), now)}));
  QM_RETURN_IF_ERROR(maybe_flush());
  return identity.id;
}

Status Engine::delete_node(uint64_t id) {
  QM_RETURN_IF_ERROR(hard_cap_flush());
  const int64_t now = now_ms();
  std::vector<WalOp> ops;
  QM_RETURN_IF_ERROR(append_node_delete(id, now, ops));
  QM_RETURN_IF_ERROR(append_and_apply_batch(std::move(ops)));
  return maybe_flush();
}

void Engine::invalidated(EdgeRecord& edge, int64_t valid_to, int64_t now) {
  edge.updated_at = now;
  edge.valid_to = valid_to;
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
  invalidated(*edge, valid_to, now);

  QM_RETURN_IF_ERROR(append_and_apply(UpsertEdgeOp{*edge}));
  QM_RETURN_IF_ERROR(maybe_flush());
  return edge;
}

}  // namespace quillmere
