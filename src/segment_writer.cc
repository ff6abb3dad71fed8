#include "segment_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <thread>
#include <tuple>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "chunked_file.h"
#include "concurrent_tasks.h"
#include "coding.h"
#include "file_util.h"
#include "memtable.h"
#include "props.h"
#include "radix_sort.h"
#include "segment_format.h"

namespace quillmere {

namespace {

// Sorts by `less`, skipping the sort when the rows are in order already (the
// callers often pass rows gathered from ordered or pre-sorted sources).
template <class Row, class Less>
void sort_rows(PageVector<Row>& rows, Less less) {
  if (!std::is_sorted(rows.begin(), rows.end(), less)) std::sort(rows.begin(), rows.end(), less);
}

// Sorts the ids of one set: none for a list in order already (a memtable's
// dense sets iterate ascending), a radix sort for long lists, a comparison
// sort for the many short ones.
void sort_ids(PageVector<uint64_t>& ids, PageVector<uint64_t>& scratch) {
  constexpr size_t kRadixFrom = 256;
  if (std::is_sorted(ids.begin(), ids.end())) return;
  if (ids.size() >= kRadixFrom) {
    radix_sort(ids, [](uint64_t id) { return id; }, scratch);
  } else {
    std::sort(ids.begin(), ids.end());
  }
}

// A u32 count field: the data must fit it.
Result<uint32_t> narrow_count(uint64_t n, const char* what) {
  if (n > UINT32_MAX) {
    return fail(EngineError::serialization(std::string(what) + " count " + std::to_string(n) +
                                           " exceeds maximum of 4294967295"));
  }
  return static_cast<uint32_t>(n);
}

// Walks the distinct keys of a sorted vector: calls fn(begin, end) per run of
// rows that `same` says belong together.
template <class Row, class Same, class Fn>
Status for_each_run(const PageVector<Row>& rows, Same same, Fn fn) {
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
uint64_t count_runs(const PageVector<Row>& rows, Same same) {
  uint64_t runs = 0;
  for (size_t i = 0; i < rows.size(); ++i) runs += i == 0 || !same(rows[i - 1], rows[i]);
  return runs;
}

// Header, fixed-size entries with running id-array offsets, then the id
// arrays: the shape of the type and property indexes. `rows` are sorted and
// de-duplicated; `same` groups them into entries; `put_key` appends an
// entry's key fields; `id_of` gives a row's id.
template <class Row, class Same, class PutKey, class IdOf>
Status write_id_array_index(const std::string& path, const PageVector<Row>& rows, uint64_t entry_size, Same same,
                            PutKey put_key, IdOf id_of) {
  const uint64_t n = count_runs(rows, same);
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(path));
  QM_RETURN_IF_ERROR(file.append_u64(n));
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
  for (const Row& row : rows) QM_RETURN_IF_ERROR(file.append_u64(id_of(row)));
  return file.finish();
}

}  // namespace

// ---- Per-file builders -------------------------------------------------------------

Status write_adjacency(const std::string& dir, std::string_view prefix, PageVector<AdjacencyRow>& rows) {
  sort_rows(rows, [](const AdjacencyRow& a, const AdjacencyRow& b) {
    return std::tie(a.node_id, a.type_id, a.edge_id) < std::tie(b.node_id, b.type_id, b.edge_id);
  });
  const uint64_t groups = count_runs(rows, [](const AdjacencyRow& a, const AdjacencyRow& b) {
    return a.node_id == b.node_id && a.type_id == b.type_id;
  });
  QM_ASSIGN_OR_RETURN(AdjacencyFileWriter writer, AdjacencyFileWriter::create(dir, prefix, groups));
  QM_RETURN_IF_ERROR(writer.add(rows));
  return writer.finish();
}

AdjacencyFileWriter::AdjacencyFileWriter(ChunkedFile index, ChunkedFile data, uint64_t group_count)
    : index_(std::move(index)), data_(std::move(data)), groups_left_(group_count) {}

Result<AdjacencyFileWriter> AdjacencyFileWriter::create(const std::string& dir, std::string_view prefix,
                                                        uint64_t group_count) {
  const std::string base = join_path(dir, prefix);
  QM_ASSIGN_OR_RETURN(ChunkedFile index, ChunkedFile::create(base + ".idx"));
  QM_ASSIGN_OR_RETURN(ChunkedFile data, ChunkedFile::create(base + ".dat"));
  QM_RETURN_IF_ERROR(index.append_u64(group_count));
  return AdjacencyFileWriter(std::move(index), std::move(data), group_count);
}

Status AdjacencyFileWriter::add(std::span<const AdjacencyRow> rows) {
  for (const AdjacencyRow& row : rows) {
    if (open_ && (row.node_id != first_.node_id || row.type_id != first_.type_id)) {
      QM_RETURN_IF_ERROR(close_group());
    }
    if (!open_) {
      open_ = true;
      first_ = row;
      previous_edge_ = 0;
      count_ = 0;
      group_.clear();
    }
    put_adjacency_entry(group_, row.edge_id - previous_edge_, row.neighbor_id, row.weight, row.valid_from,
                        row.valid_to);
    previous_edge_ = row.edge_id;
    ++count_;
  }
  return {};
}

Status AdjacencyFileWriter::close_group() {
  QM_ASSIGN_OR_RETURN(uint32_t count, narrow_count(count_, "adjacency group entry"));
  if (groups_left_ == 0) throw BrokenInvariant("more adjacency groups than announced");
  --groups_left_;
  open_ = false;
  QM_RETURN_IF_ERROR(data_.append(group_));
  entry_.clear();
  put_u64(entry_, first_.node_id);
  put_u32(entry_, first_.type_id);
  put_u64(entry_, dat_offset_);
  put_u32(entry_, count);
  dat_offset_ += group_.size();
  return index_.append(entry_);
}

Status AdjacencyFileWriter::finish() {
  if (open_) QM_RETURN_IF_ERROR(close_group());
  if (groups_left_ != 0) throw BrokenInvariant("fewer adjacency groups than announced");
  QM_RETURN_IF_ERROR(index_.finish());
  return data_.finish();
}

Status write_type_index(const std::string& dir, std::string_view prefix, PageVector<TypedId>& rows) {
  sort_rows(rows,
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

Result<TypeIndexFileWriter> TypeIndexFileWriter::create(const std::string& dir, std::string_view prefix,
                                                        std::span<const TypeCount> types) {
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(join_path(dir, std::string(prefix) + ".dat")));
  QM_RETURN_IF_ERROR(file.append_u64(types.size()));
  uint64_t offset = COUNT_HEADER_SIZE + TYPE_INDEX_ENTRY_SIZE * types.size();
  uint64_t ids = 0;
  std::string entry;
  for (const TypeCount& type : types) {
    QM_ASSIGN_OR_RETURN(uint32_t count, narrow_count(type.count, "index entry id"));
    entry.clear();
    put_u32(entry, type.type_id);
    put_u64(entry, offset);
    put_u32(entry, count);
    offset += 8 * static_cast<uint64_t>(count);
    ids += count;
    QM_RETURN_IF_ERROR(file.append(entry));
  }
  return TypeIndexFileWriter(std::move(file), ids);
}

Status TypeIndexFileWriter::add(std::span<const uint64_t> ids) {
  if (ids.size() > ids_left_) throw BrokenInvariant("more type index ids than announced");
  ids_left_ -= ids.size();
  for (uint64_t id : ids) QM_RETURN_IF_ERROR(file_.append_u64(id));
  return {};
}

Status TypeIndexFileWriter::finish() {
  if (ids_left_ != 0) throw BrokenInvariant("fewer type index ids than announced");
  return file_.finish();
}

Status write_prop_index(const std::string& dir, PageVector<PropIndexRow>& rows) {
  const auto key = [](const PropIndexRow& r) { return std::tie(r.type_id, r.name_hash, r.value_hash, r.node_id); };
  sort_rows(rows, [&](const PropIndexRow& a, const PropIndexRow& b) { return key(a) < key(b); });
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

Status write_key_index(const std::string& dir, PageVector<KeyIndexRow>& rows) {
  for (const KeyIndexRow& row : rows) {
    if (row.key.size() > UINT16_MAX) {
      return fail(EngineError::serialization("node key exceeds maximum length of 65535 bytes"));
    }
  }
  // Sorted are compact keys: the type id and the first 16 bytes of the key as
  // two big-endian, zero-padded words (which order like the bytes, a proper
  // prefix first), radix-sorted; only runs that tie on all three are then
  // ordered by the whole key (and node id) with a comparison sort.
  struct SortKey {
    uint64_t prefix[2];
    size_t row;
    uint32_t type_id;
  };
  PageVector<SortKey> sorted;
  sorted.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const KeyIndexRow& row = rows[i];
    char head[16] = {};
    std::memcpy(head, row.key.data(), std::min<size_t>(16, row.key.size()));
    uint64_t words[2];
    std::memcpy(words, head, 16);
    sorted.push_back({{__builtin_bswap64(words[0]), __builtin_bswap64(words[1])}, i, row.type_id});
  }
  PageVector<SortKey> scratch;
  radix_sort(sorted, [](const SortKey& k) { return k.prefix[1]; }, scratch);
  radix_sort(sorted, [](const SortKey& k) { return k.prefix[0]; }, scratch);
  radix_sort(sorted, [](const SortKey& k) { return k.type_id; }, scratch);
  const auto same_head = [](const SortKey& a, const SortKey& b) {
    return a.type_id == b.type_id && a.prefix[0] == b.prefix[0] && a.prefix[1] == b.prefix[1];
  };
  for (size_t begin = 0; begin < sorted.size();) {
    size_t end = begin + 1;
    while (end < sorted.size() && same_head(sorted[begin], sorted[end])) ++end;
    if (end - begin > 1) {
      // string_view compares bytes as unsigned char.
      std::sort(sorted.begin() + begin, sorted.begin() + end, [&rows](const SortKey& a, const SortKey& b) {
        const int order = rows[a.row].key.compare(rows[b.row].key);
        return order != 0 ? order < 0 : rows[a.row].node_id < rows[b.row].node_id;
      });
    }
    begin = end;
  }
  // Entries gather in `bytes` and reach the file a chunk at a time.
  constexpr size_t kChunk = size_t{1} << 20;
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(join_path(dir, KEY_INDEX_FILE)));
  PageString bytes;
  bytes.reserve(kChunk + KEY_INDEX_ENTRY_FIXED_SIZE + UINT16_MAX);
  const auto spill = [&]() -> Status {
    if (bytes.size() < kChunk) return {};
    Status written = file.append(bytes);
    bytes.clear();
    return written;
  };
  char fixed[KEY_INDEX_ENTRY_FIXED_SIZE];
  static_assert(KEY_INDEX_ENTRY_FIXED_SIZE == 14 && KEY_INDEX_OFFSET_SIZE == 8);
  encode_fixed64(fixed, sorted.size());
  bytes.append(fixed, 8);
  uint64_t offset = COUNT_HEADER_SIZE + KEY_INDEX_OFFSET_SIZE * sorted.size();
  for (const SortKey& key : sorted) {
    encode_fixed64(fixed, offset);
    bytes.append(fixed, 8);
    offset += KEY_INDEX_ENTRY_FIXED_SIZE + rows[key.row].key.size();
    QM_RETURN_IF_ERROR(spill());
  }
  for (const SortKey& key : sorted) {
    const KeyIndexRow& row = rows[key.row];
    encode_fixed32(fixed, row.type_id);
    encode_fixed64(fixed + 4, row.node_id);
    encode_fixed16(fixed + 12, static_cast<uint16_t>(row.key.size()));
    bytes.append(fixed, KEY_INDEX_ENTRY_FIXED_SIZE);
    bytes.append(row.key);
    QM_RETURN_IF_ERROR(spill());
  }
  QM_RETURN_IF_ERROR(file.append(bytes));
  return file.finish();
}

Status write_edge_triple_index(const std::string& dir, PageVector<EdgeTripleRow>& rows) {
  sort_rows(rows, [](const EdgeTripleRow& a, const EdgeTripleRow& b) {
    return std::tie(a.from_id, a.to_id, a.type_id, a.edge_id) < std::tie(b.from_id, b.to_id, b.type_id, b.edge_id);
  });
  QM_ASSIGN_OR_RETURN(EdgeTripleFileWriter writer, EdgeTripleFileWriter::create(dir, rows.size()));
  QM_RETURN_IF_ERROR(writer.add(rows));
  return writer.finish();
}

Result<EdgeTripleFileWriter> EdgeTripleFileWriter::create(const std::string& dir, uint64_t row_count) {
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(join_path(dir, EDGE_TRIPLE_INDEX_FILE)));
  QM_RETURN_IF_ERROR(file.append_u64(row_count));
  return EdgeTripleFileWriter(std::move(file), row_count);
}

