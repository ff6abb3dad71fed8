#include "segment_reader.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstring>
#include <tuple>

#include "coding.h"
#include "segment_search.h"
#include "file_util.h"
#include "utf8.h"

namespace quillmere {

const char* const SegmentReader::kFileNames[kFileCount] = {
    NODES_FILE,           EDGES_FILE,
    ADJ_OUT_INDEX_FILE,   ADJ_OUT_DATA_FILE,
    ADJ_IN_INDEX_FILE,    ADJ_IN_DATA_FILE,
    KEY_INDEX_FILE,       NODE_TYPE_INDEX_FILE,
    EDGE_TYPE_INDEX_FILE, PROP_INDEX_FILE,
    EDGE_TRIPLE_INDEX_FILE, NODE_META_FILE,
    EDGE_META_FILE,       NODE_PROP_HASHES_FILE,
    TIMESTAMP_INDEX_FILE,
};

const bool SegmentReader::kFileRequired[kFileCount] = {
    true,  true,  true,  true,  true, true,  true, false,
    false, false, false, true,  true, false, true,
};

// ---- Tombstones and format.ver -------------------------------------------------

Result<Tombstones> parse_tombstones(std::string_view bytes) {
  Tombstones tombstones;
  if (bytes.size() < COUNT_HEADER_SIZE) return tombstones;
  const uint64_t n = decode_fixed64(bytes.data());
  const uint64_t present = (bytes.size() - COUNT_HEADER_SIZE) / TOMBSTONE_ENTRY_SIZE;
  uint64_t offset = COUNT_HEADER_SIZE;
  for (uint64_t j = 0; j < n; ++j, offset += TOMBSTONE_ENTRY_SIZE) {
    // j <= present here, so offset cannot overflow.
    if (j >= present) {
      return fail(EngineError::corrupt_record("tombstone entry " + std::to_string(j) + " at offset " +
                                              std::to_string(offset) + " exceeds file length " +
                                              std::to_string(bytes.size())));
    }
    const char* entry = bytes.data() + offset;
    const uint8_t kind = static_cast<uint8_t>(entry[0]);
    const uint64_t id = decode_fixed64(entry + 1);
    if (kind == TOMBSTONE_KIND_NODE) {
      tombstones.nodes.insert(id);
    } else if (kind == TOMBSTONE_KIND_EDGE) {
      tombstones.edges.insert(id);
    }
  }
  return tombstones;
}

Result<Tombstones> load_tombstones(const std::string& path) {
  QM_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(path));
  return parse_tombstones(bytes);
}

namespace {

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<uint8_t>(bytes[i]));
  }
  return out + "]";
}

EngineError version_too_old(uint32_t version) {
  return EngineError::corrupt_record("segment format version " + std::to_string(version) +
                                     " is too old (minimum supported: " +
                                     std::to_string(MIN_SEGMENT_FORMAT_VERSION) + ")");
}

}  // namespace

Result<uint32_t> parse_format_version(std::string_view bytes) {
  if (bytes.size() != FORMAT_VERSION_FILE_SIZE) {
    return fail(EngineError::corrupt_record("format.ver has invalid size " + std::to_string(bytes.size()) +
                                            " (expected 8)"));
  }
  const std::string_view magic = bytes.substr(0, 4);
  const std::string_view expected(SEGMENT_FORMAT_MAGIC, 4);
  if (magic != expected) {
    return fail(EngineError::corrupt_record("format.ver has invalid magic " + byte_list(magic) + " (expected " +
                                            byte_list(expected) + ")"));
  }
  const uint32_t version = decode_fixed32(bytes.data() + 4);
  if (version < MIN_SEGMENT_FORMAT_VERSION) return fail(version_too_old(version));
  if (version > SEGMENT_FORMAT_VERSION) {
    return fail(EngineError::corrupt_record("segment format version " + std::to_string(version) +
                                            " is newer than supported version " +
                                            std::to_string(SEGMENT_FORMAT_VERSION)));
  }
  return version;
}

// ---- Open ----------------------------------------------------------------------------

