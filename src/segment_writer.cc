#include "segment_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "coding.h"
#include "file_util.h"
#include "memtable.h"
#include "props.h"
#include "segment_format.h"

namespace quillmere {

namespace {

// Where one record landed in nodes.dat / edges.dat.
struct RecordLocation {
  uint64_t offset = 0;
  uint32_t length = 0;
};

template <class Record>
using SortedRecords = std::vector<std::pair<uint64_t, const Record*>>;

template <class Map>
auto sorted_by_id(const Map& map) {
  SortedRecords<typename Map::mapped_type> out;
  out.reserve(map.size());
  for (const auto& [id, record] : map) out.emplace_back(id, &record);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Walks of the sorted records visit the memtable's slots in random order;
// fetching a record, and then its property vector, some steps ahead hides
// most of that latency.
template <class Record>
inline void prefetch_ahead(const SortedRecords<Record>& records, size_t i) {
  constexpr size_t kSlotDistance = 16;
  constexpr size_t kPropsDistance = 8;
  if (i + kSlotDistance < records.size()) __builtin_prefetch(records[i + kSlotDistance].second);
  if (i + kPropsDistance < records.size()) __builtin_prefetch(records[i + kPropsDistance].second->props.data());
}

Status append_u64(BufferedFile& file, uint64_t v) {
  char b[8];
  encode_fixed64(b, v);
  return file.append({b, 8});
}

// A u32 count field: the data must fit it.
Result<uint32_t> narrow_count(uint64_t n, const char* what) {
  if (n > UINT32_MAX) {
    return fail(EngineError::serialization(std::string(what) + " count " + std::to_string(n) +
                                           " exceeds maximum of 4294967295"));
  }
  return static_cast<uint32_t>(n);
}

// nodes.dat / edges.dat: the id table sized by a first pass that only counts
// bytes, then the records encoded again one by one into `scratch`.
template <class Record, class SizeFn, class EncodeFn>
Status write_records(const std::string& path, const SortedRecords<Record>& records, SizeFn size_of,
                     EncodeFn encode, std::string& scratch, std::vector<RecordLocation>& locations) {
  const uint64_t n = records.size();
  locations.clear();
  locations.reserve(n);
  uint64_t offset = COUNT_HEADER_SIZE + ID_TABLE_ENTRY_SIZE * n;
  for (size_t i = 0; i < records.size(); ++i) {
    prefetch_ahead(records, i);
    QM_ASSIGN_OR_RETURN(uint64_t length, size_of(*records[i].second));
    locations.push_back({offset, static_cast<uint32_t>(length)});
    offset += length;
  }
  QM_ASSIGN_OR_RETURN(BufferedFile file, BufferedFile::create(path));
  QM_RETURN_IF_ERROR(append_u64(file, n));
  std::string table;
  table.reserve(ID_TABLE_ENTRY_SIZE);
  for (size_t i = 0; i < records.size(); ++i) {
    table.clear();
    put_u64(table, records[i].first);
    put_u64(table, locations[i].offset);
    QM_RETURN_IF_ERROR(file.append(table));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    prefetch_ahead(records, i);
    QM_RETURN_IF_ERROR(encode(*records[i].second, scratch));
    QM_RETURN_IF_ERROR(file.append(scratch));
  }
  return file.finish();
}

// Walks the distinct keys of a sorted vector: calls fn(begin, end) per run of
// rows that `same` says belong together.
template <class Row, class Same, class Fn>
Status for_each_run(const std::vector<Row>& rows, Same same, Fn fn) {
  size_t begin = 0;
  while (begin < rows.size()) {
    size_t end = begin + 1;
    while (end < rows.size() && same(rows[begin], rows[end])) ++end;
    QM_RETURN_IF_ERROR(fn(begin, end));
    begin = end;
  }
  return {};
}

template <class Row, class Same>
uint64_t count_runs(const std::vector<Row>& rows, Same same) {
  uint64_t runs = 0;
  for (size_t i = 0; i < rows.size(); ++i) runs += i == 0 || !same(rows[i - 1], rows[i]);
  return runs;
}

// Header, fixed-size entries with running id-array offsets, then the id
// arrays: the shape of the type and property indexes. `rows` are sorted and
// de-duplicated; `same` groups them into entries; `put_key` appends an
// entry's key fields; `id_of` gives a row's id.
template <class Row, class Same, class PutKey, class IdOf>
Status write_id_array_index(const std::string& path, const std::vector<Row>& rows, uint64_t entry_size, Same same,
                            PutKey put_key, IdOf id_of) {
  const uint64_t n = count_runs(rows, same);
  QM_ASSIGN_OR_RETURN(BufferedFile file, BufferedFile::create(path));
  QM_RETURN_IF_ERROR(append_u64(file, n));
  uint64_t offset = COUNT_HEADER_SIZE + entry_size * n;
  std::string entry;
  QM_RETURN_IF_ERROR(for_each_run(rows, same, [&](size_t begin, size_t end) -> Status {
    QM_ASSIGN_OR_RETURN(uint32_t count, narrow_count(end - begin, "index entry id"));
    entry.clear();
    put_key(entry, rows[begin]);
    put_u64(entry, offset);
    put_u32(entry, count);
    offset += 8 * static_cast<uint64_t>(count);
    return file.append(entry);
  }));
  for (const Row& row : rows) QM_RETURN_IF_ERROR(append_u64(file, id_of(row)));
  return file.finish();
}

template <class T>
void sort_unique(std::vector<T>& rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

}  // namespace

// ---- Per-file builders -------------------------------------------------------------

Status write_adjacency(const std::string& dir, std::string_view prefix, std::vector<AdjacencyRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const AdjacencyRow& a, const AdjacencyRow& b) {
    return std::tie(a.node_id, a.type_id, a.edge_id) < std::tie(b.node_id, b.type_id, b.edge_id);
  });
  const auto same_group = [](const AdjacencyRow& a, const AdjacencyRow& b) {
    return a.node_id == b.node_id && a.type_id == b.type_id;
  };
  const std::string base = join_path(dir, prefix);
  QM_ASSIGN_OR_RETURN(BufferedFile index, BufferedFile::create(base + ".idx"));
  QM_ASSIGN_OR_RETURN(BufferedFile data, BufferedFile::create(base + ".dat"));
  QM_RETURN_IF_ERROR(append_u64(index, count_runs(rows, same_group)));
  std::string group;
  std::string entry;
  uint64_t dat_offset = 0;
  QM_RETURN_IF_ERROR(for_each_run(rows, same_group, [&](size_t begin, size_t end) -> Status {
    QM_ASSIGN_OR_RETURN(uint32_t count, narrow_count(end - begin, "adjacency group entry"));
    group.clear();
    uint64_t previous = 0;
    for (size_t i = begin; i < end; ++i) {
      const AdjacencyRow& row = rows[i];
      put_adjacency_entry(group, row.edge_id - previous, row.neighbor_id, row.weight, row.valid_from, row.valid_to);
      previous = row.edge_id;
    }
    QM_RETURN_IF_ERROR(data.append(group));
    entry.clear();
    put_u64(entry, rows[begin].node_id);
    put_u32(entry, rows[begin].type_id);
    put_u64(entry, dat_offset);
    put_u32(entry, count);
    dat_offset += group.size();
    return index.append(entry);
  }));
  QM_RETURN_IF_ERROR(index.finish());
  return data.finish();
}

Status write_type_index(const std::string& dir, std::string_view prefix, std::vector<TypedId>& rows) {
  std::sort(rows.begin(), rows.end(),
            [](const TypedId& a, const TypedId& b) { return std::tie(a.type_id, a.id) < std::tie(b.type_id, b.id); });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const TypedId& a, const TypedId& b) { return a.type_id == b.type_id && a.id == b.id; }),
             rows.end());
  return write_id_array_index(
      join_path(dir, std::string(prefix) + ".dat"), rows, TYPE_INDEX_ENTRY_SIZE,
      [](const TypedId& a, const TypedId& b) { return a.type_id == b.type_id; },
      [](std::string& out, const TypedId& row) { put_u32(out, row.type_id); },
      [](const TypedId& row) { return row.id; });
}