Status EdgeTripleFileWriter::add(std::span<const EdgeTripleRow> rows) {
  if (rows.size() > rows_left_) throw BrokenInvariant("more edge triples than announced");
  rows_left_ -= rows.size();
  for (const EdgeTripleRow& row : rows) {
    entry_.clear();
    put_u64(entry_, row.from_id);
    put_u64(entry_, row.to_id);
    put_u32(entry_, row.type_id);
    put_u64(entry_, row.edge_id);
    QM_RETURN_IF_ERROR(file_.append(entry_));
  }
  return {};
}

Status EdgeTripleFileWriter::finish() {
  if (rows_left_ != 0) throw BrokenInvariant("fewer edge triples than announced");
  return file_.finish();
}

Status write_timestamp_index(const std::string& dir, PageVector<TimestampRow>& rows) {
  sort_rows(rows, [](const TimestampRow& a, const TimestampRow& b) {
    return std::tie(a.type_id, a.updated_at, a.node_id) < std::tie(b.type_id, b.updated_at, b.node_id);
  });
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(join_path(dir, TIMESTAMP_INDEX_FILE)));
  QM_RETURN_IF_ERROR(file.append_u64(rows.size()));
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

Status write_tombstones(const std::string& dir, PageVector<TombstoneRow>& nodes, PageVector<TombstoneRow>& edges) {
  const auto by_id = [](const TombstoneRow& a, const TombstoneRow& b) { return a.id < b.id; };
  sort_rows(nodes, by_id);
  sort_rows(edges, by_id);
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(join_path(dir, TOMBSTONES_FILE)));
  QM_RETURN_IF_ERROR(file.append_u64(nodes.size() + edges.size()));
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

