// Point reads: one record by id, key or triple, and batches of ids. The
// memtable answers first, then the segments newest first; the first version
// or deletion found for an id decides.

#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "engine/prune_policy.h"
#include "segment_format.h"

namespace quillmere {

namespace {

// What the batched read needs to know about one kind of record.
struct NodeKind {
  using Record = NodeRecord;
  static const Record* memtable_get(const Memtable& m, uint64_t id) { return m.get_node(id); }
  static bool memtable_deleted(const Memtable& m, uint64_t id) { return m.is_node_deleted(id); }
  static const IdSet& segment_deleted(const SegmentReader& s) { return s.deleted_nodes(); }
  static Result<std::vector<std::optional<uint64_t>>> offsets(const SegmentReader& s, std::span<const uint64_t> ids) {
    return s.node_offsets(ids);
  }
  static Result<Record> decode(const SegmentReader& s, uint64_t offset, uint64_t id) {
    return decode_node_record(s.nodes_data(), offset, id);
  }
};

struct EdgeKind {
  using Record = EdgeRecord;
  static const Record* memtable_get(const Memtable& m, uint64_t id) { return m.get_edge(id); }
  static bool memtable_deleted(const Memtable& m, uint64_t id) { return m.is_edge_deleted(id); }
  static const IdSet& segment_deleted(const SegmentReader& s) { return s.deleted_edges(); }
  static Result<std::vector<std::optional<uint64_t>>> offsets(const SegmentReader& s, std::span<const uint64_t> ids) {
    return s.edge_offsets(ids);
  }
  static Result<Record> decode(const SegmentReader& s, uint64_t offset, uint64_t id) {
    return decode_edge_record(s.edges_data(), offset, id);
  }
};

struct Pending {
  uint64_t id;
  size_t position;
};

// Batched read by id: a memtable pass, then the unsettled ids sorted once and
// settled segment by segment, each segment's id table read by one merge walk
// or one binary search per distinct id (the reader chooses). An id settled by
// a newer segment, found or deleted, is never looked up in an older one.
template <class Kind>
Result<std::vector<std::optional<typename Kind::Record>>> get_batch(
    const Memtable& memtable, const std::vector<std::shared_ptr<const SegmentReader>>& segments,
    const std::vector<uint64_t>& ids) {
  std::vector<std::optional<typename Kind::Record>> out(ids.size());
  if (ids.empty()) return out;

  std::vector<Pending> pending;
  for (size_t k = 0; k < ids.size(); ++k) {
    if (Kind::memtable_deleted(memtable, ids[k])) continue;
    if (const auto* record = Kind::memtable_get(memtable, ids[k])) {
      out[k] = *record;
    } else {
      pending.push_back({ids[k], k});
    }
  }
  if (pending.empty()) return out;
  std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.id < b.id; });

  std::vector<uint64_t> sorted_ids;
  sorted_ids.reserve(pending.size());
  for (const auto& segment : segments) {
    if (pending.empty()) break;
    const IdSet& deleted = Kind::segment_deleted(*segment);
    if (!deleted.empty()) {
      std::erase_if(pending, [&](const Pending& p) { return deleted.contains(p.id); });
      if (pending.empty()) break;
    }
    sorted_ids.clear();
    for (const Pending& p : pending) sorted_ids.push_back(p.id);
    QM_ASSIGN_OR_RETURN(auto offsets, Kind::offsets(*segment, sorted_ids));
    for (size_t k = 0; k < pending.size(); ++k) {
      if (!offsets[k]) continue;
      if (k > 0 && pending[k - 1].id == pending[k].id && out[pending[k - 1].position]) {
        out[pending[k].position] = out[pending[k - 1].position];
        continue;
      }
      QM_ASSIGN_OR_RETURN(out[pending[k].position], Kind::decode(*segment, *offsets[k], pending[k].id));
    }
    std::erase_if(pending, [&](const Pending& p) { return out[p.position].has_value(); });
  }
  return out;
}

bool has_triple(const EdgeRecord& edge, uint64_t from_id, uint64_t to_id, uint32_t type_id) {
  return edge.from_id == from_id && edge.to_id == to_id && edge.type_id == type_id;
}

}  // namespace

Result<std::optional<NodeRecord>> Engine::get_node_unfiltered(uint64_t id) const {
  if (const NodeRecord* node = memtable_.get_node(id)) return *node;
  if (memtable_.is_node_deleted(id)) return std::nullopt;
  for (const auto& segment : segments_) {
    if (segment->is_node_deleted(id)) return std::nullopt;
    QM_ASSIGN_OR_RETURN(std::optional<NodeRecord> node, segment->get_node(id));
    if (node) return node;
  }
  return std::nullopt;
}

Result<std::optional<NodeRecord>> Engine::get_node(uint64_t id) const {
  QM_ASSIGN_OR_RETURN(std::optional<NodeRecord> node, get_node_unfiltered(id));
  if (node && is_policy_hidden(*node)) return std::nullopt;
  return node;
}

Result<std::optional<EdgeRecord>> Engine::get_edge(uint64_t id) const {
  if (const EdgeRecord* edge = memtable_.get_edge(id)) return *edge;
  if (memtable_.is_edge_deleted(id)) return std::nullopt;
  for (const auto& segment : segments_) {
    if (segment->is_edge_deleted(id)) return std::nullopt;
    QM_ASSIGN_OR_RETURN(std::optional<EdgeRecord> edge, segment->get_edge(id));
    if (edge) return edge;
  }
  return std::nullopt;
}

