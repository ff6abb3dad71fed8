#include "compaction_writer.h"

#include <algorithm>
#include <functional>
#include <span>
#include <string_view>
#include <tuple>

#include "chunked_file.h"
#include "concurrent_tasks.h"
#include "coding.h"
#include "file_util.h"
#include "radix_sort.h"
#include "segment_format.h"
#include "segment_writer.h"

namespace quillmere {

namespace {

const SegmentReader& source_of(SegmentInputs inputs, uint64_t source_index) {
  if (source_index >= inputs.size()) throw BrokenInvariant("compaction winner names no input segment");
  return *inputs[source_index];
}

// [start, start + len) lies inside `data`; false also when the end overflows.
bool span_inside(std::string_view data, uint64_t start, uint64_t len, uint64_t* end) {
  return !__builtin_add_overflow(start, len, end) && *end <= data.size();
}

Status write_compacted_key_index(const std::string& dir, SegmentInputs inputs,
                                 const PageVector<NodeWinner>& nodes) {
  PageVector<KeyIndexRow> rows;
  rows.reserve(nodes.size());
  for (const NodeWinner& w : nodes) {
    const std::string_view data = source_of(inputs, w.source_index).nodes_data();
    // The key sits after the record's u32 type id and u16 key length.
    const uint64_t start = w.source_record_offset + 6;
    uint64_t end = 0;
    if (start < w.source_record_offset || !span_inside(data, start, w.key_len, &end)) {
      return fail(EngineError::corrupt_record(
          "node " + std::to_string(w.node_id) + " key bytes [" + std::to_string(start) + ", " +
          std::to_string(start + w.key_len) + ") exceed source mmap length " + std::to_string(data.size())));
    }
    rows.push_back({w.type_id, data.substr(start, w.key_len), w.node_id});
  }
  return write_key_index(dir, rows);
}

Status write_compacted_prop_index(const std::string& dir, SegmentInputs inputs,
                                  const PageVector<NodeWinner>& nodes) {
  PageVector<PropIndexRow> rows;
  for (const NodeWinner& w : nodes) {
    if (w.prop_hash_count == 0) continue;
    const std::string_view data = source_of(inputs, w.source_index).node_prop_hashes_data();
    for (uint64_t i = 0; i < w.prop_hash_count; ++i) {
      uint64_t at = 0;
      uint64_t end = 0;
      const bool in_range = !__builtin_add_overflow(w.source_prop_hash_offset, PROP_HASH_PAIR_SIZE * i, &at) &&
                            span_inside(data, at, PROP_HASH_PAIR_SIZE, &end);
      if (!in_range) {
        return fail(EngineError::corrupt_record("node " + std::to_string(w.node_id) + " prop hash pair at offset " +
                                                std::to_string(w.source_prop_hash_offset + PROP_HASH_PAIR_SIZE * i) +
                                                " exceeds source length " + std::to_string(data.size())));
      }
      rows.push_back({w.type_id, decode_fixed64(data.data() + at), decode_fixed64(data.data() + at + 8), w.node_id});
    }
  }
  return write_prop_index(dir, rows);
}

Status write_compacted_timestamp_index(const std::string& dir, const PageVector<NodeWinner>& nodes) {
  PageVector<TimestampRow> rows;
  rows.reserve(nodes.size());
  for (const NodeWinner& w : nodes) rows.push_back({w.type_id, w.updated_at, w.node_id});
  return write_timestamp_index(dir, rows);
}

Status write_empty_tombstones(const std::string& dir) {
  PageVector<TombstoneRow> none;
  return write_tombstones(dir, none, none);
}

// node_meta.dat with the new offsets, and node_prop_hashes.dat with each
// winner's pairs copied unchanged from its source.
Status write_compacted_node_sidecars(const std::string& dir, SegmentInputs inputs,
                                     const PageVector<NodeWinner>& nodes) {
  QM_ASSIGN_OR_RETURN(ChunkedFile meta_file, ChunkedFile::create(join_path(dir, NODE_META_FILE)));
  QM_ASSIGN_OR_RETURN(ChunkedFile hash_file, ChunkedFile::create(join_path(dir, NODE_PROP_HASHES_FILE)));
  QM_RETURN_IF_ERROR(meta_file.append_u64(nodes.size()));
  std::string bytes;
  uint64_t record_offset = first_record_offset(nodes.size());
  uint64_t prop_hash_offset = 0;
  for (const NodeWinner& w : nodes) {
    NodeMeta meta;
    meta.node_id = w.node_id;
    meta.record_offset = record_offset;
    record_offset += w.record_len;
    meta.record_len = w.record_len;
    meta.type_id = w.type_id;
    meta.updated_at = w.updated_at;
    meta.weight = w.weight;
    meta.key_len = w.key_len;
    meta.prop_hash_offset = prop_hash_offset;
    meta.prop_hash_count = w.prop_hash_count;
    bytes.clear();
    put_node_meta(bytes, meta);
    QM_RETURN_IF_ERROR(meta_file.append(bytes));
    if (w.prop_hash_count == 0) continue;
    const std::string_view data = source_of(inputs, w.source_index).node_prop_hashes_data();
    const uint64_t len = PROP_HASH_PAIR_SIZE * w.prop_hash_count;
    uint64_t end = 0;
    if (!span_inside(data, w.source_prop_hash_offset, len, &end)) {
      return fail(EngineError::corrupt_record(
          "node " + std::to_string(w.node_id) + " prop hash range [" + std::to_string(w.source_prop_hash_offset) +
          ", " + std::to_string(w.source_prop_hash_offset + len) + ") exceeds source length " +
          std::to_string(data.size())));
    }
    QM_RETURN_IF_ERROR(hash_file.append(data.substr(w.source_prop_hash_offset, len)));
    prop_hash_offset += len;
  }
  QM_RETURN_IF_ERROR(meta_file.finish());
  return hash_file.finish();
}

Status write_compacted_edge_sidecar(const std::string& dir, const PageVector<EdgeWinner>& edges) {
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(join_path(dir, EDGE_META_FILE)));
  QM_RETURN_IF_ERROR(file.append_u64(edges.size()));
  std::string bytes;
  uint64_t record_offset = first_record_offset(edges.size());
  for (const EdgeWinner& w : edges) {
    EdgeMeta meta;
    meta.edge_id = w.edge_id;
    meta.record_offset = record_offset;
    record_offset += w.record_len;
    meta.record_len = w.record_len;
    meta.from_id = w.from_id;
    meta.to_id = w.to_id;
    meta.type_id = w.type_id;
    meta.updated_at = w.updated_at;
    meta.weight = w.weight;
    meta.valid_from = w.valid_from;
    meta.valid_to = w.valid_to;
    bytes.clear();
    put_edge_meta(bytes, meta);
    QM_RETURN_IF_ERROR(file.append(bytes));
  }
  return file.finish();
}

// Node ids are dense in practice (they are handed out in order): a key range
// at most this many times the number of rows is ordered by counting.
constexpr uint64_t kDenseRangePerRow = 4;

// Fills `order` with the positions of `edges` stably ordered by node_of, in
// one counting pass and one placing pass over the winners, then calls
// visit_run(begin, end) on each node's run of positions (ascending, as
// placed). False, with `order` untouched, when the node ids spread too
// widely for a table of counts.
template <class Position, class NodeOf, class VisitRun>
bool order_by_dense_node(const PageVector<EdgeWinner>& edges, NodeOf node_of, PageVector<Position>& order,
                         VisitRun visit_run) {
  if (edges.empty()) return true;
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (const EdgeWinner& w : edges) {
    low = std::min(low, node_of(w));
    high = std::max(high, node_of(w));
  }
  if (high - low >= kDenseRangePerRow * edges.size() + 1024) return false;
  std::vector<uint64_t> next(high - low + 2, 0);  // counts, then where each node's next position goes
  for (const EdgeWinner& w : edges) ++next[node_of(w) - low + 1];
  for (size_t i = 1; i < next.size(); ++i) next[i] += next[i - 1];
  order.resize(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) order[next[node_of(edges[i]) - low]++] = static_cast<Position>(i);
  // Each node's slot now holds where its run ends, which is where the next
  // one begins.
  uint64_t begin = 0;
  for (size_t k = 0; k + 1 < next.size(); ++k) {
    if (next[k] > begin) visit_run(order.begin() + begin, order.begin() + next[k]);
    begin = next[k];
  }
  return true;
}

// Sorts a run of positions by key(winner, position), a pair or tuple whose
// last member is the position, reading each winner once: the keys are
// gathered into `keyed` (kept by the caller for the next run) and sorted
// there, as the winners lie scattered in memory.
template <class Iter, class Key, class Keyed>
void sort_run_by(const PageVector<EdgeWinner>& edges, Iter begin, Iter end, Key key, std::vector<Keyed>& keyed) {
  keyed.clear();
  for (Iter p = begin; p != end; ++p) keyed.push_back(key(edges[*p], *p));
  if (std::is_sorted(keyed.begin(), keyed.end())) return;
  std::sort(keyed.begin(), keyed.end());
  for (const Keyed& k : keyed) *begin++ = std::get<std::tuple_size_v<Keyed> - 1>(k);
}

// The positions of `edges` in winner order, then stably sorted by each key
// of `keys`, the least significant first.
template <class Position, class... Keys>
PageVector<Position> order_by_radix(const PageVector<EdgeWinner>& edges, Keys... keys) {
  PageVector<Position> order(edges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<Position>(i);
  PageVector<Position> scratch;
  (radix_sort(order, [&](Position p) { return keys(edges[p]); }, scratch), ...);
  return order;
}

// Rows reach a streaming file writer this many at a time.
constexpr size_t kRowsPerBlock = size_t{1} << 16;

// Hands add() make_row(winners[p]) for every position p of `order`, in
// order, a block at a time.
template <class Row, class Winner, class Position, class MakeRow, class Add>
Status stream_rows(const PageVector<Winner>& winners, const PageVector<Position>& order, MakeRow make_row,
                   Add add) {
  // The winners are visited out of memory order: fetch ahead of the walk.
  constexpr size_t kAhead = 16;
  PageVector<Row> block;
  block.reserve(std::min(order.size(), kRowsPerBlock));
  for (size_t begin = 0; begin < order.size(); begin += kRowsPerBlock) {
    const size_t end = std::min(order.size(), begin + kRowsPerBlock);
    block.clear();
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < order.size()) __builtin_prefetch(&winners[order[i + kAhead]]);
      block.push_back(make_row(winners[order[i]]));
    }
    QM_RETURN_IF_ERROR(add(std::span<const Row>(block)));
  }
  return {};
}