// One node of nodes.dat: its record in the memtable and its NodeMeta (record
// offset and property-hash offset filled in once the order is known).
struct NodeEntry {
  const NodeRecord* record;
  NodeMeta meta;
};

struct EdgeEntry {
  const EdgeRecord* record;
  EdgeMeta meta;
};

struct PropHashPair {
  uint64_t name_hash;
  uint64_t value_hash;
};

// The encoded records of one stretch of a record table's entries, and for
// nodes their property hash pairs in the same order.
struct RecordPart {
  size_t begin = 0;  // the stretch: entries [begin, end)
  size_t end = 0;
  PageString records;
  PageVector<PropHashPair> pairs;
};

// A record table: the records of nodes.dat or edges.dat in id order, each
// encoded once, the parts end to end, with their metas (offsets and lengths
// taken from the encoding).
struct CollectedNodes {
  PageVector<NodeEntry> entries;  // sorted by id
  std::vector<RecordPart> parts;  // consecutive stretches, in entry order
};

struct CollectedEdges {
  PageVector<EdgeEntry> entries;  // sorted by id
  std::vector<RecordPart> parts;
};

// How far ahead the walks fetch what a record points to.
constexpr size_t kCollectDistance = 8;
constexpr size_t kSlotDistance = 16;
// A table of at least this many records is encoded in parts on as many
// threads, up to kMaxEncodeParts.
constexpr size_t kEntriesPerPart = 16384;
constexpr size_t kMaxEncodeParts = 4;