namespace {

// The record count at the start of a record file or its meta file. Every
// writer puts it there, 0 for no records, so a shorter file is damage:
// CorruptRecord. Read from the file rather than through its mapping: the
// first touch of a mapping can map a whole large page of the file, and a
// segment would then hold MB of its files resident for a few counts.
Result<uint64_t> read_count_header(const std::string& dir, const char* name) {
  const std::string path = join_path(dir, name);
  QM_ASSIGN_OR_RETURN(std::string header, read_file_prefix(path, COUNT_HEADER_SIZE));
  if (header.size() < COUNT_HEADER_SIZE) {
    return fail(EngineError::corrupt_record("segment file " + path + " holds " + std::to_string(header.size()) +
                                            " bytes, too few for its 8-byte record count"));
  }
  return read_u64_at(header, 0);
}

// The record count of nodes.dat or edges.dat, which its meta file must share:
// a record file emptied or rewritten would otherwise hide its records from
// lookups by id while the meta file (and so compaction) and the indexes still
// list them.
Result<uint64_t> checked_record_count(const std::string& dir, const char* records_name, const char* meta_name) {
  QM_ASSIGN_OR_RETURN(uint64_t records, read_count_header(dir, records_name));
  QM_ASSIGN_OR_RETURN(uint64_t metas, read_count_header(dir, meta_name));
  if (records != metas) {
    return fail(EngineError::corrupt_record("segment " + dir + ": " + records_name + " has a record count of " +
                                            std::to_string(records) + " but " + meta_name + " has " +
                                            std::to_string(metas)));
  }
  return records;
}

}  // namespace

Result<SegmentReader> SegmentReader::open(const std::string& dir, uint64_t id, bool build_key_filter) {
  const std::string version_path = join_path(dir, FORMAT_VERSION_FILE);
  QM_ASSIGN_OR_RETURN(bool has_version, path_exists(version_path));
  if (!has_version) return fail(version_too_old(0));
  QM_ASSIGN_OR_RETURN(std::string version_bytes, read_whole_file(version_path));
  SegmentReader reader;
  QM_ASSIGN_OR_RETURN(reader.format_version_, parse_format_version(version_bytes));

  for (int i = 0; i < kFileCount; ++i) {
    const std::string path = join_path(dir, kFileNames[i]);
    QM_ASSIGN_OR_RETURN(reader.files_[i], kFileRequired[i] ? MappedFile::map(path) : MappedFile::map_if_exists(path));
  }
  QM_ASSIGN_OR_RETURN(reader.tombstones_, load_tombstones(join_path(dir, TOMBSTONES_FILE)));

  QM_ASSIGN_OR_RETURN(reader.node_count_, checked_record_count(dir, NODES_FILE, NODE_META_FILE));
  QM_ASSIGN_OR_RETURN(reader.edge_count_, checked_record_count(dir, EDGES_FILE, EDGE_META_FILE));
  reader.id_ = id;
  if (build_key_filter) {
    reader.key_filter_ = std::make_unique<LazyKeyFilter>();
    reader.adjacency_filter_ = std::make_unique<LazyKeyFilter>();
  }
  return reader;
}

template <class Build>
const KeyFilter* SegmentReader::built_filter(LazyKeyFilter* lazy, Build build) {
  if (lazy == nullptr) return nullptr;
  if (!lazy->ready.load(std::memory_order_acquire)) {
    std::call_once(lazy->built, [&] {
      lazy->filter = build();
      lazy->ready.store(true, std::memory_order_release);
    });
  }
  return lazy->filter ? &*lazy->filter : nullptr;
}

const KeyFilter* SegmentReader::key_filter() const {
  return built_filter(key_filter_.get(), [this] { return KeyFilter::build_from_key_index(key_index_data()); });
}

const KeyFilter* SegmentReader::adjacency_filter() const {
  return built_filter(adjacency_filter_.get(),
                      [this] { return KeyFilter::build_from_adjacency(adj_out_index(), adj_in_index()); });
}

// ---- Records by id ---------------------------------------------------------------

