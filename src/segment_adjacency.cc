// Adjacency reads of SegmentReader: the groups of adj_out / adj_in for one
// node or for a sorted batch of nodes.

#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "coding.h"
#include "segment_reader.h"

namespace quillmere {

namespace {

bool passes(const TypeFilter* type_filter, uint32_t type_id) {
  return type_filter == nullptr || std::find(type_filter->begin(), type_filter->end(), type_id) != type_filter->end();
}

// One .idx entry past its node id.
struct GroupRef {
  uint32_t type_id;
  uint64_t dat_offset;
  uint32_t count;
};

// Node id of .idx entry i (24-byte entries after the count).
Result<uint64_t> group_node(std::string_view index, uint64_t i) {
  QM_ASSIGN_OR_RETURN(uint64_t at, checked_offset(COUNT_HEADER_SIZE, ADJACENCY_INDEX_ENTRY_SIZE, i, "u64"));
  return read_u64_at(index, at);
}

// The rest of .idx entry i, whose node id was read already (so 8 + 24i + 8
// lies within the file and the field offsets below cannot overflow).
Result<GroupRef> group_ref(std::string_view index, uint64_t i) {
  const uint64_t at = COUNT_HEADER_SIZE + ADJACENCY_INDEX_ENTRY_SIZE * i;
  GroupRef ref;
  QM_ASSIGN_OR_RETURN(ref.type_id, read_u32_at(index, at + 8));
  QM_ASSIGN_OR_RETURN(ref.dat_offset, read_u64_at(index, at + 12));
  QM_ASSIGN_OR_RETURN(ref.count, read_u32_at(index, at + 20));
  return ref;
}

// Index of the first .idx entry of `node_id`, if any.
Result<std::optional<uint64_t>> first_group(std::string_view index, uint64_t n, uint64_t node_id) {
  std::optional<uint64_t> found;
  uint64_t lo = 0;
  uint64_t hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    QM_ASSIGN_OR_RETURN(uint64_t key, group_node(index, mid));
    if (key < node_id) {
      lo = mid + 1;
    } else {
      if (key == node_id) found = mid;
      hi = mid;
    }
  }
  return found;
}

uint64_t index_count(std::string_view index) {
  return index.size() >= COUNT_HEADER_SIZE ? decode_fixed64(index.data()) : 0;
}

// Removes every entry whose edge id occurred earlier, keeping order.
void drop_repeated_edges(std::vector<NeighborEntry>& list) {
  constexpr size_t kQuadraticLimit = 32;
  if (list.size() <= kQuadraticLimit) {
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      bool seen = false;
      for (size_t j = 0; j < kept && !seen; ++j) seen = list[j].edge_id == list[i].edge_id;
      if (!seen) list[kept++] = list[i];
    }
    list.resize(kept);
    return;
  }
  absl::flat_hash_set<uint64_t> seen;
  seen.reserve(list.size());
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (seen.insert(list[i].edge_id).second) list[kept++] = list[i];
  }
  list.resize(kept);
}

}  // namespace

Status decode_adjacency_group(std::string_view data, uint64_t dat_offset, uint32_t count, uint32_t type_id,
                              const IdSet& deleted_edges, const IdSet& deleted_nodes,
                              std::vector<NeighborEntry>& out) {
  // A count read from the file reserves no more than the bytes could hold.
  const uint64_t present = dat_offset <= data.size() ? (data.size() - dat_offset) / MIN_ADJACENCY_ENTRY_SIZE : 0;
  out.reserve(out.size() + std::min<uint64_t>(count, present));
  const bool check_edges = !deleted_edges.empty();
  const bool check_nodes = !deleted_nodes.empty();
  uint64_t pos = dat_offset;
  uint64_t edge_id = 0;
  for (uint32_t k = 0; k < count; ++k) {
    // Each successful read proves pos + its length <= data.size(), so the
    // additions below cannot overflow.
    QM_ASSIGN_OR_RETURN(Varint delta, read_varint_at(data, pos));
    pos += delta.length;
    edge_id += delta.value;
    QM_ASSIGN_OR_RETURN(Varint neighbor, read_varint_at(data, pos));
    pos += neighbor.length;
    QM_ASSIGN_OR_RETURN(float weight, read_f32_at(data, pos));
    pos += 4;
    QM_ASSIGN_OR_RETURN(Varint valid_from, read_varint_at(data, pos));
    pos += valid_from.length;
    QM_ASSIGN_OR_RETURN(Varint valid_to, read_varint_at(data, pos));
    pos += valid_to.length;
    if ((check_edges && deleted_edges.contains(edge_id)) || (check_nodes && deleted_nodes.contains(neighbor.value))) {
      continue;
    }
    out.push_back(NeighborEntry{neighbor.value, edge_id, type_id, weight, static_cast<int64_t>(valid_from.value),
                                decode_valid_to(valid_to.value)});
  }
  return {};
}