// Consecutive stretches covering `n` entries, one per encoding thread.
std::vector<RecordPart> split_into_parts(size_t n) {
  const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t count = std::clamp<size_t>(n / kEntriesPerPart, 1, std::min(kMaxEncodeParts, hardware));
  std::vector<RecordPart> parts(count);
  for (size_t p = 0; p < count; ++p) {
    parts[p].begin = n * p / count;
    parts[p].end = n * (p + 1) / count;
  }
  return parts;
}

// Encodes the records of part.begin..part.end of `entries` (sorted by id) in
// order into part.records through a scratch buffer, filling each meta's
// record_len and its record_offset within the part; `visit` sees each record
// while it is in cache. The records are visited in id order, which is random
// in memory: fetching ahead hides the latency.
template <class Entry, class EncodeFn, class Visit>
Status encode_part(PageVector<Entry>& entries, EncodeFn encode, Visit visit, RecordPart& part) {
  std::string scratch;
  for (size_t i = part.begin; i < part.end; ++i) {
    if (i + kSlotDistance < part.end) __builtin_prefetch(entries[i + kSlotDistance].record);
    if (i + kCollectDistance < part.end) __builtin_prefetch(entries[i + kCollectDistance].record->props.data());
    QM_RETURN_IF_ERROR(encode(*entries[i].record, scratch));
    entries[i].meta.record_offset = part.records.size();
    entries[i].meta.record_len = static_cast<uint32_t>(scratch.size());
    part.records.append(scratch);
    visit(part, *entries[i].record);
  }
  return {};
}