Status write_prop_index(const std::string& dir, std::vector<PropIndexRow>& rows) {
  const auto key = [](const PropIndexRow& r) { return std::tie(r.type_id, r.name_hash, r.value_hash, r.node_id); };
  std::sort(rows.begin(), rows.end(), [&](const PropIndexRow& a, const PropIndexRow& b) { return key(a) < key(b); });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [&](const PropIndexRow& a, const PropIndexRow& b) { return key(a) == key(b); }),
             rows.end());
  return write_id_array_index(
      join_path(dir, PROP_INDEX_FILE), rows, PROP_INDEX_ENTRY_SIZE,
      [](const PropIndexRow& a, const PropIndexRow& b) {
        return a.type_id == b.type_id && a.name_hash == b.name_hash && a.value_hash == b.value_hash;
      },
      [](std::string& out, const PropIndexRow& row) {
        put_u32(out, row.type_id);
        put_u64(out, row.name_hash);
        put_u64(out, row.value_hash);
      },
      [](const PropIndexRow& row) { return row.node_id; });
}

Status write_key_index(const std::string& dir, std::vector<KeyIndexRow>& rows) {
  uint64_t key_bytes = 0;
  for (const KeyIndexRow& row : rows) {
    if (row.key.size() > UINT16_MAX) {
      return fail(EngineError::serialization("node key exceeds maximum length of 65535 bytes"));
    }
    key_bytes += row.key.size();
  }
  // The sort compares a big-endian, zero-padded 8-byte prefix of each key
  // first (which orders like the bytes, a proper prefix first) and reads the
  // keys only on a tie; the keys are copied into one arena so that those reads
  // stay compact.
  struct SortRow {
    uint32_t type_id;
    uint64_t prefix;
    std::string_view key;
    uint64_t node_id;
  };
  std::string arena;
  arena.reserve(key_bytes);
  std::vector<SortRow> sorted;
  sorted.reserve(rows.size());
  for (const KeyIndexRow& row : rows) {
    char head[8] = {};
    std::memcpy(head, row.key.data(), std::min<size_t>(8, row.key.size()));
    uint64_t prefix;
    std::memcpy(&prefix, head, 8);
    sorted.push_back({row.type_id, __builtin_bswap64(prefix), std::string_view(arena.data() + arena.size(), row.key.size()),
                      row.node_id});
    arena.append(row.key);
  }
  std::sort(sorted.begin(), sorted.end(), [](const SortRow& a, const SortRow& b) {
    if (a.type_id != b.type_id) return a.type_id < b.type_id;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // string_view compares bytes as unsigned char.
    const int order = a.key.compare(b.key);
    return order != 0 ? order < 0 : a.node_id < b.node_id;
  });
  QM_ASSIGN_OR_RETURN(BufferedFile file, BufferedFile::create(join_path(dir, KEY_INDEX_FILE)));
  QM_RETURN_IF_ERROR(append_u64(file, sorted.size()));
  uint64_t offset = COUNT_HEADER_SIZE + KEY_INDEX_OFFSET_SIZE * sorted.size();
  for (const SortRow& row : sorted) {
    QM_RETURN_IF_ERROR(append_u64(file, offset));
    offset += KEY_INDEX_ENTRY_FIXED_SIZE + row.key.size();
  }
  std::string entry;
  for (const SortRow& row : sorted) {
    entry.clear();
    put_u32(entry, row.type_id);
    put_u64(entry, row.node_id);
    put_u16(entry, static_cast<uint16_t>(row.key.size()));
    entry.append(row.key);
    QM_RETURN_IF_ERROR(file.append(entry));
  }
  return file.finish();
}