// Processes the groups of `node_id` from entry `entry` on, while entries
// remain and belong to the node, and returns the index after them. Exactly
// one of `out` and `map` is set: entries go to *out, or to (*map)[node_id]
// for each passing group.
Result<uint64_t> SegmentReader::process_groups_from(std::string_view index, std::string_view data, uint64_t entry,
                                                    uint64_t n, uint64_t node_id, const TypeFilter* type_filter,
                                                    std::vector<NeighborEntry>* out, NeighborMap* map) const {
  uint64_t i = entry;
  for (; i < n; ++i) {
    QM_ASSIGN_OR_RETURN(uint64_t key, group_node(index, i));
    if (key != node_id) break;
    QM_ASSIGN_OR_RETURN(GroupRef ref, group_ref(index, i));
    if (!passes(type_filter, ref.type_id)) continue;
    std::vector<NeighborEntry>& target = out != nullptr ? *out : (*map)[node_id];
    QM_RETURN_IF_ERROR(decode_adjacency_group(data, ref.dat_offset, ref.count, ref.type_id, deleted_edges(),
                                              deleted_nodes(), target));
  }
  return i;
}

Status SegmentReader::adjacency_of(std::string_view index, std::string_view data, uint64_t node_id,
                                   const TypeFilter* type_filter, std::vector<NeighborEntry>& out) const {
  const uint64_t n = index_count(index);
  if (n == 0) return {};
  QM_ASSIGN_OR_RETURN(std::optional<uint64_t> first, first_group(index, n, node_id));
  if (!first) return {};
  QM_RETURN_IF_ERROR(process_groups_from(index, data, *first, n, node_id, type_filter, &out, nullptr));
  return {};
}

Result<std::vector<NeighborEntry>> SegmentReader::neighbors(uint64_t node_id, Direction direction,
                                                            const TypeFilter* type_filter) const {
  std::vector<NeighborEntry> list;
  if (direction != Direction::Incoming) {
    QM_RETURN_IF_ERROR(adjacency_of(adj_out_index(), adj_out_data(), node_id, type_filter, list));
  }
  if (direction != Direction::Outgoing) {
    QM_RETURN_IF_ERROR(adjacency_of(adj_in_index(), adj_in_data(), node_id, type_filter, list));
  }
  if (direction == Direction::Both) drop_repeated_edges(list);
  return list;
}

Status SegmentReader::neighbors_batch(Direction direction, std::span<const uint64_t> ascending_ids,
                                      const TypeFilter* type_filter, NeighborMap& out) const {
  if (direction == Direction::Both) {
    throw BrokenInvariant("neighbors_batch takes one direction; call it once per direction");
  }
  const bool outgoing = direction == Direction::Outgoing;
  const std::string_view index = outgoing ? adj_out_index() : adj_in_index();
  const std::string_view data = outgoing ? adj_out_data() : adj_in_data();
  const uint64_t n = index_count(index);
  if (n == 0 || ascending_ids.empty()) return {};
  QM_ASSIGN_OR_RETURN(bool merge, prefer_merge_scan(index, n, ADJACENCY_INDEX_ENTRY_SIZE, ascending_ids.size(),
                                                    ascending_ids.front(), ascending_ids.back()));
  if (!merge) {
    for (uint64_t id : ascending_ids) {
      QM_ASSIGN_OR_RETURN(std::optional<uint64_t> first, first_group(index, n, id));
      if (first) QM_RETURN_IF_ERROR(process_groups_from(index, data, *first, n, id, type_filter, nullptr, &out));
    }
    return {};
  }
  uint64_t cursor = 0;
  for (uint64_t id : ascending_ids) {
    uint64_t key = 0;
    while (cursor < n) {
      QM_ASSIGN_OR_RETURN(key, group_node(index, cursor));
      if (key >= id) break;
      ++cursor;
    }
    if (cursor == n) break;  // no later id can find anything
    if (key != id) continue;
    QM_ASSIGN_OR_RETURN(cursor, process_groups_from(index, data, cursor, n, id, type_filter, nullptr, &out));
  }
  return {};
}

}  // namespace quillmere