// Encodes every record of `entries`, the parts on threads of their own (each
// touches only its stretch of `entries` and its own part), then turns the
// record offsets into file offsets: after the id table, the parts in order.
template <class Entry, class EncodeFn, class Visit>
Result<std::vector<RecordPart>> encode_records(PageVector<Entry>& entries, EncodeFn encode, Visit visit) {
  std::vector<RecordPart> parts = split_into_parts(entries.size());
  std::vector<std::function<Status()>> tasks;
  tasks.reserve(parts.size());
  for (RecordPart& part : parts) {
    tasks.push_back([&entries, &encode, &visit, &part] { return encode_part(entries, encode, visit, part); });
  }
  QM_RETURN_IF_ERROR(run_concurrently(tasks));
  uint64_t base = COUNT_HEADER_SIZE + ID_TABLE_ENTRY_SIZE * entries.size();
  for (const RecordPart& part : parts) {
    for (size_t i = part.begin; i < part.end; ++i) entries[i].meta.record_offset += base;
    base += part.records.size();
  }
  return parts;
}

Result<CollectedNodes> collect_nodes(const Memtable& memtable) {
  const Memtable::NodeMap& nodes = memtable.nodes();
  CollectedNodes out;
  out.entries.reserve(nodes.size());
  for (const auto& [id, node] : nodes) {
    QM_ASSIGN_OR_RETURN(uint32_t pair_count, narrow_count(node.props.size(), "property pair"));
    NodeEntry entry{&node, NodeMeta{}};
    entry.meta.node_id = id;
    entry.meta.type_id = node.type_id;
    entry.meta.updated_at = node.updated_at;
    entry.meta.weight = node.weight;
    entry.meta.key_len = static_cast<uint16_t>(node.key.size());
    entry.meta.prop_hash_count = pair_count;
    out.entries.push_back(entry);
  }
  radix_sort(out.entries, [](const NodeEntry& e) { return e.meta.node_id; });
  // The property hash pairs are taken while each record is in cache for its
  // encoding, in nodes.dat order, which is node_prop_hashes.dat's order. The
  // value hashes the memtable kept are not computed again.
  const auto take_pairs = [&memtable](RecordPart& part, const NodeRecord& node) {
    const std::span<const uint64_t> kept = memtable.kept_value_hashes(node.id);
    const bool use_kept = kept.size() == node.props.size();
    for (size_t i = 0; i < node.props.size(); ++i) {
      const PropEntry& prop = node.props[i];
      part.pairs.push_back({fnv1a64(prop.name), use_kept ? kept[i] : prop.value.value_hash()});
    }
  };
  QM_ASSIGN_OR_RETURN(out.parts, encode_records(out.entries, encode_node_record, take_pairs));
  uint64_t prop_hash_offset = 0;
  for (NodeEntry& entry : out.entries) {
    entry.meta.prop_hash_offset = prop_hash_offset;
    prop_hash_offset += PROP_HASH_PAIR_SIZE * entry.meta.prop_hash_count;
  }
  return out;
}

Result<CollectedEdges> collect_edges(const Memtable::EdgeMap& edges) {
  CollectedEdges out;
  out.entries.reserve(edges.size());
  for (const auto& [id, edge] : edges) {
    EdgeEntry entry{&edge, EdgeMeta{}};
    entry.meta.edge_id = id;
    entry.meta.from_id = edge.from_id;
    entry.meta.to_id = edge.to_id;
    entry.meta.type_id = edge.type_id;
    entry.meta.updated_at = edge.updated_at;
    entry.meta.weight = edge.weight;
    entry.meta.valid_from = edge.valid_from;
    entry.meta.valid_to = edge.valid_to;
    out.entries.push_back(entry);
  }
  radix_sort(out.entries, [](const EdgeEntry& e) { return e.meta.edge_id; });
  QM_ASSIGN_OR_RETURN(out.parts, encode_records(out.entries, encode_edge_record, [](RecordPart&, const EdgeRecord&) {}));
  return out;
}

