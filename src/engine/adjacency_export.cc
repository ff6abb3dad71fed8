// Adjacency export: the visible nodes of the node types present, listed by
// type, and the outgoing edges valid now that run between them.

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "coding.h"
#include "engine/engine.h"

namespace quillmere {

namespace {

// Bytes of one node_type_index.dat entry: the type id leads it.
constexpr uint64_t kNodeTypeEntrySize = 16;
constexpr uint64_t kNodeTypeCountSize = 8;

// Adds the type ids a segment's node type index lists. The count at its head
// is not trusted: the walk stops with the read error of the first entry past
// the end of the file.
Status add_segment_node_types(std::string_view index, absl::flat_hash_set<uint32_t>& types) {
  if (index.size() < kNodeTypeCountSize) return {};
  QM_ASSIGN_OR_RETURN(uint64_t count, read_u64_at(index, 0));
  // Each read proves its offset lies inside the file, so the next offset
  // cannot overflow before a read fails.
  uint64_t offset = kNodeTypeCountSize;
  for (uint64_t i = 0; i < count; ++i, offset += kNodeTypeEntrySize) {
    QM_ASSIGN_OR_RETURN(uint32_t type_id, read_u32_at(index, offset));
    types.insert(type_id);
  }
  return {};
}

}  // namespace

Result<AdjacencyExport> Engine::export_adjacency(const std::optional<std::vector<uint32_t>>& node_type_filter,
                                                 const std::optional<TypeFilter>& edge_type_filter,
                                                 bool include_weights) const {
  absl::flat_hash_set<uint32_t> types;
  for (const auto& [type_id, ids] : memtable_.node_type_index()) types.insert(type_id);
  for (const auto& segment : segments_) {
    QM_RETURN_IF_ERROR(add_segment_node_types(segment->node_type_index_data(), types));
  }
  if (node_type_filter) {
    absl::erase_if(types, [&](uint32_t type_id) {
      return std::find(node_type_filter->begin(), node_type_filter->end(), type_id) == node_type_filter->end();
    });
  }

  AdjacencyExport out;
  for (uint32_t type_id : types) {
    QM_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, nodes_by_type(type_id));
    out.node_ids.insert(out.node_ids.end(), ids.begin(), ids.end());
  }
  std::sort(out.node_ids.begin(), out.node_ids.end());
  out.node_ids.erase(std::unique(out.node_ids.begin(), out.node_ids.end()), out.node_ids.end());
  if (out.node_ids.empty()) return out;

  NeighborQuery query;
  query.direction = Direction::Outgoing;
  query.type_filter = edge_type_filter;
  query.at_epoch = now_ms();
  QM_ASSIGN_OR_RETURN(NeighborMap lists, neighbors_batch(out.node_ids, query));
  const absl::flat_hash_set<uint64_t> exported(out.node_ids.begin(), out.node_ids.end());
  for (uint64_t from_id : out.node_ids) {
    const auto it = lists.find(from_id);
    if (it == lists.end()) continue;
    for (const NeighborEntry& entry : it->second) {
      if (!exported.contains(entry.node_id)) continue;
      out.edges.push_back(ExportEdge{from_id, entry.node_id, entry.edge_type_id, include_weights ? entry.weight : 0.0f});
    }
  }
  return out;
}

}  // namespace quillmere