namespace {

// Binary searches over index files of at least this size fetch ahead (the
// file is unlikely to stay cached), while their range is at least
// kPrefetchRange entries (below that the probes share a few cache lines), or
// kKeyPrefetchRange in key_index.dat, whose entries lie apart from their
// slots. Both are large enough for the probes of the next two levels to be
// inside the range.
constexpr uint64_t kPrefetchFileSize = 4 << 20;
constexpr uint64_t kPrefetchRange = 32;
constexpr uint64_t kKeyPrefetchRange = 8;

// Key (u64 at the entry's start) of entry i of a table after an 8-byte count.
Result<uint64_t> table_key(std::string_view file, uint64_t entry_size, uint64_t i) {
  QM_ASSIGN_OR_RETURN(uint64_t at, checked_offset(COUNT_HEADER_SIZE, entry_size, i, "u64"));
  return read_u64_at(file, at);
}

// The record offset of `id` in an id table (nodes.dat / edges.dat).
Result<std::optional<uint64_t>> id_table_find(std::string_view file, uint64_t id) {
  const uint64_t n = table_count(file);
  if (n == 0) return std::nullopt;
  uint64_t lo = 0;
  uint64_t hi = n;
  // When the whole table lies inside the file no probe can fail: read it raw.
  // In a table too large to stay cached, fetch the probes of the next two
  // levels ahead so that their cache misses overlap (the range is then long
  // enough for all of them to lie inside it).
  if (table_fits(file, n, ID_TABLE_ENTRY_SIZE)) {
    const char* table = file.data() + COUNT_HEADER_SIZE;
    const bool fetch_ahead = file.size() >= kPrefetchFileSize;
    while (lo < hi) {
      const uint64_t mid = probe_of(lo, hi);
      if (fetch_ahead && hi - lo >= kPrefetchRange) {
        const uint64_t left = probe_of(lo, mid);
        const uint64_t right = probe_of(mid + 1, hi);
        __builtin_prefetch(table + ID_TABLE_ENTRY_SIZE * left);
        __builtin_prefetch(table + ID_TABLE_ENTRY_SIZE * right);
        __builtin_prefetch(table + ID_TABLE_ENTRY_SIZE * probe_of(lo, left));
        __builtin_prefetch(table + ID_TABLE_ENTRY_SIZE * probe_of(left + 1, mid));
        __builtin_prefetch(table + ID_TABLE_ENTRY_SIZE * probe_of(mid + 1, right));
        __builtin_prefetch(table + ID_TABLE_ENTRY_SIZE * probe_of(right + 1, hi));
      }
      const uint64_t key = decode_fixed64(table + ID_TABLE_ENTRY_SIZE * mid);
      if (key < id) {
        lo = mid + 1;
      } else if (key > id) {
        hi = mid;
      } else {
        return decode_fixed64(table + ID_TABLE_ENTRY_SIZE * mid + 8);
      }
    }
    return std::nullopt;
  }
  while (lo < hi) {
    const uint64_t mid = probe_of(lo, hi);
    QM_ASSIGN_OR_RETURN(uint64_t key, table_key(file, ID_TABLE_ENTRY_SIZE, mid));
    if (key < id) {
      lo = mid + 1;
    } else if (key > id) {
      hi = mid;
    } else {
      // The key read proved 8 + 16 * mid + 8 <= size, so this cannot overflow.
      QM_ASSIGN_OR_RETURN(uint64_t offset, read_u64_at(file, COUNT_HEADER_SIZE + ID_TABLE_ENTRY_SIZE * mid + 8));
      return offset;
    }
  }
  return std::nullopt;
}

Result<std::vector<std::optional<uint64_t>>> id_table_search_sorted(std::string_view file,
                                                                     std::span<const uint64_t> ids) {
  std::vector<std::optional<uint64_t>> out(ids.size());
  const uint64_t n = table_count(file);
  if (ids.empty() || n == 0) return out;
  uint64_t distinct = 1;
  for (size_t k = 1; k < ids.size(); ++k) distinct += ids[k] != ids[k - 1];
  QM_ASSIGN_OR_RETURN(bool merge, prefer_merge_scan(file, n, ID_TABLE_ENTRY_SIZE, distinct, ids.front(), ids.back()));
  if (!merge) {
    for (size_t k = 0; k < ids.size(); ++k) {
      if (k > 0 && ids[k] == ids[k - 1]) {
        out[k] = out[k - 1];
        continue;
      }
      QM_ASSIGN_OR_RETURN(out[k], id_table_find(file, ids[k]));
    }
    return out;
  }
  // When the whole table lies inside the file the walk reads it raw.
  const bool inside = table_fits(file, n, ID_TABLE_ENTRY_SIZE);
  const char* table = file.data() + COUNT_HEADER_SIZE;
  uint64_t cursor = 0;
  for (size_t k = 0; k < ids.size() && cursor < n; ++k) {
    if (k > 0 && ids[k] == ids[k - 1]) {
      out[k] = out[k - 1];
      continue;
    }
    uint64_t key = 0;
    while (cursor < n) {
      if (inside) {
        key = decode_fixed64(table + ID_TABLE_ENTRY_SIZE * cursor);
      } else {
        QM_ASSIGN_OR_RETURN(key, table_key(file, ID_TABLE_ENTRY_SIZE, cursor));
      }
      if (key >= ids[k]) break;
      ++cursor;
    }
    if (cursor < n && key == ids[k]) {
      if (inside) {
        out[k] = decode_fixed64(table + ID_TABLE_ENTRY_SIZE * cursor + 8);
      } else {
        QM_ASSIGN_OR_RETURN(out[k], read_u64_at(file, COUNT_HEADER_SIZE + ID_TABLE_ENTRY_SIZE * cursor + 8));
      }
    }
  }
  return out;
}

// Ids below the table's first key or above its last are absent without a
// search, so a batch spread over many segments of disjoint id ranges costs
// each segment only the ids that fall inside its range. The range is read
// only when the whole table lies inside the file, where no read can fail;
// otherwise every id is searched as before.
Result<std::vector<std::optional<uint64_t>>> id_table_find_sorted(std::string_view file,
                                                                   std::span<const uint64_t> ids) {
  const uint64_t n = table_count(file);
  if (ids.empty() || n == 0 || !table_fits(file, n, ID_TABLE_ENTRY_SIZE)) return id_table_search_sorted(file, ids);
  const char* table = file.data() + COUNT_HEADER_SIZE;
  const uint64_t first_key = decode_fixed64(table);
  const uint64_t last_key = decode_fixed64(table + ID_TABLE_ENTRY_SIZE * (n - 1));
  const auto begin = std::lower_bound(ids.begin(), ids.end(), first_key);
  const auto end = std::upper_bound(begin, ids.end(), last_key);
  if (begin == ids.begin() && end == ids.end()) return id_table_search_sorted(file, ids);
  std::vector<std::optional<uint64_t>> out(ids.size());
  if (begin == end) return out;
  QM_ASSIGN_OR_RETURN(auto inside, id_table_search_sorted(file, std::span<const uint64_t>(begin, end)));
  std::move(inside.begin(), inside.end(), out.begin() + (begin - ids.begin()));
  return out;
}

}  // namespace