// Type ids spread at most this wide, per winner, are counted in a table.
constexpr uint64_t kDenseTypesPerRow = 4;

// <prefix>.dat of the type index: positions of the winners placed by
// counting over the type ids (the winners come in id order, so each type's
// ids are placed ascending), the ids reaching the file a block at a time.
// Type ids spread too widely for a table of counts are sorted as rows.
template <class Position, class Winner, class IdOf>
Status write_compacted_type_index(const std::string& dir, const char* prefix, const PageVector<Winner>& winners,
                                  IdOf id_of) {
  uint32_t low = UINT32_MAX;
  uint32_t high = 0;
  for (const Winner& w : winners) {
    low = std::min(low, w.type_id);
    high = std::max(high, w.type_id);
  }
  if (winners.empty() || high - low >= kDenseTypesPerRow * winners.size() + 1024) {
    PageVector<TypedId> rows;
    rows.reserve(winners.size());
    for (const Winner& w : winners) rows.push_back({w.type_id, id_of(w)});
    return write_type_index(dir, prefix, rows);
  }
  std::vector<uint64_t> next(uint64_t{high} - low + 2, 0);  // counts, then where each type's next position goes
  for (const Winner& w : winners) ++next[w.type_id - low + 1];
  std::vector<TypeCount> types;
  for (size_t k = 1; k < next.size(); ++k) {
    if (next[k] > 0) types.push_back({static_cast<uint32_t>(low + k - 1), next[k]});
  }
  for (size_t i = 1; i < next.size(); ++i) next[i] += next[i - 1];
  PageVector<Position> order(winners.size());
  for (size_t i = 0; i < winners.size(); ++i) order[next[winners[i].type_id - low]++] = static_cast<Position>(i);
  QM_ASSIGN_OR_RETURN(TypeIndexFileWriter writer, TypeIndexFileWriter::create(dir, prefix, types));
  QM_RETURN_IF_ERROR(stream_rows<uint64_t>(winners, order, id_of,
                                           [&](std::span<const uint64_t> ids) { return writer.add(ids); }));
  return writer.finish();
}

