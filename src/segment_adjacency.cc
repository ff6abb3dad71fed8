// Adjacency reads of SegmentReader: the groups of adj_out / adj_in for one
// node or for a sorted batch of nodes.

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <bit>

#include "coding.h"
#include "segment_reader.h"
#include "segment_search.h"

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

// The .idx table of one direction: `n` 24-byte entries after the count. When
// the whole table [8, 8 + 24n) lies inside the file (`inside`, checked once
// when the view is made) its fields are loaded raw; otherwise every field goes
// through the checked readers, which name the missing bytes.
struct GroupTable {
  std::string_view index;
  uint64_t n = 0;
  bool inside = false;

  explicit GroupTable(std::string_view idx)
      : index(idx), n(table_count(idx)), inside(table_fits(idx, n, ADJACENCY_INDEX_ENTRY_SIZE)) {}

  const char* raw_entry(uint64_t i) const { return index.data() + COUNT_HEADER_SIZE + ADJACENCY_INDEX_ENTRY_SIZE * i; }

  // Node id of entry i.
  Result<uint64_t> node(uint64_t i) const {
    if (inside) return decode_fixed64(raw_entry(i));
    QM_ASSIGN_OR_RETURN(uint64_t at, checked_offset(COUNT_HEADER_SIZE, ADJACENCY_INDEX_ENTRY_SIZE, i, "u64"));
    return read_u64_at(index, at);
  }

  // The rest of entry i, whose node id was read already (so 8 + 24i + 8 lies
  // within the file and the field offsets below cannot overflow).
  Result<GroupRef> ref(uint64_t i) const {
    if (inside) {
      const char* p = raw_entry(i);
      return GroupRef{decode_fixed32(p + 8), decode_fixed64(p + 12), decode_fixed32(p + 20)};
    }
    const uint64_t at = COUNT_HEADER_SIZE + ADJACENCY_INDEX_ENTRY_SIZE * i;
    GroupRef ref;
    QM_ASSIGN_OR_RETURN(ref.type_id, read_u32_at(index, at + 8));
    QM_ASSIGN_OR_RETURN(ref.dat_offset, read_u64_at(index, at + 12));
    QM_ASSIGN_OR_RETURN(ref.count, read_u32_at(index, at + 20));
    return ref;
  }
};

// Tables of at least this many bytes fetch ahead during a search (with many
// segments open their indexes together outgrow the caches), while the range
// holds at least kPrefetchRange entries (below that the probes share a few
// cache lines).
constexpr uint64_t kPrefetchTableSize = 256 << 10;
constexpr uint64_t kPrefetchRange = 16;

// Index of the first .idx entry of `node_id`, if any: the last probe that
// met `node_id` in a search for the lowest entry not below it.
Result<std::optional<uint64_t>> first_group(const GroupTable& table, uint64_t node_id) {
  uint64_t lo = 0;
  uint64_t hi = table.n;
  if (table.inside) {
    // No probe can fail: the same probes, read raw, without branches on the
    // keys. In a large table the probes of the next two levels are fetched
    // ahead, so that their cache misses overlap (the ranges are long enough
    // for every one of them to lie inside the table).
    const bool fetch_ahead = table.index.size() >= kPrefetchTableSize;
    uint64_t found = UINT64_MAX;
    while (lo < hi) {
      const uint64_t mid = probe_of(lo, hi);
      if (fetch_ahead && hi - lo >= kPrefetchRange) {
        const uint64_t left = probe_of(lo, mid);
        const uint64_t right = probe_of(mid + 1, hi);
        __builtin_prefetch(table.raw_entry(left));
        __builtin_prefetch(table.raw_entry(right));
        __builtin_prefetch(table.raw_entry(probe_of(lo, left)));
        __builtin_prefetch(table.raw_entry(probe_of(left + 1, mid)));
        __builtin_prefetch(table.raw_entry(probe_of(mid + 1, right)));
        __builtin_prefetch(table.raw_entry(probe_of(right + 1, hi)));
      }
      const uint64_t key = decode_fixed64(table.raw_entry(mid));
      const bool below = key < node_id;
      found = key == node_id ? mid : found;
      lo = below ? mid + 1 : lo;
      hi = below ? hi : mid;
    }
    if (found == UINT64_MAX) return std::nullopt;
    return found;
  }
  std::optional<uint64_t> found;
  while (lo < hi) {
    const uint64_t mid = probe_of(lo, hi);
    QM_ASSIGN_OR_RETURN(uint64_t key, table.node(mid));
    if (key < node_id) {
      lo = mid + 1;
    } else {
      if (key == node_id) found = mid;
      hi = mid;
    }
  }
  return found;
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

// One adjacency data entry as stored: the edge id delta, the neighbour, the
// weight and the two validity fields.
struct StoredEntry {
  uint64_t delta;
  uint64_t neighbor;
  float weight;
  uint64_t valid_from;
  uint64_t valid_to_code;
};

// Largest adjacency data entry: four varints and the weight.
constexpr uint64_t MAX_ADJACENCY_ENTRY_SIZE = 4 * MAX_VARINT_LEN + 4;

// The entry at `p`, whose MAX_ADJACENCY_ENTRY_SIZE bytes the caller has
// checked; its length, or 0 when a varint is too long.
inline uint64_t decode_entry_inside(const char* p, StoredEntry& e) {
  const char* const start = p;
  if (!decode_varint_unchecked(p, e.delta) || !decode_varint_unchecked(p, e.neighbor)) return 0;
  e.weight = std::bit_cast<float>(decode_fixed32(p));
  p += 4;
  if (!decode_varint_unchecked(p, e.valid_from) || !decode_varint_unchecked(p, e.valid_to_code)) return 0;
  return static_cast<uint64_t>(p - start);
}

// The entry at `pos` through the checked readers, field by field, so that a
// short or damaged file reports the first field it lacks; the offset after it.
Result<uint64_t> read_entry_checked(std::string_view data, uint64_t pos, StoredEntry& e) {
  // Each successful read proves pos + its length <= data.size(), so the
  // additions below cannot overflow.
  QM_ASSIGN_OR_RETURN(Varint delta, read_varint_at(data, pos));
  pos += delta.length;
  QM_ASSIGN_OR_RETURN(Varint neighbor, read_varint_at(data, pos));
  pos += neighbor.length;
  QM_ASSIGN_OR_RETURN(e.weight, read_f32_at(data, pos));
  pos += 4;
  QM_ASSIGN_OR_RETURN(Varint valid_from, read_varint_at(data, pos));
  pos += valid_from.length;
  QM_ASSIGN_OR_RETURN(Varint valid_to, read_varint_at(data, pos));
  pos += valid_to.length;
  e.delta = delta.value;
  e.neighbor = neighbor.value;
  e.valid_from = valid_from.value;
  e.valid_to_code = valid_to.value;
  return pos;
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
    // Raw while the largest entry would still fit before the end of the
    // file; the checked readers near the end and for a rejected varint.
    StoredEntry e{};
    uint64_t length = 0;
    if (pos <= data.size() && data.size() - pos >= MAX_ADJACENCY_ENTRY_SIZE) {
      length = decode_entry_inside(data.data() + pos, e);
    }
    if (length != 0) {
      pos += length;
    } else {
      QM_ASSIGN_OR_RETURN(pos, read_entry_checked(data, pos, e));
    }
    edge_id += e.delta;
    if ((check_edges && deleted_edges.contains(edge_id)) || (check_nodes && deleted_nodes.contains(e.neighbor))) {
      continue;
    }
    out.push_back(NeighborEntry{e.neighbor, edge_id, type_id, e.weight, static_cast<int64_t>(e.valid_from),
                                decode_valid_to(e.valid_to_code)});
  }
  return {};
}