Result<std::optional<uint64_t>> SegmentReader::node_offset(uint64_t id) const {
  return id_table_find(nodes_data(), id);
}

Result<std::optional<uint64_t>> SegmentReader::edge_offset(uint64_t id) const {
  return id_table_find(edges_data(), id);
}

Result<std::vector<std::optional<uint64_t>>> SegmentReader::node_offsets(std::span<const uint64_t> ids) const {
  return id_table_find_sorted(nodes_data(), ids);
}

Result<std::vector<std::optional<uint64_t>>> SegmentReader::edge_offsets(std::span<const uint64_t> ids) const {
  return id_table_find_sorted(edges_data(), ids);
}

Result<std::optional<NodeRecord>> SegmentReader::get_node(uint64_t id) const {
  if (is_node_deleted(id)) return std::nullopt;
  QM_ASSIGN_OR_RETURN(std::optional<uint64_t> offset, node_offset(id));
  if (!offset) return std::nullopt;
  QM_ASSIGN_OR_RETURN(NodeRecord node, decode_node_record(nodes_data(), *offset, id));
  return node;
}

Result<std::optional<EdgeRecord>> SegmentReader::get_edge(uint64_t id) const {
  if (is_edge_deleted(id)) return std::nullopt;
  QM_ASSIGN_OR_RETURN(std::optional<uint64_t> offset, edge_offset(id));
  if (!offset) return std::nullopt;
  QM_ASSIGN_OR_RETURN(EdgeRecord edge, decode_edge_record(edges_data(), *offset, id));
  return edge;
}

// Field by field, so that a short file reports the first field it lacks.
Result<NodeMeta> SegmentReader::node_meta(uint64_t index) const {
  const std::string_view f = node_meta_data();
  QM_ASSIGN_OR_RETURN(uint64_t at, checked_offset(COUNT_HEADER_SIZE, NODE_META_SIZE, index, "u64"));
  NodeMeta meta;
  QM_ASSIGN_OR_RETURN(meta.node_id, read_u64_at(f, at));
  QM_ASSIGN_OR_RETURN(meta.record_offset, read_u64_at(f, at + 8));
  QM_ASSIGN_OR_RETURN(meta.record_len, read_u32_at(f, at + 16));
  QM_ASSIGN_OR_RETURN(meta.type_id, read_u32_at(f, at + 20));
  QM_ASSIGN_OR_RETURN(meta.updated_at, read_i64_at(f, at + 24));
  QM_ASSIGN_OR_RETURN(meta.weight, read_f32_at(f, at + 32));
  QM_ASSIGN_OR_RETURN(meta.key_len, read_u16_at(f, at + 36));
  QM_ASSIGN_OR_RETURN(meta.prop_hash_offset, read_u64_at(f, at + 38));
  QM_ASSIGN_OR_RETURN(meta.prop_hash_count, read_u32_at(f, at + 46));
  return meta;
}