// Every edge winner filed under (from_id, type) with neighbour to_id
// (outgoing), or under (to_id, type) with neighbour from_id (incoming). The
// rows are never all in memory: an order of positions is sorted instead.
template <class Position>
Status write_compacted_adjacency(const std::string& dir, const char* prefix, const PageVector<EdgeWinner>& edges,
                                 bool outgoing) {
  const auto node_of = [outgoing](const EdgeWinner& w) { return outgoing ? w.from_id : w.to_id; };
  const auto type_of = [](const EdgeWinner& w) { return w.type_id; };
  // The winners come in edge id order, so positions ordered stably by node,
  // and then stably by type within each node, are in the file's (node, type,
  // edge) order. Sorting a node's run counts its groups on the way.
  PageVector<Position> order;
  uint64_t groups = 0;
  std::vector<std::pair<uint32_t, Position>> keyed;
  const auto sort_run = [&](auto begin, auto end) {
    if (end - begin == 1) {
      ++groups;
      return;
    }
    sort_run_by(edges, begin, end, [](const EdgeWinner& w, Position p) { return std::pair{w.type_id, p}; }, keyed);
    for (size_t i = 0; i < keyed.size(); ++i) groups += i == 0 || keyed[i].first != keyed[i - 1].first;
  };
  if (!order_by_dense_node(edges, node_of, order, sort_run)) {
    order = order_by_radix<Position>(edges, type_of, node_of);
    for (size_t i = 0; i < order.size(); ++i) {
      const EdgeWinner& w = edges[order[i]];
      groups += i == 0 || node_of(w) != node_of(edges[order[i - 1]]) || w.type_id != edges[order[i - 1]].type_id;
    }
  }
  QM_ASSIGN_OR_RETURN(AdjacencyFileWriter writer, AdjacencyFileWriter::create(dir, prefix, groups));
  QM_RETURN_IF_ERROR(stream_rows<AdjacencyRow>(
      edges, order,
      [outgoing](const EdgeWinner& w) {
        return AdjacencyRow{outgoing ? w.from_id : w.to_id, w.type_id, w.edge_id, outgoing ? w.to_id : w.from_id,
                            w.weight, w.valid_from, w.valid_to};
      },
      [&](std::span<const AdjacencyRow> rows) { return writer.add(rows); }));
  return writer.finish();
}