// nodes.dat / edges.dat: the count, the id table, then the encoded records.
template <class Entry, class IdOf>
Status write_records(const std::string& path, const PageVector<Entry>& entries, IdOf id_of,
                     const std::vector<RecordPart>& parts) {
  PageString table(COUNT_HEADER_SIZE + ID_TABLE_ENTRY_SIZE * entries.size(), '\0');
  char* out = table.data();
  encode_fixed64(out, entries.size());
  out += COUNT_HEADER_SIZE;
  for (const Entry& entry : entries) {
    encode_fixed64(out, id_of(entry));
    encode_fixed64(out + 8, entry.meta.record_offset);
    out += ID_TABLE_ENTRY_SIZE;
  }
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(path));
  QM_RETURN_IF_ERROR(file.append(table));
  for (const RecordPart& part : parts) QM_RETURN_IF_ERROR(file.append(part.records));
  return file.finish();
}

// Rows in (node, type, edge) order: nodes sorted, then each node's short list
// sorted on its own, so that the builder finds them in order.
PageVector<AdjacencyRow> adjacency_rows(const Memtable::Adjacency& adjacency) {
  PageVector<std::pair<uint64_t, const Memtable::AdjacencyList*>> lists;
  lists.reserve(adjacency.size());
  size_t total = 0;
  for (const auto& [node_id, list] : adjacency) {
    lists.emplace_back(node_id, &list);
    total += list.size();
  }
  std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  PageVector<AdjacencyRow> rows;
  rows.reserve(total);
  // The lists sit in hash order in memory: fetch a few ahead of the walk.
  constexpr size_t kListDistance = 8;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (i + kListDistance < lists.size()) __builtin_prefetch(lists[i + kListDistance].second->begin());
    const auto& [node_id, list] = lists[i];
    const size_t begin = rows.size();
    for (const auto& [edge_id, e] : *list) {
      rows.push_back({node_id, e.edge_type_id, edge_id, e.node_id, e.weight, e.valid_from, e.valid_to});
    }
    std::sort(rows.begin() + begin, rows.end(), [](const AdjacencyRow& a, const AdjacencyRow& b) {
      return std::tie(a.type_id, a.edge_id) < std::tie(b.type_id, b.edge_id);
    });
  }
  return rows;
}

// Rows in (type, name hash, value hash, node) order.
PageVector<PropIndexRow> prop_rows(const Memtable::PropIndex& index) {
  // One entry per key, in the table's order; sorted below through compact
  // 16-byte handles rather than the entries themselves. The id of a
  // single-id set (most of them: a name's unique values) is taken during
  // this in-order walk, so that only sets of several ids are visited again.
  struct KeyInfo {
    uint32_t type_id;
    uint64_t name_hash;
    uint64_t value_hash;
    uint64_t only_id;
    const PropIdSet* set;  // null when only_id is the whole set
  };
  struct Handle {
    uint64_t value_hash;
    uint32_t name_rank;  // of (type_id, name_hash) among the distinct pairs
    uint32_t key;        // index into infos
  };
  PageVector<KeyInfo> infos;
  infos.reserve(index.size());
  size_t total = 0;
  // The (type id, name hash) pairs are few: each gets its rank in their
  // order, so that two stable passes, by value hash and then by that rank,
  // sort the keys (which are distinct).
  absl::flat_hash_map<std::pair<uint32_t, uint64_t>, uint32_t> rank_of;
  for (const auto& [key, ids] : index) {
    rank_of.try_emplace(std::pair{key.type_id, key.name_hash}, 0);
    const bool single = ids.size() == 1;
    infos.push_back({key.type_id, key.name_hash, key.value_hash, single ? *ids.begin() : 0, single ? nullptr : &ids});
    total += ids.size();
  }
  if (infos.size() > UINT32_MAX) throw BrokenInvariant("property index keys exceed the sort handles' range");
  PageVector<std::pair<uint32_t, uint64_t>> names;
  names.reserve(rank_of.size());
  for (const auto& [name, rank] : rank_of) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (size_t r = 0; r < names.size(); ++r) rank_of[names[r]] = static_cast<uint32_t>(r);
  PageVector<Handle> handles;
  handles.reserve(infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    const KeyInfo& k = infos[i];
    handles.push_back({k.value_hash, rank_of.find(std::pair{k.type_id, k.name_hash})->second, static_cast<uint32_t>(i)});
  }
  PageVector<Handle> scratch_handles;
  radix_sort(handles, [](const Handle& h) { return h.value_hash; }, scratch_handles);
  radix_sort(handles, [](const Handle& h) { return h.name_rank; }, scratch_handles);
  PageVector<PropIndexRow> rows;
  rows.reserve(total);
  PageVector<uint64_t> ids;
  PageVector<uint64_t> scratch;
  for (const Handle& handle : handles) {
    const KeyInfo& key = infos[handle.key];
    if (key.set == nullptr) {
      rows.push_back({key.type_id, key.name_hash, key.value_hash, key.only_id});
      continue;
    }
    ids.assign(key.set->begin(), key.set->end());
    sort_ids(ids, scratch);
    for (uint64_t id : ids) rows.push_back({key.type_id, key.name_hash, key.value_hash, id});
  }
  return rows;
}