Result<std::vector<std::optional<NodeRecord>>> Engine::get_nodes_unfiltered(const std::vector<uint64_t>& ids) const {
  return get_batch<NodeKind>(memtable_, segments_, ids);
}

Result<std::vector<std::optional<NodeRecord>>> Engine::get_nodes(const std::vector<uint64_t>& ids) const {
  QM_ASSIGN_OR_RETURN(auto nodes, get_nodes_unfiltered(ids));
  if (manifest_.prune_policies.empty()) return nodes;
  const std::vector<PrunePredicate> predicates = compile_prune_predicates(manifest_.prune_policies, now_ms());
  for (auto& node : nodes) {
    if (node && any_predicate_matches(predicates, *node)) node.reset();
  }
  return nodes;
}

Result<std::vector<std::optional<EdgeRecord>>> Engine::get_edges(const std::vector<uint64_t>& ids) const {
  return get_batch<EdgeKind>(memtable_, segments_, ids);
}

Result<std::optional<NodeRecord>> Engine::get_node_by_key_unfiltered(uint32_t type_id, std::string_view key) const {
  if (const NodeRecord* node = memtable_.get_node_by_key(type_id, key)) return *node;
  for (size_t i = 0; i < segments_.size(); ++i) {
    QM_ASSIGN_OR_RETURN(std::optional<uint64_t> id, segments_[i]->find_node_by_key(type_id, key));
    if (!id) continue;
    QM_ASSIGN_OR_RETURN(std::optional<NodeRecord> node, segments_[i]->get_node(*id));
    if (!node) continue;
    if (memtable_.is_node_deleted(*id)) return std::nullopt;
    for (size_t newer = 0; newer < i; ++newer) {
      if (segments_[newer]->is_node_deleted(*id)) return std::nullopt;
    }
    return node;
  }
  return std::nullopt;
}

Result<std::optional<NodeRecord>> Engine::get_node_by_key(uint32_t type_id, std::string_view key) const {
  QM_ASSIGN_OR_RETURN(std::optional<NodeRecord> node, get_node_by_key_unfiltered(type_id, key));
  if (node && is_policy_hidden(*node)) return std::nullopt;
  return node;
}

// Several edges may share a triple (without edge_uniqueness, or written
// before it was turned on), and any of them may have been deleted since. The
// memtable's entry names the last one upserted there; while that one is
// live it answers, as it always has. Otherwise the live edge with the highest
// id answers, wherever it is: the memtable's own edges with the triple (all
// current versions) and every id a segment's triple index lists under it,
// each judged by its current version. A segment whose highest edge id is not
// above the best edge found so far cannot hold a better one and is skipped,
// so a hit in the newest segment usually spares the older ones their search;
// a miss costs one search per segment.
Result<std::optional<EdgeRecord>> Engine::get_edge_by_triple(uint64_t from_id, uint64_t to_id,
                                                             uint32_t type_id) const {
  if (const EdgeRecord* edge = memtable_.get_edge_by_triple(from_id, to_id, type_id)) return *edge;
  std::optional<EdgeRecord> best;
  std::vector<uint64_t> ids;
  memtable_.append_unnamed_edge_ids(from_id, to_id, type_id, ids);
  for (uint64_t id : ids) {
    const EdgeRecord* edge = memtable_.get_edge(id);
    if (edge != nullptr && has_triple(*edge, from_id, to_id, type_id) && (!best || id > best->id)) best = *edge;
  }
  for (const auto& segment : segments_) {
    if (best) {
      const std::optional<uint64_t> highest = segment->highest_edge_id();
      if (highest && *highest <= best->id) continue;
    }
    ids.clear();
    QM_RETURN_IF_ERROR(segment->append_edge_ids_by_triple(from_id, to_id, type_id, ids));
    // Sorted here rather than trusted: a segment's entries with one triple
    // may be in any order. The first live one from the end is its best.
    std::sort(ids.begin(), ids.end());
    for (auto id = ids.rbegin(); id != ids.rend() && (!best || *id > best->id); ++id) {
      QM_ASSIGN_OR_RETURN(std::optional<EdgeRecord> edge, get_edge(*id));
      if (edge && has_triple(*edge, from_id, to_id, type_id)) {
        best = std::move(edge);
        break;
      }
    }
  }
  return best;
}

Result<absl::flat_hash_set<uint64_t>> Engine::policy_hidden_ids(const std::vector<uint64_t>& ids) const {
  absl::flat_hash_set<uint64_t> hidden;
  if (manifest_.prune_policies.empty() || ids.empty()) return hidden;
  const std::vector<PrunePredicate> predicates = compile_prune_predicates(manifest_.prune_policies, now_ms());
  QM_ASSIGN_OR_RETURN(auto nodes, get_nodes_unfiltered(ids));
  for (size_t k = 0; k < ids.size(); ++k) {
    if (nodes[k] && any_predicate_matches(predicates, *nodes[k])) hidden.insert(ids[k]);
  }
  return hidden;
}

}  // namespace quillmere