// edge_triple_index.dat, in (from, to, type, edge) order.
template <class Position>
Status write_compacted_edge_triples(const std::string& dir, const PageVector<EdgeWinner>& edges) {
  const auto from_of = [](const EdgeWinner& w) { return w.from_id; };
  PageVector<Position> order;
  std::vector<std::tuple<uint64_t, uint32_t, Position>> keyed;
  const auto sort_run = [&](auto begin, auto end) {
    // Positions follow edge ids: they break ties of equal triples.
    if (end - begin > 1) {
      sort_run_by(edges, begin, end, [](const EdgeWinner& w, Position p) { return std::tuple{w.to_id, w.type_id, p}; },
                  keyed);
    }
  };
  if (!order_by_dense_node(edges, from_of, order, sort_run)) {
    // The winners come in edge id order; the passes are stable.
    order = order_by_radix<Position>(edges, [](const EdgeWinner& w) { return w.type_id; },
                                     [](const EdgeWinner& w) { return w.to_id; }, from_of);
  }
  QM_ASSIGN_OR_RETURN(EdgeTripleFileWriter writer, EdgeTripleFileWriter::create(dir, order.size()));
  QM_RETURN_IF_ERROR(stream_rows<EdgeTripleRow>(
      edges, order, [](const EdgeWinner& w) { return EdgeTripleRow{w.from_id, w.to_id, w.type_id, w.edge_id}; },
      [&](std::span<const EdgeTripleRow> rows) { return writer.add(rows); }));
  return writer.finish();
}