// Rows in (type, id) order: types sorted, then each type's ids sorted as
// plain integers, so that the builder finds them in order.
PageVector<TypedId> type_rows(const Memtable::TypeIndex& index) {
  PageVector<std::pair<uint32_t, const Memtable::IdSet*>> types;
  size_t total = 0;
  for (const auto& [type_id, ids] : index) {
    types.emplace_back(type_id, &ids);
    total += ids.size();
  }
  std::sort(types.begin(), types.end());
  PageVector<TypedId> rows;
  rows.reserve(total);
  PageVector<uint64_t> ids;
  PageVector<uint64_t> scratch;
  for (const auto& [type_id, set] : types) {
    ids.assign(set->begin(), set->end());
    sort_ids(ids, scratch);
    for (uint64_t id : ids) rows.push_back({type_id, id});
  }
  return rows;
}

PageVector<TombstoneRow> tombstone_rows(const Memtable::DeletionMap& deletions) {
  PageVector<TombstoneRow> rows;
  rows.reserve(deletions.size());
  for (const auto& [id, time] : deletions) rows.push_back({id, time});
  return rows;
}

// node_meta.dat / edge_meta.dat: the count, then each entry's meta.
template <class Entry, class PutMeta>
Status write_meta_file(const std::string& path, const PageVector<Entry>& entries, PutMeta put_meta) {
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(path));
  QM_RETURN_IF_ERROR(file.append_u64(entries.size()));
  std::string bytes;
  for (const Entry& entry : entries) {
    bytes.clear();
    put_meta(bytes, entry.meta);
    QM_RETURN_IF_ERROR(file.append(bytes));
  }
  return file.finish();
}

// node_prop_hashes.dat: every node's pairs, in nodes.dat order.
Status write_prop_hashes(const std::string& dir, const CollectedNodes& nodes) {
  const uint64_t pair_total =
      nodes.entries.empty() ? 0
                            : nodes.entries.back().meta.prop_hash_offset / PROP_HASH_PAIR_SIZE +
                                  nodes.entries.back().meta.prop_hash_count;
  uint64_t collected = 0;
  for (const RecordPart& part : nodes.parts) collected += part.pairs.size();
  if (collected != pair_total) throw BrokenInvariant("property hash pairs not collected for every node");
  QM_ASSIGN_OR_RETURN(ChunkedFile file, ChunkedFile::create(join_path(dir, NODE_PROP_HASHES_FILE)));
  std::string bytes;
  for (const RecordPart& part : nodes.parts) {
    for (const PropHashPair& pair : part.pairs) {
      bytes.clear();
      put_u64(bytes, pair.name_hash);
      put_u64(bytes, pair.value_hash);
      QM_RETURN_IF_ERROR(file.append(bytes));
    }
  }
  return file.finish();
}