Status write_edge_triple_index(const std::string& dir, std::vector<EdgeTripleRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const EdgeTripleRow& a, const EdgeTripleRow& b) {
    return std::tie(a.from_id, a.to_id, a.type_id, a.edge_id) < std::tie(b.from_id, b.to_id, b.type_id, b.edge_id);
  });
  QM_ASSIGN_OR_RETURN(BufferedFile file, BufferedFile::create(join_path(dir, EDGE_TRIPLE_INDEX_FILE)));
  QM_RETURN_IF_ERROR(append_u64(file, rows.size()));
  std::string entry;
  for (const EdgeTripleRow& row : rows) {
    entry.clear();
    put_u64(entry, row.from_id);
    put_u64(entry, row.to_id);
    put_u32(entry, row.type_id);
    put_u64(entry, row.edge_id);
    QM_RETURN_IF_ERROR(file.append(entry));
  }
  return file.finish();
}

Status write_timestamp_index(const std::string& dir, std::vector<TimestampRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const TimestampRow& a, const TimestampRow& b) {
    return std::tie(a.type_id, a.updated_at, a.node_id) < std::tie(b.type_id, b.updated_at, b.node_id);
  });
  QM_ASSIGN_OR_RETURN(BufferedFile file, BufferedFile::create(join_path(dir, TIMESTAMP_INDEX_FILE)));
  QM_RETURN_IF_ERROR(append_u64(file, rows.size()));
  std::string entry;
  for (const TimestampRow& row : rows) {
    entry.clear();
    put_u32(entry, row.type_id);
    put_i64(entry, row.updated_at);
    put_u64(entry, row.node_id);
    QM_RETURN_IF_ERROR(file.append(entry));
  }
  return file.finish();
}