// The edge files that order the winners: each keeps one position per winner,
// four bytes wide unless the winners outnumber that.
template <class Position>
std::vector<std::function<Status()>> edge_order_tasks(const std::string& dir, const PageVector<EdgeWinner>& edges) {
  return {
      [&dir = dir, &edges = edges] {
        return write_compacted_type_index<Position>(dir, EDGE_TYPE_INDEX_PREFIX, edges,
                                                    [](const EdgeWinner& w) { return w.edge_id; });
      },
      [&dir = dir, &edges = edges] { return write_compacted_edge_triples<Position>(dir, edges); },
      [&dir = dir, &edges = edges] { return write_compacted_adjacency<Position>(dir, ADJ_OUT_PREFIX, edges, true); },
      [&dir = dir, &edges = edges] { return write_compacted_adjacency<Position>(dir, ADJ_IN_PREFIX, edges, false); },
  };
}

}  // namespace

Status write_compacted_segment(const std::string& dir, SegmentInputs inputs, const PageVector<NodeWinner>& nodes,
                               const PageVector<EdgeWinner>& edges, std::vector<std::function<Status()>> beside) {
  // The large edge-side files each get their own task; the node side runs in
  // three. Same bytes as written one after another.
  std::vector<std::function<Status()>> tasks = std::move(beside);
  std::vector<std::function<Status()>> own = {
      [&] { return write_compacted_key_index(dir, inputs, nodes); },
      [&]() -> Status {
        const auto node_id = [](const NodeWinner& w) { return w.node_id; };
        QM_RETURN_IF_ERROR(nodes.size() <= UINT32_MAX
                               ? write_compacted_type_index<uint32_t>(dir, NODE_TYPE_INDEX_PREFIX, nodes, node_id)
                               : write_compacted_type_index<uint64_t>(dir, NODE_TYPE_INDEX_PREFIX, nodes, node_id));
        QM_RETURN_IF_ERROR(write_compacted_prop_index(dir, inputs, nodes));
        QM_RETURN_IF_ERROR(write_compacted_timestamp_index(dir, nodes));
        return write_empty_tombstones(dir);
      },
      [&] { return write_compacted_node_sidecars(dir, inputs, nodes); },
      [&] { return write_compacted_edge_sidecar(dir, edges); },
  };
  for (auto& task : edges.size() <= UINT32_MAX ? edge_order_tasks<uint32_t>(dir, edges)
                                                : edge_order_tasks<uint64_t>(dir, edges)) {
    own.push_back(std::move(task));
  }
  for (auto& task : own) tasks.push_back(std::move(task));
  QM_RETURN_IF_ERROR(run_concurrently(tasks));
  QM_RETURN_IF_ERROR(write_format_version(dir));
  return fsync_dir(dir);
}

}  // namespace quillmere