Result<EdgeMeta> SegmentReader::edge_meta(uint64_t index) const {
  const std::string_view f = edge_meta_data();
  QM_ASSIGN_OR_RETURN(uint64_t at, checked_offset(COUNT_HEADER_SIZE, EDGE_META_SIZE, index, "u64"));
  EdgeMeta meta;
  QM_ASSIGN_OR_RETURN(meta.edge_id, read_u64_at(f, at));
  QM_ASSIGN_OR_RETURN(meta.record_offset, read_u64_at(f, at + 8));
  QM_ASSIGN_OR_RETURN(meta.record_len, read_u32_at(f, at + 16));
  QM_ASSIGN_OR_RETURN(meta.from_id, read_u64_at(f, at + 20));
  QM_ASSIGN_OR_RETURN(meta.to_id, read_u64_at(f, at + 28));
  QM_ASSIGN_OR_RETURN(meta.type_id, read_u32_at(f, at + 36));
  QM_ASSIGN_OR_RETURN(meta.updated_at, read_i64_at(f, at + 40));
  QM_ASSIGN_OR_RETURN(meta.weight, read_f32_at(f, at + 48));
  QM_ASSIGN_OR_RETURN(meta.valid_from, read_i64_at(f, at + 52));
  QM_ASSIGN_OR_RETURN(meta.valid_to, read_i64_at(f, at + 60));
  return meta;
}

// ---- Type and property indexes -----------------------------------------------------

Result<std::string_view> checked_id_array(std::string_view file, uint64_t offset, uint64_t count) {
  if (count == 0) return std::string_view();
  const uint64_t present = offset <= file.size() ? (file.size() - offset) / 8 : 0;
  if (count > present) {
    // The first id that is not all there names the failure, as reading the
    // ids one by one would.
    const Result<uint64_t> first_missing = read_u64_at(file, offset + 8 * present);
    if (!first_missing) return fail(first_missing.error());
    throw BrokenInvariant("checked_id_array: an id past the file's end was readable");
  }
  return file.substr(offset, count * 8);
}

namespace {

// Reads the ids of a checked array, leaving out those in `deleted`.
std::vector<uint64_t> ids_without(std::string_view array, const IdSet& deleted) {
  std::vector<uint64_t> ids;
  ids.reserve(array.size() / 8);
  for (uint64_t at = 0; at < array.size(); at += 8) {
    const uint64_t id = decode_fixed64(array.data() + at);
    if (deleted.empty() || !deleted.contains(id)) ids.push_back(id);
  }
  return ids;
}

// Binary search of a sorted table of fixed-size entries behind its u64 count:
// `compare(at)` orders the entry at byte `at` against the wanted key. Returns
// the offset of an equal entry, if any. `width` names the first field read, for
// the overflow message.
template <class Compare>
Result<std::optional<uint64_t>> find_entry(std::string_view file, uint64_t entry_size, const char* width,
                                           Compare&& compare) {
  uint64_t lo = 0;
  uint64_t hi = table_count(file);
  while (lo < hi) {
    const uint64_t mid = probe_of(lo, hi);
    QM_ASSIGN_OR_RETURN(uint64_t at, checked_offset(COUNT_HEADER_SIZE, entry_size, mid, width));
    QM_ASSIGN_OR_RETURN(std::strong_ordering order, compare(at));
    if (order < 0) {
      lo = mid + 1;
    } else if (order > 0) {
      hi = mid;
    } else {
      return std::optional<uint64_t>(at);
    }
  }
  return std::optional<uint64_t>();
}

}  // namespace

Result<std::string_view> type_index_id_array(std::string_view file, uint32_t type_id) {
  QM_ASSIGN_OR_RETURN(std::optional<uint64_t> at,
                      find_entry(file, TYPE_INDEX_ENTRY_SIZE, "u32", [&](uint64_t at) -> Result<std::strong_ordering> {
                        QM_ASSIGN_OR_RETURN(uint32_t key, read_u32_at(file, at));
                        return key <=> type_id;
                      }));
  if (!at) return std::string_view();
  QM_ASSIGN_OR_RETURN(uint64_t offset, read_u64_at(file, *at + 4));
  QM_ASSIGN_OR_RETURN(uint32_t count, read_u32_at(file, *at + 12));
  return checked_id_array(file, offset, count);
}

Result<std::vector<uint64_t>> type_index_lookup(std::string_view file, uint32_t type_id, const IdSet& deleted) {
  QM_ASSIGN_OR_RETURN(std::string_view array, type_index_id_array(file, type_id));
  return ids_without(array, deleted);
}

Result<std::vector<uint64_t>> SegmentReader::node_ids_by_type(uint32_t type_id) const {
  return type_index_lookup(node_type_index_data(), type_id, deleted_nodes());
}

Result<std::vector<uint64_t>> SegmentReader::edge_ids_by_type(uint32_t type_id) const {
  return type_index_lookup(edge_type_index_data(), type_id, deleted_edges());
}