Status write_tombstones(const std::string& dir, std::vector<TombstoneRow>& nodes, std::vector<TombstoneRow>& edges) {
  const auto by_id = [](const TombstoneRow& a, const TombstoneRow& b) { return a.id < b.id; };
  std::sort(nodes.begin(), nodes.end(), by_id);
  std::sort(edges.begin(), edges.end(), by_id);
  QM_ASSIGN_OR_RETURN(BufferedFile file, BufferedFile::create(join_path(dir, TOMBSTONES_FILE)));
  QM_RETURN_IF_ERROR(append_u64(file, nodes.size() + edges.size()));
  std::string entry;
  for (const auto& [rows, kind] : {std::pair{&nodes, TOMBSTONE_KIND_NODE}, std::pair{&edges, TOMBSTONE_KIND_EDGE}}) {
    for (const TombstoneRow& row : *rows) {
      entry.clear();
      put_u8(entry, kind);
      put_u64(entry, row.id);
      put_i64(entry, row.deleted_at);
      QM_RETURN_IF_ERROR(file.append(entry));
    }
  }
  return file.finish();
}

Status write_format_version(const std::string& dir) {
  char bytes[FORMAT_VERSION_FILE_SIZE];
  std::memcpy(bytes, SEGMENT_FORMAT_MAGIC, 4);
  encode_fixed32(bytes + 4, SEGMENT_FORMAT_VERSION);
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(join_path(dir, FORMAT_VERSION_FILE), O_WRONLY | O_CREAT | O_TRUNC));
  size_t done = 0;
  while (done < sizeof(bytes)) {
    const ssize_t n = ::write(fd.get(), bytes + done, sizeof(bytes) - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EngineError::io(errno));
    }
    if (n == 0) return fail(EngineError::io_message("failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  // Without this fsync a crash after the segment is installed could leave
  // format.ver empty, and the segment would no longer open.
  return fsync_fd(fd.get());
}

Status fsync_path(const std::string& path) {
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY));
  return fsync_fd(fd.get());
}

Status install_segment_dir(const std::string& segments_dir, const std::string& tmp_name,
                           const std::string& final_name) {
  QM_RETURN_IF_ERROR(rename_path(join_path(segments_dir, tmp_name), join_path(segments_dir, final_name)));
  return fsync_dir(segments_dir);
}

Status ensure_segments_dir(const std::string& db_dir) {
  const std::string root = segments_root(db_dir);
  QM_ASSIGN_OR_RETURN(bool exists, path_exists(root));
  if (exists) return {};
  QM_RETURN_IF_ERROR(create_dir_all(root));
  return fsync_dir(db_dir);
}

