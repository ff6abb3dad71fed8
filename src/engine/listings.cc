// Type listings: the live ids of one type id, whole (the memtable's in
// arbitrary order, then each segment's new ids ascending, segment by segment)
// or one ascending page at a time. An id that the memtable or any segment
// records as deleted is never listed, even where an older segment still lists
// it under the type.

#include <algorithm>
#include <utility>

#include "engine/engine.h"

namespace quillmere {

namespace {

// The ids of a memtable type set, only those above `after` when it is given.
std::vector<uint64_t> memtable_ids_after(const Memtable::IdSet* ids, std::optional<uint64_t> after) {
  std::vector<uint64_t> out;
  if (ids == nullptr) return out;
  out.reserve(ids->size());
  for (uint64_t id : *ids) {
    if (!after || id > *after) out.push_back(id);
  }
  return out;
}

// The unpaged listing: the memtable's ids in set order, then each segment
// run's ids not listed before, all without deleted ids.
std::vector<uint64_t> list_once(const Memtable::IdSet* memtable, std::span<const IdRun> runs,
                                const DeletedIds& deleted) {
  uint64_t total = memtable == nullptr ? 0 : memtable->size();
  for (const IdRun& run : runs) total += run.size();
  std::vector<uint64_t> out;
  out.reserve(total);
  // An id repeats only across sources (a set, ascending runs), so the oldest
  // source need not record what it lists.
  absl::flat_hash_set<uint64_t> seen;
  if (!runs.empty()) seen.reserve(total - runs.back().size());
  if (memtable != nullptr) {
    for (uint64_t id : *memtable) {
      if (deleted.contains(id)) continue;
      if (!runs.empty()) seen.insert(id);
      out.push_back(id);
    }
  }
  for (size_t r = 0; r < runs.size(); ++r) {
    const bool record = r + 1 < runs.size();
    const IdRun& run = runs[r];
    for (uint64_t i = 0; i < run.size(); ++i) {
      const uint64_t id = run[i];
      if (deleted.contains(id)) continue;
      if (record ? !seen.insert(id).second : seen.contains(id)) continue;
      out.push_back(id);
    }
  }
  return out;
}

// Each segment's id array of the type, newest first, read in place.
Result<std::vector<IdRun>> node_type_runs(const Engine& engine, uint32_t type_id) {
  return segment_id_runs(engine.segments(),
                         [type_id](const SegmentReader& s) { return s.node_type_id_array(type_id); });
}

Result<std::vector<IdRun>> edge_type_runs(const Engine& engine, uint32_t type_id) {
  return segment_id_runs(engine.segments(),
                         [type_id](const SegmentReader& s) { return s.edge_type_id_array(type_id); });
}

}  // namespace

std::vector<PrunePredicate> Engine::current_prune_predicates() const {
  if (manifest_.prune_policies.empty()) return {};
  return compile_prune_predicates(manifest_.prune_policies, now_ms());
}

Result<std::vector<uint64_t>> Engine::without_policy_hidden(std::vector<uint64_t> ids,
                                                            const std::vector<PrunePredicate>& predicates) const {
  if (predicates.empty() || ids.empty()) return ids;
  QM_ASSIGN_OR_RETURN(auto nodes, get_nodes_unfiltered(ids));
  std::vector<uint64_t> kept;
  kept.reserve(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    if (!nodes[k] || !any_predicate_matches(predicates, *nodes[k])) kept.push_back(ids[k]);
  }
  return kept;
}

Result<std::vector<uint64_t>> Engine::nodes_by_type_unfiltered(uint32_t type_id) const {
  QM_ASSIGN_OR_RETURN(std::vector<IdRun> runs, node_type_runs(*this, type_id));
  return list_once(memtable_.node_id_set_by_type(type_id), runs, deleted_node_ids());
}

Result<std::vector<uint64_t>> Engine::nodes_by_type(uint32_t type_id) const {
  QM_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, nodes_by_type_unfiltered(type_id));
  return without_policy_hidden(std::move(ids), current_prune_predicates());
}

Result<std::vector<uint64_t>> Engine::edges_by_type(uint32_t type_id) const {
  QM_ASSIGN_OR_RETURN(std::vector<IdRun> runs, edge_type_runs(*this, type_id));
  return list_once(memtable_.edge_id_set_by_type(type_id), runs, deleted_edge_ids());
}

Result<IdPage> Engine::nodes_by_type_paged(uint32_t type_id, const PageRequest& page) const {
  QM_ASSIGN_OR_RETURN(std::vector<IdRun> runs, node_type_runs(*this, type_id));
  std::vector<uint64_t> memtable_ids = memtable_ids_after(memtable_.node_id_set_by_type(type_id), page.after);
  if (manifest_.prune_policies.empty()) {
    return merge_sorted_id_runs(std::move(memtable_ids), runs, deleted_node_ids(), page);
  }
  // Hidden nodes are dropped before the cut, so the page stays full.
  const std::vector<PrunePredicate> predicates = current_prune_predicates();
  return filtered_id_page(std::move(memtable_ids), runs, deleted_node_ids(), page, [&](std::vector<uint64_t> ids) {
    return without_policy_hidden(std::move(ids), predicates);
  });
}

Result<IdPage> Engine::edges_by_type_paged(uint32_t type_id, const PageRequest& page) const {
  QM_ASSIGN_OR_RETURN(std::vector<IdRun> runs, edge_type_runs(*this, type_id));
  return merge_sorted_id_runs(memtable_ids_after(memtable_.edge_id_set_by_type(type_id), page.after), runs,
                              deleted_edge_ids(), page);
}

}  // namespace quillmere