Result<std::string_view> SegmentReader::node_type_id_array(uint32_t type_id) const {
  return type_index_id_array(node_type_index_data(), type_id);
}

Result<std::string_view> SegmentReader::edge_type_id_array(uint32_t type_id) const {
  return type_index_id_array(edge_type_index_data(), type_id);
}

Result<std::string_view> SegmentReader::prop_id_array(uint32_t type_id, uint64_t name_hash,
                                                      uint64_t value_hash) const {
  const std::string_view file = prop_index_data();
  const auto wanted = std::tie(type_id, name_hash, value_hash);
  QM_ASSIGN_OR_RETURN(std::optional<uint64_t> at,
                      find_entry(file, PROP_INDEX_ENTRY_SIZE, "u32", [&](uint64_t at) -> Result<std::strong_ordering> {
                        QM_ASSIGN_OR_RETURN(uint32_t entry_type, read_u32_at(file, at));
                        QM_ASSIGN_OR_RETURN(uint64_t entry_name, read_u64_at(file, at + 4));
                        QM_ASSIGN_OR_RETURN(uint64_t entry_value, read_u64_at(file, at + 12));
                        return std::tie(entry_type, entry_name, entry_value) <=> wanted;
                      }));
  if (!at) return std::string_view();
  QM_ASSIGN_OR_RETURN(uint64_t offset, read_u64_at(file, *at + 20));
  QM_ASSIGN_OR_RETURN(uint32_t count, read_u32_at(file, *at + 28));
  return checked_id_array(file, offset, count);
}

Result<std::vector<uint64_t>> SegmentReader::find_by_prop(uint32_t type_id, uint64_t name_hash,
                                                          uint64_t value_hash) const {
  QM_ASSIGN_OR_RETURN(std::string_view array, prop_id_array(type_id, name_hash, value_hash));
  return ids_without(array, deleted_nodes());
}

// ---- Key, triple and time indexes ----------------------------------------------------

Result<KeyIndexEntry> SegmentReader::key_index_entry(uint64_t index) const {
  const std::string_view file = key_index_data();
  QM_ASSIGN_OR_RETURN(uint64_t slot, checked_offset(COUNT_HEADER_SIZE, KEY_INDEX_OFFSET_SIZE, index, "u64"));
  QM_ASSIGN_OR_RETURN(uint64_t at, read_u64_at(file, slot));
  KeyIndexEntry entry;
  QM_ASSIGN_OR_RETURN(entry.type_id, read_u32_at(file, at));
  QM_ASSIGN_OR_RETURN(entry.node_id, read_u64_at(file, at + 4));
  QM_ASSIGN_OR_RETURN(uint16_t key_len, read_u16_at(file, at + 12));
  QM_ASSIGN_OR_RETURN(entry.key, read_slice_at(file, at + 14, key_len));
  return entry;
}