// ---- The flush writer ----------------------------------------------------------------

namespace {

std::vector<AdjacencyRow> adjacency_rows(const Memtable::Adjacency& adjacency) {
  size_t total = 0;
  for (const auto& [node_id, list] : adjacency) total += list.size();
  std::vector<AdjacencyRow> rows;
  rows.reserve(total);
  for (const auto& [node_id, list] : adjacency) {
    for (const auto& [edge_id, e] : list) {
      rows.push_back({node_id, e.edge_type_id, edge_id, e.node_id, e.weight, e.valid_from, e.valid_to});
    }
  }
  return rows;
}

std::vector<TypedId> type_rows(const Memtable::TypeIndex& index) {
  std::vector<TypedId> rows;
  for (const auto& [type_id, ids] : index) {
    for (uint64_t id : ids) rows.push_back({type_id, id});
  }
  return rows;
}

std::vector<TombstoneRow> tombstone_rows(const Memtable::DeletionMap& deletions) {
  std::vector<TombstoneRow> rows;
  rows.reserve(deletions.size());
  for (const auto& [id, time] : deletions) rows.push_back({id, time});
  return rows;
}

// node_meta.dat and node_prop_hashes.dat, written together.
Status write_node_sidecars(const std::string& dir, const SortedRecords<NodeRecord>& nodes,
                           const std::vector<RecordLocation>& locations) {
  QM_ASSIGN_OR_RETURN(BufferedFile meta_file, BufferedFile::create(join_path(dir, NODE_META_FILE)));
  QM_ASSIGN_OR_RETURN(BufferedFile hash_file, BufferedFile::create(join_path(dir, NODE_PROP_HASHES_FILE)));
  QM_RETURN_IF_ERROR(append_u64(meta_file, nodes.size()));
  std::string meta_bytes;
  std::string pairs;
  uint64_t prop_hash_offset = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    prefetch_ahead(nodes, i);
    const NodeRecord& node = *nodes[i].second;
    QM_ASSIGN_OR_RETURN(uint32_t pair_count, narrow_count(node.props.size(), "property pair"));
    NodeMeta meta;
    meta.node_id = nodes[i].first;
    meta.record_offset = locations[i].offset;
    meta.record_len = locations[i].length;
    meta.type_id = node.type_id;
    meta.updated_at = node.updated_at;
    meta.weight = node.weight;
    meta.key_len = static_cast<uint16_t>(node.key.size());
    meta.prop_hash_offset = prop_hash_offset;
    meta.prop_hash_count = pair_count;
    meta_bytes.clear();
    put_node_meta(meta_bytes, meta);
    QM_RETURN_IF_ERROR(meta_file.append(meta_bytes));
    pairs.clear();
    for (const PropEntry& entry : node.props) {
      put_u64(pairs, fnv1a64(entry.name));
      put_u64(pairs, entry.value.value_hash());
    }
    QM_RETURN_IF_ERROR(hash_file.append(pairs));
    prop_hash_offset += pairs.size();
  }
  QM_RETURN_IF_ERROR(meta_file.finish());
  return hash_file.finish();
}

Status write_edge_sidecar(const std::string& dir, const SortedRecords<EdgeRecord>& edges,
                          const std::vector<RecordLocation>& locations) {
  QM_ASSIGN_OR_RETURN(BufferedFile file, BufferedFile::create(join_path(dir, EDGE_META_FILE)));
  QM_RETURN_IF_ERROR(append_u64(file, edges.size()));
  std::string meta_bytes;
  for (size_t i = 0; i < edges.size(); ++i) {
    prefetch_ahead(edges, i);
    const EdgeRecord& edge = *edges[i].second;
    EdgeMeta meta;
    meta.edge_id = edges[i].first;
    meta.record_offset = locations[i].offset;
    meta.record_len = locations[i].length;
    meta.from_id = edge.from_id;
    meta.to_id = edge.to_id;
    meta.type_id = edge.type_id;
    meta.updated_at = edge.updated_at;
    meta.weight = edge.weight;
    meta.valid_from = edge.valid_from;
    meta.valid_to = edge.valid_to;
    meta_bytes.clear();
    put_edge_meta(meta_bytes, meta);
    QM_RETURN_IF_ERROR(file.append(meta_bytes));
  }
  return file.finish();
}

}  // namespace

