// Batch upserts and graph patches. Each builds one list of logged operations
// in the frame of the single-record writes (hard-cap flush, one clock
// reading, build, log and apply, threshold flush) and logs and applies the
// whole list as one unit. Every lookup that decides an identity, an
// invalidation or a cascade sees the database as it stood before the call:
// nothing of the list is applied until the list is complete. Within a batch,
// identity tables make a repeated node key (or, with edge_uniqueness, a
// repeated edge triple) take the id its first entry got.

#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>

#include "engine/engine.h"

namespace quillmere {

Status Engine::append_node_entries(std::vector<NodeInput>&& nodes, int64_t now, std::vector<WalOp>& ops,
                                   std::vector<uint64_t>& ids) {
  // The table's keys view the keys inside `ops`, which must not move while
  // the table lives: room for every entry is made first.
  ops.reserve(ops.size() + nodes.size());
  ids.reserve(ids.size() + nodes.size());
  // Keys hash as absl::string_view: std::string_view would fall back to the
  // slower std::hash in this abseil build.
  using NodeKey = std::pair<uint32_t, absl::string_view>;
  absl::flat_hash_map<NodeKey, RecordIdentity> met;
  met.reserve(nodes.size());
  for (NodeInput& input : nodes) {
    RecordIdentity identity;
    if (auto it = met.find(NodeKey(input.type_id, input.key)); it != met.end()) {
      identity = it->second;
    } else {
      QM_ASSIGN_OR_RETURN(identity, node_identity(input.type_id, input.key, now));
    }
    const NodeRecord& node =
        std::get<UpsertNodeOp>(ops.emplace_back(UpsertNodeOp{node_record(identity, std::move(input), now)})).node;
    met.try_emplace(NodeKey(node.type_id, node.key), identity);
    ids.push_back(identity.id);
  }
  return {};
}

Status Engine::append_edge_entries(std::vector<EdgeInput>&& edges, int64_t now, std::vector<WalOp>& ops,
                                   std::vector<uint64_t>& ids) {
  ops.reserve(ops.size() + edges.size());
  ids.reserve(ids.size() + edges.size());
  // Without edge_uniqueness every entry is a new edge and no table is kept.
  absl::flat_hash_map<std::tuple<uint64_t, uint64_t, uint32_t>, RecordIdentity> met;
  if (edge_uniqueness_) met.reserve(edges.size());
  for (EdgeInput& input : edges) {
    RecordIdentity identity;
    const std::tuple<uint64_t, uint64_t, uint32_t> triple(input.from_id, input.to_id, input.type_id);
    auto it = edge_uniqueness_ ? met.find(triple) : met.end();
    if (it != met.end()) {
      identity = it->second;
    } else {
      QM_ASSIGN_OR_RETURN(identity, edge_identity(input.from_id, input.to_id, input.type_id, now));
      if (edge_uniqueness_) met.emplace(triple, identity);
    }
    ops.emplace_back(UpsertEdgeOp{edge_record(identity, std::move(input), now)});
    ids.push_back(identity.id);
  }
  return {};
}

Status Engine::append_invalidations(const std::vector<std::pair<uint64_t, int64_t>>& invalidations, int64_t now,
                                    std::vector<WalOp>& ops) const {
  if (invalidations.empty()) return {};
  std::vector<uint64_t> edge_ids;
  edge_ids.reserve(invalidations.size());
  for (const auto& [id, valid_to] : invalidations) edge_ids.push_back(id);
  QM_ASSIGN_OR_RETURN(std::vector<std::optional<EdgeRecord>> stored, get_edges(edge_ids));
  for (size_t i = 0; i < invalidations.size(); ++i) {
    // An edge that is not live (never written, deleted, or only created by
    // this very patch) is skipped.
    if (!stored[i]) continue;
    invalidated(*stored[i], invalidations[i].second, now);
    ops.emplace_back(UpsertEdgeOp{std::move(*stored[i])});
  }
  return {};
}

Result<std::vector<uint64_t>> Engine::batch_upsert_nodes(std::vector<NodeInput> nodes) {
  QM_RETURN_IF_ERROR(hard_cap_flush());
  const int64_t now = now_ms();
  std::vector<WalOp> ops;
  std::vector<uint64_t> ids;
  QM_RETURN_IF_ERROR(append_node_entries(std::move(nodes), now, ops, ids));
  QM_RETURN_IF_ERROR(append_and_apply_batch(std::move(ops)));
  QM_RETURN_IF_ERROR(maybe_flush());
  return ids;
}

Result<std::vector<uint64_t>> Engine::batch_upsert_edges(std::vector<EdgeInput> edges) {
  QM_RETURN_IF_ERROR(hard_cap_flush());
  const int64_t now = now_ms();
  std::vector<WalOp> ops;
  std::vector<uint64_t> ids;
  QM_RETURN_IF_ERROR(append_edge_entries(std::move(edges), now, ops, ids));
  QM_RETURN_IF_ERROR(append_and_apply_batch(std::move(ops)));
  QM_RETURN_IF_ERROR(maybe_flush());
  return ids;
}

Result<PatchResult> Engine::graph_patch(GraphPatch patch) {
  QM_RETURN_IF_ERROR(hard_cap_flush());
  const int64_t now = now_ms();
  std::vector<WalOp> ops;
  ops.reserve(patch.upsert_nodes.size() + patch.upsert_edges.size() + patch.invalidate_edges.size() +
              patch.delete_edge_ids.size() + patch.delete_node_ids.size());
  PatchResult result;
  QM_RETURN_IF_ERROR(append_node_entries(std::move(patch.upsert_nodes), now, ops, result.node_ids));
  QM_RETURN_IF_ERROR(append_edge_entries(std::move(patch.upsert_edges), now, ops, result.edge_ids));
  QM_RETURN_IF_ERROR(append_invalidations(patch.invalidate_edges, now, ops));
  for (uint64_t id : patch.delete_edge_ids) ops.emplace_back(DeleteEdgeOp{id, now});
  for (uint64_t id : patch.delete_node_ids) QM_RETURN_IF_ERROR(append_node_delete(id, now, ops));
  QM_RETURN_IF_ERROR(append_and_apply_batch(std::move(ops)));
  QM_RETURN_IF_ERROR(maybe_flush());
  return result;
}

}  // namespace quillmere