namespace {

// The key_index.dat entry at `at` when all its bytes lie inside the file; none
// otherwise (the caller then reads it with the checked readers, which name the
// missing bytes).
std::optional<KeyIndexEntry> key_entry_if_inside(std::string_view file, uint64_t at) {
  if (at > file.size() || file.size() - at < KEY_INDEX_ENTRY_FIXED_SIZE) return std::nullopt;
  const char* p = file.data() + at;
  const uint16_t key_len = decode_fixed16(p + 12);
  if (file.size() - at - KEY_INDEX_ENTRY_FIXED_SIZE < key_len) return std::nullopt;
  return KeyIndexEntry{decode_fixed32(p), decode_fixed64(p + 4),
                       std::string_view(p + KEY_INDEX_ENTRY_FIXED_SIZE, key_len)};
}

// True when every byte is below 0x80 (then the bytes are valid UTF-8); the
// common case, tested without a call.
inline bool is_ascii(std::string_view bytes) {
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    bits |= word;
  }
  for (; i < bytes.size(); ++i) bits |= static_cast<uint8_t>(bytes[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}

// Order of an entry against the wanted (type id, key): type ids unsigned, then
// key bytes as unsigned chars, a proper prefix first.
int compare_key_entry(const KeyIndexEntry& entry, uint32_t type_id, std::string_view key) {
  if (entry.type_id != type_id) return entry.type_id < type_id ? -1 : 1;
  return entry.key.compare(key);
}

}  // namespace

Result<std::optional<uint64_t>> SegmentReader::find_node_by_key(uint32_t type_id, std::string_view key) const {
  const KeyFilter* filter = key_filter();
  if (filter && !filter->may_contain(type_id, key)) return std::nullopt;
  const std::string_view file = key_index_data();
  const uint64_t n = table_count(file);
  if (n == 0) return std::nullopt;
  // With the whole offset table inside the file, its slots are read raw. In
  // an index too large to stay cached, the search also fetches ahead the
  // entries of both possible next probes (their slots were fetched a step
  // earlier) and the slots of the four probes after them, so that the cache
  // misses of successive levels overlap.
  const bool table_inside = table_fits(file, n, KEY_INDEX_OFFSET_SIZE);
  const bool fetch_ahead = table_inside && file.size() >= kPrefetchFileSize;
  const char* slots = file.data() + COUNT_HEADER_SIZE;
  // The entry of probe i; an offset past the file fetches its last byte.
  const auto fetch_entry = [&](uint64_t i) {
    const uint64_t at = decode_fixed64(slots + KEY_INDEX_OFFSET_SIZE * i);
    __builtin_prefetch(file.data() + std::min<uint64_t>(at, file.size() - 1));
  };
  uint64_t lo = 0;
  uint64_t hi = n;
  while (lo < hi) {
    const uint64_t mid = probe_of(lo, hi);
    std::optional<KeyIndexEntry> entry;
    if (table_inside) {
      if (fetch_ahead && hi - lo >= kKeyPrefetchRange) {
        const uint64_t left = probe_of(lo, mid);
        const uint64_t right = probe_of(mid + 1, hi);
        fetch_entry(left);
        fetch_entry(right);
        __builtin_prefetch(slots + KEY_INDEX_OFFSET_SIZE * probe_of(lo, left));
        __builtin_prefetch(slots + KEY_INDEX_OFFSET_SIZE * probe_of(left + 1, mid));
        __builtin_prefetch(slots + KEY_INDEX_OFFSET_SIZE * probe_of(mid + 1, right));
        __builtin_prefetch(slots + KEY_INDEX_OFFSET_SIZE * probe_of(right + 1, hi));
      }
      entry = key_entry_if_inside(file, decode_fixed64(slots + KEY_INDEX_OFFSET_SIZE * mid));
    }
    if (!entry) {
      QM_ASSIGN_OR_RETURN(entry, key_index_entry(mid));
    }
    if (!is_ascii(entry->key) && !is_valid_utf8(entry->key)) {
      const uint64_t key_at = static_cast<uint64_t>(entry->key.data() - file.data());
      return fail(EngineError::corrupt_record("invalid UTF-8 in key index at offset " + std::to_string(key_at)));
    }
    const int order = compare_key_entry(*entry, type_id, key);
    if (order < 0) {
      lo = mid + 1;
    } else if (order > 0) {
      hi = mid;
    } else {
      return entry->node_id;
    }
  }
  return std::nullopt;
}

namespace {

// One entry of edge_triple_index.dat.
struct TripleEntry {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t type_id = 0;
  uint64_t edge_id = 0;