namespace {

// Processes the groups of `node_id` from entry `entry` on, while entries
// remain and belong to the node, and returns the index after them. Exactly
// one of `out` and `map` is set: entries go to *out, or to (*map)[node_id]
// for each passing group.
Result<uint64_t> process_groups_from(const SegmentReader& segment, const GroupTable& table, std::string_view data,
                                     uint64_t entry, uint64_t node_id, const TypeFilter* type_filter,
                                     std::vector<NeighborEntry>* out, NeighborMap* map) {
  uint64_t i = entry;
  for (; i < table.n; ++i) {
    QM_ASSIGN_OR_RETURN(uint64_t key, table.node(i));
    if (key != node_id) break;
    QM_ASSIGN_OR_RETURN(GroupRef ref, table.ref(i));
    if (!passes(type_filter, ref.type_id)) continue;
    std::vector<NeighborEntry>& target = out != nullptr ? *out : (*map)[node_id];
    QM_RETURN_IF_ERROR(decode_adjacency_group(data, ref.dat_offset, ref.count, ref.type_id, segment.deleted_edges(),
                                              segment.deleted_nodes(), target));
  }
  return i;
}

}  // namespace

Status SegmentReader::adjacency_of(std::string_view index, std::string_view data, uint64_t node_id,
                                   const TypeFilter* type_filter, std::vector<NeighborEntry>& out) const {
  // The filter first: it spares reading the index at all.
  if (const KeyFilter* filter = adjacency_filter(); filter != nullptr && !filter->may_contain(KeyFilter::hash_id(node_id))) {
    return {};
  }
  const GroupTable table(index);
  if (table.n == 0) return {};
  QM_ASSIGN_OR_RETURN(std::optional<uint64_t> first, first_group(table, node_id));
  if (!first) return {};
  QM_RETURN_IF_ERROR(process_groups_from(*this, table, data, *first, node_id, type_filter, &out, nullptr));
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
  const GroupTable table(index);
  const uint64_t n = table.n;
  if (n == 0 || ascending_ids.empty()) return {};
  QM_ASSIGN_OR_RETURN(bool merge, prefer_merge_scan(index, n, ADJACENCY_INDEX_ENTRY_SIZE, ascending_ids.size(),
                                                    ascending_ids.front(), ascending_ids.back()));
  if (!merge) {
    for (uint64_t id : ascending_ids) {
      QM_ASSIGN_OR_RETURN(std::optional<uint64_t> first, first_group(table, id));
      if (first) QM_RETURN_IF_ERROR(process_groups_from(*this, table, data, *first, id, type_filter, nullptr, &out));
    }
    return {};
  }
  uint64_t cursor = 0;
  for (uint64_t id : ascending_ids) {
    uint64_t key = 0;
    while (cursor < n) {
      QM_ASSIGN_OR_RETURN(key, table.node(cursor));
      if (key >= id) break;
      ++cursor;
    }
    if (cursor == n) break;  // no later id can find anything
    if (key != id) continue;
    QM_ASSIGN_OR_RETURN(cursor,
                        process_groups_from(*this, table, data, cursor, id, type_filter, nullptr, &out));
  }
  return {};
}

}  // namespace quillmere
