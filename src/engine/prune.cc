// The prune operation: finds the live nodes that match the caller's criteria
// and deletes them, with their edges valid now, as one logged batch.

#include <cmath>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "coding.h"
#include "engine/engine.h"
#include "engine/prune_policy.h"

namespace quillmere {

namespace {

Status validate_criteria(const PrunePolicy& criteria) {
  if (criteria.max_age_ms && !(*criteria.max_age_ms > 0)) {
    return fail(EngineError::invalid_operation("max_age_ms must be positive"));
  }
  // "Not greater than NaN" holds for every weight: such a limit would delete
  // every node the other criteria let through.
  if (criteria.max_weight && std::isnan(*criteria.max_weight)) {
    return fail(EngineError::invalid_operation("max_weight must not be NaN"));
  }
  return {};
}

// Entry `index` of a segment's id table in nodes.dat: the node id and its
// record's offset.
struct IdTableEntry {
  uint64_t id;
  uint64_t offset;
};

Result<IdTableEntry> id_table_entry(std::string_view nodes, uint64_t index) {
  QM_ASSIGN_OR_RETURN(uint64_t at, checked_offset(COUNT_HEADER_SIZE, ID_TABLE_ENTRY_SIZE, index, "u64"));
  IdTableEntry entry;
  QM_ASSIGN_OR_RETURN(entry.id, read_u64_at(nodes, at));
  // The read above proved at + 8 lies inside the file.
  QM_ASSIGN_OR_RETURN(entry.offset, read_u64_at(nodes, at + 8));
  return entry;
}

}  // namespace

// The live nodes of one type, in the listing's order, judged by their newest
// versions.
Result<std::vector<uint64_t>> Engine::prune_candidates_of_type(uint32_t type_id, const PrunePredicate& match) const {
  QM_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, nodes_by_type_unfiltered(type_id));
  QM_ASSIGN_OR_RETURN(std::vector<std::optional<NodeRecord>> nodes, get_nodes_unfiltered(ids));
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (nodes[i] && match.matches(*nodes[i])) kept.push_back(ids[i]);
  }
  return kept;
}

// Every live node judged once, by its newest version: the memtable's first,
// then each segment's, newest segment first, in id-table order.
Result<std::vector<uint64_t>> Engine::prune_candidates_by_walk(const PrunePredicate& match) const {
  const auto deleted = [this](uint64_t id) {
    return memtable_.is_node_deleted(id) || segment_deleted_nodes_.contains(id);
  };
  std::vector<uint64_t> kept;
  absl::flat_hash_set<uint64_t> met;
  met.reserve(memtable_.nodes().size());
  for (const auto& [id, node] : memtable_.nodes()) {
    if (deleted(id) || !met.insert(id).second) continue;
    if (match.matches(node)) kept.push_back(id);
  }
  for (const auto& segment : segments_) {
    const std::string_view nodes = segment->nodes_data();
    for (uint64_t index = 0; index < segment->node_count(); ++index) {
      QM_ASSIGN_OR_RETURN(IdTableEntry entry, id_table_entry(nodes, index));
      if (deleted(entry.id) || !met.insert(entry.id).second) continue;
      QM_ASSIGN_OR_RETURN(NodeRecord node, decode_node_record(nodes, entry.offset, entry.id));
      if (match.matches(node)) kept.push_back(entry.id);
    }
  }
  return kept;
}

Result<PruneResult> Engine::prune(std::optional<int64_t> max_age_ms, std::optional<float> max_weight,
                                  std::optional<uint32_t> type_id) {
  // The criteria mean what a policy's fields mean, resolved at one time.
  const PrunePolicy criteria{max_age_ms, max_weight, type_id};
  if (!criteria.max_age_ms && !criteria.max_weight) return PruneResult{};
  QM_RETURN_IF_ERROR(validate_criteria(criteria));
  QM_RETURN_IF_ERROR(hard_cap_flush());

  const int64_t now = now_ms();
  const PrunePredicate match = compile_prune_predicate(criteria, now);
  std::vector<uint64_t> kept;
  if (criteria.type_id) {
    QM_ASSIGN_OR_RETURN(kept, prune_candidates_of_type(*criteria.type_id, match));
  } else {
    QM_ASSIGN_OR_RETURN(kept, prune_candidates_by_walk(match));
  }
  if (kept.empty()) return PruneResult{};

  // The edges valid now at either end, read as the database stands before
  // any of the deletions.
  NeighborQuery cascade;
  cascade.direction = Direction::Both;
  cascade.at_epoch = now;
  QM_ASSIGN_OR_RETURN(NeighborMap edges, neighbors_batch_unfiltered(kept, cascade));

  std::vector<WalOp> ops;
  absl::flat_hash_set<uint64_t> queued;
  for (uint64_t id : kept) {
    if (auto it = edges.find(id); it != edges.end()) {
      for (const NeighborEntry& entry : it->second) {
        if (queued.insert(entry.edge_id).second) ops.emplace_back(DeleteEdgeOp{entry.edge_id, now});
      }
    }
    ops.emplace_back(DeleteNodeOp{id, now});
  }
  const PruneResult result{kept.size(), queued.size()};
  QM_RETURN_IF_ERROR(append_and_apply_batch(std::move(ops)));
  QM_RETURN_IF_ERROR(maybe_flush());
  return result;
}

}  // namespace quillmere