Result<SegmentCounts> write_segment(const std::string& dir, const Memtable& memtable) {
  std::string scratch;
  const SortedRecords<NodeRecord> nodes = sorted_by_id(memtable.nodes());
  std::vector<RecordLocation> node_locations;
  QM_RETURN_IF_ERROR(write_records(join_path(dir, NODES_FILE), nodes, node_record_size, encode_node_record, scratch,
                                   node_locations));

  const SortedRecords<EdgeRecord> edges = sorted_by_id(memtable.edges());
  std::vector<RecordLocation> edge_locations;
  QM_RETURN_IF_ERROR(write_records(join_path(dir, EDGES_FILE), edges, edge_record_size, encode_edge_record, scratch,
                                   edge_locations));

  {
    std::vector<AdjacencyRow> rows = adjacency_rows(memtable.adj_out());
    QM_RETURN_IF_ERROR(write_adjacency(dir, ADJ_OUT_PREFIX, rows));
  }
  {
    std::vector<AdjacencyRow> rows = adjacency_rows(memtable.adj_in());
    QM_RETURN_IF_ERROR(write_adjacency(dir, ADJ_IN_PREFIX, rows));
  }
  {
    // From the records themselves, not from the memtable's key index.
    std::vector<KeyIndexRow> rows;
    rows.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      prefetch_ahead(nodes, i);
      rows.push_back({nodes[i].second->type_id, nodes[i].second->key, nodes[i].first});
    }
    QM_RETURN_IF_ERROR(write_key_index(dir, rows));
  }
  {
    std::vector<TypedId> rows = type_rows(memtable.node_type_index());
    QM_RETURN_IF_ERROR(write_type_index(dir, NODE_TYPE_INDEX_PREFIX, rows));
  }
  {
    std::vector<TypedId> rows = type_rows(memtable.edge_type_index());
    QM_RETURN_IF_ERROR(write_type_index(dir, EDGE_TYPE_INDEX_PREFIX, rows));
  }
  {
    std::vector<PropIndexRow> rows;
    for (const auto& [key, ids] : memtable.prop_index()) {
      for (uint64_t id : ids) rows.push_back({key.type_id, key.name_hash, key.value_hash, id});
    }
    QM_RETURN_IF_ERROR(write_prop_index(dir, rows));
  }
  {
    // From the records themselves, not from the memtable's triple index.
    std::vector<EdgeTripleRow> rows;
    rows.reserve(edges.size());
    for (size_t i = 0; i < edges.size(); ++i) {
      prefetch_ahead(edges, i);
      const EdgeRecord& edge = *edges[i].second;
      rows.push_back({edge.from_id, edge.to_id, edge.type_id, edges[i].first});
    }
    QM_RETURN_IF_ERROR(write_edge_triple_index(dir, rows));
  }
  {
    std::vector<TimestampRow> rows;
    rows.reserve(memtable.timestamp_index().size());
    for (const TimeKey& key : memtable.timestamp_index()) rows.push_back({key.type_id, key.updated_at, key.node_id});
    QM_RETURN_IF_ERROR(write_timestamp_index(dir, rows));
  }
  {
    std::vector<TombstoneRow> node_rows = tombstone_rows(memtable.deleted_nodes());
    std::vector<TombstoneRow> edge_rows = tombstone_rows(memtable.deleted_edges());
    QM_RETURN_IF_ERROR(write_tombstones(dir, node_rows, edge_rows));
  }
  QM_RETURN_IF_ERROR(write_node_sidecars(dir, nodes, node_locations));
  QM_RETURN_IF_ERROR(write_edge_sidecar(dir, edges, edge_locations));
  QM_RETURN_IF_ERROR(write_format_version(dir));
  QM_RETURN_IF_ERROR(fsync_path(dir));
  return SegmentCounts{nodes.size(), edges.size()};
}

}  // namespace quillmere
