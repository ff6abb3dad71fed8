#include "compaction_writer.h"

#include <algorithm>
#include <functional>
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

template <class Winner, class IdOf>
Status write_compacted_type_index(const std::string& dir, const char* prefix, const PageVector<Winner>& winners,
                                  IdOf id_of) {
  PageVector<TypedId> rows;
  rows.reserve(winners.size());
  for (const Winner& w : winners) rows.push_back({w.type_id, id_of(w)});
  return write_type_index(dir, prefix, rows);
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
  uint64_t prop_hash_offset = 0;
  for (const NodeWinner& w : nodes) {
    NodeMeta meta;
    meta.node_id = w.node_id;
    meta.record_offset = w.record_offset;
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
  for (const EdgeWinner& w : edges) {
    EdgeMeta meta;
    meta.edge_id = w.edge_id;
    meta.record_offset = w.record_offset;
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
// at most this many times the number of rows is sorted by counting.
constexpr uint64_t kDenseRangePerRow = 4;

// Fills `rows` with make_row(w) for every winner, stably ordered by
// node_of(w), in one counting pass and one placing pass over the winners.
// False, with `rows` untouched, when the node ids spread too widely for a
// table of counts.
template <class Row, class NodeOf, class MakeRow>
bool place_by_dense_node(const PageVector<EdgeWinner>& edges, NodeOf node_of, MakeRow make_row,
                         PageVector<Row>& rows) {
  if (edges.empty()) return true;
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (const EdgeWinner& w : edges) {
    low = std::min(low, node_of(w));
    high = std::max(high, node_of(w));
  }
  if (high - low >= kDenseRangePerRow * edges.size() + 1024) return false;
  std::vector<uint64_t> next(high - low + 2, 0);  // counts, then where each node's next row goes
  for (const EdgeWinner& w : edges) ++next[node_of(w) - low + 1];
  for (size_t i = 1; i < next.size(); ++i) next[i] += next[i - 1];
  rows.resize(edges.size());
  for (const EdgeWinner& w : edges) rows[next[node_of(w) - low]++] = make_row(w);
  return true;
}

// Calls fn(begin, end) for every run of rows with the same node id.
template <class Row, class NodeOf, class Fn>
void for_each_node_run(PageVector<Row>& rows, NodeOf node_of, Fn fn) {
  size_t begin = 0;
  while (begin < rows.size()) {
    size_t end = begin + 1;
    while (end < rows.size() && node_of(rows[end]) == node_of(rows[begin])) ++end;
    fn(rows.begin() + begin, rows.begin() + end);
    begin = end;
  }
}

// Every edge winner filed under (from_id, type) with neighbour to_id
// (outgoing), or under (to_id, type) with neighbour from_id (incoming).
Status write_compacted_adjacency(const std::string& dir, const char* prefix, const PageVector<EdgeWinner>& edges,
                                 bool outgoing) {
  const auto node_of = [outgoing](const EdgeWinner& w) { return outgoing ? w.from_id : w.to_id; };
  const auto make_row = [outgoing](const EdgeWinner& w) {
    return AdjacencyRow{outgoing ? w.from_id : w.to_id, w.type_id, w.edge_id, outgoing ? w.to_id : w.from_id,
                        w.weight, w.valid_from, w.valid_to};
  };
  // The winners come in edge id order, so rows placed stably by node are in
  // the builder's (node, type, edge) order once each node's rows are stably
  // ordered by type.
  PageVector<AdjacencyRow> rows;
  if (place_by_dense_node(edges, node_of, make_row, rows)) {
    const auto by_type = [](const AdjacencyRow& a, const AdjacencyRow& b) { return a.type_id < b.type_id; };
    for_each_node_run(rows, [](const AdjacencyRow& r) { return r.node_id; }, [&](auto begin, auto end) {
      if (!std::is_sorted(begin, end, by_type)) std::stable_sort(begin, end, by_type);
    });
  } else {
    rows.reserve(edges.size());
    for (const EdgeWinner& w : edges) rows.push_back(make_row(w));
    PageVector<AdjacencyRow> scratch;
    radix_sort(rows, [](const AdjacencyRow& r) { return r.type_id; }, scratch);
    radix_sort(rows, [](const AdjacencyRow& r) { return r.node_id; }, scratch);
  }
  return write_adjacency(dir, prefix, rows);
}

// In (from, to, type, edge) order, as the index lists them.
PageVector<EdgeTripleRow> collect_edge_triples(const PageVector<EdgeWinner>& edges) {
  const auto make_row = [](const EdgeWinner& w) { return EdgeTripleRow{w.from_id, w.to_id, w.type_id, w.edge_id}; };
  PageVector<EdgeTripleRow> rows;
  if (place_by_dense_node(edges, [](const EdgeWinner& w) { return w.from_id; }, make_row, rows)) {
    const auto key = [](const EdgeTripleRow& r) { return std::tie(r.to_id, r.type_id, r.edge_id); };
    const auto less = [&](const EdgeTripleRow& a, const EdgeTripleRow& b) { return key(a) < key(b); };
    for_each_node_run(rows, [](const EdgeTripleRow& r) { return r.from_id; }, [&](auto begin, auto end) {
      if (!std::is_sorted(begin, end, less)) std::sort(begin, end, less);
    });
    return rows;
  }
  // The winners come in edge id order; the passes are stable.
  rows.reserve(edges.size());
  for (const EdgeWinner& w : edges) rows.push_back(make_row(w));
  PageVector<EdgeTripleRow> scratch;
  radix_sort(rows, [](const EdgeTripleRow& r) { return r.type_id; }, scratch);
  radix_sort(rows, [](const EdgeTripleRow& r) { return r.to_id; }, scratch);
  radix_sort(rows, [](const EdgeTripleRow& r) { return r.from_id; }, scratch);
  return rows;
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
        QM_RETURN_IF_ERROR(write_compacted_type_index(dir, NODE_TYPE_INDEX_PREFIX, nodes,
                                                      [](const NodeWinner& w) { return w.node_id; }));
        QM_RETURN_IF_ERROR(write_compacted_prop_index(dir, inputs, nodes));
        QM_RETURN_IF_ERROR(write_compacted_timestamp_index(dir, nodes));
        return write_empty_tombstones(dir);
      },
      [&] { return write_compacted_node_sidecars(dir, inputs, nodes); },
      [&] {
        return write_compacted_type_index(dir, EDGE_TYPE_INDEX_PREFIX, edges,
                                          [](const EdgeWinner& w) { return w.edge_id; });
      },
      [&] {
        PageVector<EdgeTripleRow> triples = collect_edge_triples(edges);
        return write_edge_triple_index(dir, triples);
      },
      [&] { return write_compacted_adjacency(dir, ADJ_OUT_PREFIX, edges, true); },
      [&] { return write_compacted_adjacency(dir, ADJ_IN_PREFIX, edges, false); },
      [&] { return write_compacted_edge_sidecar(dir, edges); },
  };
  for (auto& task : own) tasks.push_back(std::move(task));
  QM_RETURN_IF_ERROR(run_concurrently(tasks));
  QM_RETURN_IF_ERROR(write_format_version(dir));
  return fsync_dir(dir);
}

}  // namespace quillmere
