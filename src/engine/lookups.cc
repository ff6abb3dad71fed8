// Lookups by content: the live nodes of one type whose property equals a
// value, and those whose updated_at lies in a closed time range. The indexes
// narrow by hash or time only and may still name older versions, so every
// candidate is confirmed against its node's current version; nodes a prune
// policy hides are left out.

#include <algorithm>
#include <utility>

#include "engine/engine.h"

namespace quillmere {

namespace {

// Whether the node exists and holds `value` under exactly `name`
// (PropValue equality: a NaN never matches, Int 1 is not UInt 1).
bool holds_value(const std::optional<NodeRecord>& node, std::string_view name, const PropValue& value) {
  if (!node) return false;
  const PropValue* stored = props_find(node->props, name);
  return stored != nullptr && stored->eq(value);
}

}  // namespace

Result<std::vector<uint64_t>> Engine::find_nodes(uint32_t type_id, std::string_view prop_name,
                                                 const PropValue& value) const {
  // A query value the encoder refuses is the caller's error, not a broken
  // invariant: no stored value can equal it anyway.
  QM_ASSIGN_OR_RETURN(const uint64_t value_hash, checked_value_hash(value));
  const uint64_t name_hash = fnv1a64(prop_name);
  const DeletedIds deleted = deleted_node_ids();

  std::vector<uint64_t> out;
  absl::flat_hash_set<uint64_t> seen;
  // The memtable confirms its own candidates.
  for (uint64_t id : memtable_.find_nodes_by_prop(type_id, prop_name, value, value_hash)) {
    if (deleted.contains(id) || !seen.insert(id).second) continue;
    out.push_back(id);
  }
  // A segment candidate is judged once, by its current version: one that
  // fails stays seen, so an older segment cannot bring it back.
  std::vector<uint64_t> candidates;
  for (const auto& segment : segments_) {
    QM_ASSIGN_OR_RETURN(std::string_view array, segment->prop_id_array(type_id, name_hash, value_hash));
    const IdRun run = IdRun::of_bytes(array);
    for (uint64_t i = 0; i < run.size(); ++i) {
      const uint64_t id = run[i];
      if (deleted.contains(id) || !seen.insert(id).second) continue;
      candidates.push_back(id);
    }
  }
  if (!candidates.empty()) {
    QM_ASSIGN_OR_RETURN(auto nodes, get_nodes_unfiltered(candidates));
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (holds_value(nodes[k], prop_name, value)) out.push_back(candidates[k]);
    }
  }
  return without_policy_hidden(std::move(out), current_prune_predicates());
}

Result<IdPage> Engine::find_nodes_paged(uint32_t type_id, std::string_view prop_name, const PropValue& value,
                                        const PageRequest& page) const {
  QM_ASSIGN_OR_RETURN(const uint64_t value_hash, checked_value_hash(value));
  const uint64_t name_hash = fnv1a64(prop_name);
  QM_ASSIGN_OR_RETURN(std::vector<IdRun> runs, segment_id_runs(segments_, [&](const SegmentReader& segment) {
                        return segment.prop_id_array(type_id, name_hash, value_hash);
                      }));
  std::vector<uint64_t> memtable_matches = memtable_.find_nodes_by_prop(type_id, prop_name, value, value_hash);
  // Ids the memtable has confirmed need no load: its version is the current one.
  const absl::flat_hash_set<uint64_t> confirmed(memtable_matches.begin(), memtable_matches.end());
  const std::vector<PrunePredicate> predicates = current_prune_predicates();

  auto keep = [&](std::vector<uint64_t> ids) -> Result<std::vector<uint64_t>> {
    std::vector<uint64_t> to_load;
    for (uint64_t id : ids) {
      if (!confirmed.contains(id)) to_load.push_back(id);
    }
    QM_ASSIGN_OR_RETURN(auto loaded, get_nodes_unfiltered(to_load));
    std::vector<uint64_t> kept;
    kept.reserve(ids.size());
    size_t next_loaded = 0;
    for (uint64_t id : ids) {
      if (confirmed.contains(id) || holds_value(loaded[next_loaded++], prop_name, value)) kept.push_back(id);
    }
    return without_policy_hidden(std::move(kept), predicates);
  };
  return filtered_id_page(std::move(memtable_matches), runs, deleted_node_ids(), page, keep);
}

Result<IdPage> Engine::find_nodes_by_time_range_paged(uint32_t type_id, int64_t from_ms, int64_t to_ms,
                                                      const PageRequest& page) const {
  // Each segment's entries are in time order, so its run is collected and
  // sorted; a short or missing timestamp_index.dat fails even when from > to.
  std::vector<std::vector<uint64_t>> segment_ids;
  segment_ids.reserve(segments_.size());
  for (const auto& segment : segments_) {
    QM_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, segment->find_by_time_range(type_id, from_ms, to_ms));
    segment_ids.push_back(std::move(ids));
  }
  std::vector<IdRun> runs;
  runs.reserve(segment_ids.size());
  for (const auto& ids : segment_ids) runs.push_back(IdRun::of(ids));

  // An index entry of an older version may lie in the range while the node
  // has since moved out of it: only the current updated_at counts.
  const std::vector<PrunePredicate> predicates = current_prune_predicates();
  auto keep = [&](std::vector<uint64_t> ids) -> Result<std::vector<uint64_t>> {
    QM_ASSIGN_OR_RETURN(auto nodes, get_nodes_unfiltered(ids));
    std::vector<uint64_t> kept;
    kept.reserve(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
      const std::optional<NodeRecord>& node = nodes[k];
      if (node && from_ms <= node->updated_at && node->updated_at <= to_ms &&
          !any_predicate_matches(predicates, *node)) {
        kept.push_back(ids[k]);
      }
    }
    return kept;
  };
  return filtered_id_page(memtable_.node_ids_by_time_range(type_id, from_ms, to_ms), runs, deleted_node_ids(),
                          page, keep);
}

}  // namespace quillmere