// nodes.dat, node_meta.dat and node_prop_hashes.dat, written at once.
Status write_node_records(const std::string& dir, const Memtable& memtable) {
  QM_ASSIGN_OR_RETURN(CollectedNodes nodes, collect_nodes(memtable));
  return run_concurrently({
      [&] {
        return write_records(
            join_path(dir, NODES_FILE), nodes.entries, [](const NodeEntry& e) { return e.meta.node_id; }, nodes.parts);
      },
      [&] { return write_meta_file(join_path(dir, NODE_META_FILE), nodes.entries, put_node_meta); },
      [&] { return write_prop_hashes(dir, nodes); },
  });
}

// edges.dat and edge_meta.dat, written at once.
Status write_edge_records(const std::string& dir, const Memtable::EdgeMap& map) {
  QM_ASSIGN_OR_RETURN(CollectedEdges edges, collect_edges(map));
  return run_concurrently({
      [&] {
        return write_records(
            join_path(dir, EDGES_FILE), edges.entries, [](const EdgeEntry& e) { return e.meta.edge_id; }, edges.parts);
      },
      [&] { return write_meta_file(join_path(dir, EDGE_META_FILE), edges.entries, put_edge_meta); },
  });
}

// key_index.dat from the records themselves, not from the memtable's key index.
Status write_node_keys(const std::string& dir, const Memtable::NodeMap& nodes) {
  PageVector<KeyIndexRow> rows;
  rows.reserve(nodes.size());
  for (const auto& [id, node] : nodes) rows.push_back({node.type_id, node.key, id});
  return write_key_index(dir, rows);
}

// edge_triple_index.dat from the records themselves, not from the memtable's
// triple index.
Status write_edge_triples(const std::string& dir, const Memtable::EdgeMap& edges) {
  PageVector<EdgeTripleRow> rows;
  rows.reserve(edges.size());
  for (const auto& [id, edge] : edges) rows.push_back({edge.from_id, edge.to_id, edge.type_id, id});
  return write_edge_triple_index(dir, rows);
}

}  // namespace

Result<SegmentCounts> write_segment(const std::string& dir, const Memtable& memtable) {
  // The tasks share nothing but the memtable, which they only read, and each
  // writes files of its own; a file's bytes do not depend on which task or
  // thread builds it. Every data file is fsynced by its task before
  // format.ver is written.
  const std::vector<std::function<Status()>> tasks = {
      [&] { return write_node_records(dir, memtable); },
      [&] { return write_edge_records(dir, memtable.edges()); },
      [&] {
        PageVector<AdjacencyRow> rows = adjacency_rows(memtable.adj_out());
        return write_adjacency(dir, ADJ_OUT_PREFIX, rows);
      },
      [&] {
        PageVector<AdjacencyRow> rows = adjacency_rows(memtable.adj_in());
        return write_adjacency(dir, ADJ_IN_PREFIX, rows);
      },
      [&] { return write_node_keys(dir, memtable.nodes()); },
      [&] {
        PageVector<TypedId> rows = type_rows(memtable.node_type_index());
        return write_type_index(dir, NODE_TYPE_INDEX_PREFIX, rows);
      },
      [&] {
        PageVector<TypedId> rows = type_rows(memtable.edge_type_index());
        return write_type_index(dir, EDGE_TYPE_INDEX_PREFIX, rows);
      },
      [&] {
        PageVector<PropIndexRow> rows = prop_rows(memtable.prop_index());
        return write_prop_index(dir, rows);
      },
      [&] { return write_edge_triples(dir, memtable.edges()); },
      [&] {
        PageVector<TimestampRow> rows;
        rows.reserve(memtable.timestamp_index().size());
        for (const TimeKey& key : memtable.timestamp_index()) rows.push_back({key.type_id, key.updated_at, key.node_id});
        return write_timestamp_index(dir, rows);
      },
      [&] {
        PageVector<TombstoneRow> node_rows = tombstone_rows(memtable.deleted_nodes());
        PageVector<TombstoneRow> edge_rows = tombstone_rows(memtable.deleted_edges());
        return write_tombstones(dir, node_rows, edge_rows);
      },
  };
  QM_RETURN_IF_ERROR(run_concurrently(tasks));
  QM_RETURN_IF_ERROR(write_format_version(dir));
  QM_RETURN_IF_ERROR(fsync_dir(dir));
  return SegmentCounts{memtable.nodes().size(), memtable.edges().size()};
}

}  // namespace quillmere