  auto triple() const { return std::tie(from_id, to_id, type_id); }
};

// Entry `i` of edge_triple_index.dat: read raw when the caller has checked
// that the whole table lies inside the file (`inside`), else field by field
// through the checked readers.
Result<TripleEntry> triple_entry(std::string_view file, uint64_t i, bool inside) {
  if (inside) {
    const char* p = file.data() + COUNT_HEADER_SIZE + EDGE_TRIPLE_ENTRY_SIZE * i;
    return TripleEntry{decode_fixed64(p), decode_fixed64(p + 8), decode_fixed32(p + 16), decode_fixed64(p + 20)};
  }
  QM_ASSIGN_OR_RETURN(uint64_t at, checked_offset(COUNT_HEADER_SIZE, EDGE_TRIPLE_ENTRY_SIZE, i, "u64"));
  TripleEntry entry;
  QM_ASSIGN_OR_RETURN(entry.from_id, read_u64_at(file, at));
  QM_ASSIGN_OR_RETURN(entry.to_id, read_u64_at(file, at + 8));
  QM_ASSIGN_OR_RETURN(entry.type_id, read_u32_at(file, at + 16));
  QM_ASSIGN_OR_RETURN(entry.edge_id, read_u64_at(file, at + 20));
  return entry;
}

}  // namespace

Status SegmentReader::append_edge_ids_by_triple(uint64_t from_id, uint64_t to_id, uint32_t type_id,
                                                std::vector<uint64_t>& out) const {
  const std::string_view file = edge_triple_index_data();
  const uint64_t n = table_count(file);
  if (n == 0) return {};
  const bool inside = table_fits(file, n, EDGE_TRIPLE_ENTRY_SIZE);
  const auto wanted = std::tie(from_id, to_id, type_id);
  // The first entry not below the triple.
  uint64_t lo = 0;
  uint64_t hi = n;
  while (lo < hi) {
    const uint64_t mid = probe_of(lo, hi);
    QM_ASSIGN_OR_RETURN(TripleEntry entry, triple_entry(file, mid, inside));
    if (entry.triple() < wanted) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (uint64_t i = lo; i < n; ++i) {
    QM_ASSIGN_OR_RETURN(TripleEntry entry, triple_entry(file, i, inside));
    if (entry.triple() != wanted) break;
    out.push_back(entry.edge_id);
  }
  return {};
}

std::optional<uint64_t> SegmentReader::highest_edge_id() const {
  const std::string_view file = edges_data();
  const uint64_t n = table_count(file);
  if (n == 0 || !table_fits(file, n, ID_TABLE_ENTRY_SIZE)) return std::nullopt;
  return decode_fixed64(file.data() + COUNT_HEADER_SIZE + ID_TABLE_ENTRY_SIZE * (n - 1));
}

Result<std::vector<uint64_t>> SegmentReader::find_by_time_range(uint32_t type_id, int64_t from, int64_t to) const {
  const std::string_view file = timestamp_index_data();
  if (file.size() < COUNT_HEADER_SIZE) {
    return fail(EngineError::corrupt_record("timestamp_index.dat missing or truncated (< 8 bytes)"));
  }
  const uint64_t n = decode_fixed64(file.data());
  std::vector<uint64_t> ids;
  if (n == 0 || from > to) return ids;
  // First entry whose (type id, updated_at) is not below (type_id, from).
  uint64_t lo = 0;
  uint64_t hi = n;
  while (lo < hi) {
    const uint64_t mid = probe_of(lo, hi);
    QM_ASSIGN_OR_RETURN(uint64_t at, checked_offset(COUNT_HEADER_SIZE, TIMESTAMP_ENTRY_SIZE, mid, "u32"));
    QM_ASSIGN_OR_RETURN(uint32_t entry_type, read_u32_at(file, at));
    QM_ASSIGN_OR_RETURN(int64_t entry_time, read_i64_at(file, at + 4));
    if (std::tie(entry_type, entry_time) < std::tie(type_id, from)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (uint64_t j = lo; j < n; ++j) {
    QM_ASSIGN_OR_RETURN(uint64_t at, checked_offset(COUNT_HEADER_SIZE, TIMESTAMP_ENTRY_SIZE, j, "u32"));
    QM_ASSIGN_OR_RETURN(uint32_t entry_type, read_u32_at(file, at));
    QM_ASSIGN_OR_RETURN(int64_t entry_time, read_i64_at(file, at + 4));
    if (entry_type != type_id || entry_time > to) break;
    QM_ASSIGN_OR_RETURN(uint64_t node_id, read_u64_at(file, at + 12));
    if (!is_node_deleted(node_id)) ids.push_back(node_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- prefer_merge_scan ----------------------------------------------------------------

namespace {

// Index of the first entry whose key is >= target (or > target when `strict`).
Result<uint64_t> table_bound(std::string_view table, uint64_t n, uint64_t entry_size, uint64_t target, bool strict) {
  // When the n entries lie inside the table no probe can fail: read them raw.
  const bool inside = table_fits(table, n, entry_size);
  uint64_t lo = 0;
  uint64_t hi = n;
  while (lo < hi) {
    const uint64_t mid = probe_of(lo, hi);
    uint64_t key;
    if (inside) {
      key = decode_fixed64(table.data() + COUNT_HEADER_SIZE + entry_size * mid);
    } else {
      QM_ASSIGN_OR_RETURN(key, table_key(table, entry_size, mid));
    }
    if (key < target || (strict && key == target)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

Result<bool> prefer_merge_scan(std::string_view table, uint64_t n, uint64_t entry_size, uint64_t d,
                               uint64_t first_id, uint64_t last_id) {
  if (d <= 2 || n <= 1) return false;
  QM_ASSIGN_OR_RETURN(uint64_t lo, table_bound(table, n, entry_size, first_id, false));
  QM_ASSIGN_OR_RETURN(uint64_t hi, table_bound(table, n, entry_size, last_id, true));
  const uint64_t range = hi > lo ? hi - lo : 0;
  const uint64_t h = std::max(range, d);
  const uint64_t log_n = static_cast<uint64_t>(std::bit_width(n - 1));
  uint64_t bound;
  if (__builtin_mul_overflow(MERGE_SCAN_FACTOR, d, &bound) || __builtin_mul_overflow(bound, log_n, &bound)) {
    bound = UINT64_MAX;
  }
  return h < bound;
}

}  // namespace quillmere
