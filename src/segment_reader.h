// SegmentReader: one open, immutable segment directory. Its data files are
// memory-mapped read-only; only format.ver and tombstones.dat are read whole
// (the deletions are kept as two hash sets), and key_index.dat is walked once,
// by the first lookup by key, to build the in-memory key filter
// (key_filter.h). Every read of a mapped byte goes through the bounds-checked
// readers of coding.h, so a truncated or damaged file yields CorruptRecord
// naming the offset and the length, never a read outside the mapping. A
// failed lookup leaves the reader usable.
//
// Point lookups (by id, key, triple), the type, property and time indexes and
// the metadata entries are here; adjacency reads are in
// segment_adjacency.cc.
//
// Thread-safety: immutable after open; all const methods may be called from
// any number of threads at once. The engine uses a reader under its mutex, the
// background compaction its own readers on its own thread. The files must not
// change while mapped (segments are immutable once renamed into place). Views
// handed out (string_view into the maps) live as long as the reader.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "key_filter.h"
#include "mapped_file.h"
#include "records.h"
#include "segment_format.h"

namespace quillmere {

using IdSet = absl::flat_hash_set<uint64_t>;
// A type filter: a null pointer lets every edge type through; a list lets
// only its types through, so an empty list selects nothing.
using TypeFilter = std::vector<uint32_t>;
// Neighbour lists by node id (neighbors_batch's output).
using NeighborMap = absl::flat_hash_map<uint64_t, std::vector<NeighborEntry>>;

// The deletions recorded by one segment.
struct Tombstones {
  IdSet nodes;
  IdSet edges;
};

// Parses the bytes of tombstones.dat. Fewer than 8 bytes: no deletions.
// CorruptRecord "tombstone entry {j} at offset {8+17j} exceeds file length {}"
// when the count promises more entries than the bytes hold. Entries of a kind
// other than node (0) or edge (1) are ignored, as are bytes after the last.
Result<Tombstones> parse_tombstones(std::string_view bytes);
// Reads tombstones.dat whole (a read failure, absence included, is Io) and parses it.
Result<Tombstones> load_tombstones(const std::string& path);

// Checks the 8 bytes of format.ver and returns the version (always
// SEGMENT_FORMAT_VERSION on success). CorruptRecord for a wrong size, magic or
// version.
Result<uint32_t> parse_format_version(std::string_view bytes);

// One entry of key_index.dat; `key` points into the mapped file and has not
// been checked for UTF-8.
struct KeyIndexEntry {
  uint32_t type_id = 0;
  uint64_t node_id = 0;
  std::string_view key;
};

// The `count` u64 ids at `offset` of `file`, as a view of their bytes inside
// the file, checked once as a whole so that its ids may then be read raw.
// When they are not all there: the CorruptRecord that reading them one by one
// would meet first ("u64 read at offset {} exceeds data length {}" or "u64
// offset overflow").
Result<std::string_view> checked_id_array(std::string_view file, uint64_t offset, uint64_t count);

// The id array listed under `type_id` by a node_type_index.dat or
// edge_type_index.dat image (the whole file; empty or absent gives none), as
// checked_id_array returns it: ascending as written, deleted ids included.
Result<std::string_view> type_index_id_array(std::string_view file, uint32_t type_id);
// The same ids, without those in `deleted`.
Result<std::vector<uint64_t>> type_index_lookup(std::string_view file, uint32_t type_id, const IdSet& deleted);

constexpr uint64_t MERGE_SCAN_FACTOR = 4;

// Decides, for a sorted batch of d distinct ids between first_id and last_id
// against a table of n entries of entry_size bytes (entry i at 8 +
// entry_size * i, its u64 key at its start, keys ascending), whether one merge
// walk (true) or one binary search per id (false) is cheaper. Never changes a
// result, only its cost. Read errors of the table are returned.
Result<bool> prefer_merge_scan(std::string_view table, uint64_t n, uint64_t entry_size, uint64_t d,
                               uint64_t first_id, uint64_t last_id);

// Decodes one adjacency group of `count` entries starting at `dat_offset` of
// the data file and appends its entries, with `type_id`, to `out`. Entries
// whose edge is in `deleted_edges` or whose neighbour is in `deleted_nodes`
// are skipped but still advance the edge id delta chain.
Status decode_adjacency_group(std::string_view data, uint64_t dat_offset, uint32_t count, uint32_t type_id,
                              const IdSet& deleted_edges, const IdSet& deleted_nodes,
                              std::vector<NeighborEntry>& out);

class SegmentReader {
 public:
  // Opens the segment in `dir` (its final directory) as segment `id`: checks
  // format.ver, maps the required and optional files, loads the tombstones,
  // reads the record counts. Fails with CorruptRecord for a bad or absent
  // format.ver, for a nodes.dat, edges.dat, node_meta.dat or edge_meta.dat
  // shorter than its 8-byte count (every writer writes it), or for a record
  // file whose count differs from its meta file's (the message names the
  // files and `dir`); Io for an absent or unmappable required file or an
  // unreadable tombstones.dat; nothing stays open after a failure. With
  // `build_key_filter` the reader keeps in-memory filters that let
  // find_node_by_key and the adjacency reads answer "absent" without a
  // search; a reader used only for a merge has no need of them. Each is built
  // by its first lookup (one pass over key_index.dat, or over both adjacency
  // indexes), not here, so that opening a database stays cheap.
  static Result<SegmentReader> open(const std::string& dir, uint64_t id, bool build_key_filter = true);

  SegmentReader(SegmentReader&&) noexcept = default;
  SegmentReader& operator=(SegmentReader&&) noexcept = default;
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  uint64_t id() const { return id_; }
  // The u64 at the start of nodes.dat / edges.dat (and of its meta file).
  uint64_t node_count() const { return node_count_; }
  uint64_t edge_count() const { return edge_count_; }
  uint32_t format_version() const { return format_version_; }

  const IdSet& deleted_nodes() const { return tombstones_.nodes; }
  const IdSet& deleted_edges() const { return tombstones_.edges; }
  bool is_node_deleted(uint64_t id) const { return !tombstones_.nodes.empty() && tombstones_.nodes.contains(id); }
  bool is_edge_deleted(uint64_t id) const { return !tombstones_.edges.empty() && tombstones_.edges.contains(id); }

  // The mapped files, whole (empty for a zero-length or absent optional file).
  std::string_view nodes_data() const { return file(kNodes); }
  std::string_view edges_data() const { return file(kEdges); }
  std::string_view adj_out_index() const { return file(kAdjOutIndex); }
  std::string_view adj_out_data() const { return file(kAdjOutData); }
  std::string_view adj_in_index() const { return file(kAdjInIndex); }
  std::string_view adj_in_data() const { return file(kAdjInData); }
  std::string_view key_index_data() const { return file(kKeyIndex); }
  std::string_view node_type_index_data() const { return file(kNodeTypeIndex); }
  std::string_view edge_type_index_data() const { return file(kEdgeTypeIndex); }
  std::string_view prop_index_data() const { return file(kPropIndex); }
  std::string_view edge_triple_index_data() const { return file(kEdgeTripleIndex); }
  std::string_view node_meta_data() const { return file(kNodeMeta); }
  std::string_view edge_meta_data() const { return file(kEdgeMeta); }
  std::string_view node_prop_hashes_data() const { return file(kNodePropHashes); }
  std::string_view timestamp_index_data() const { return file(kTimestampIndex); }

  // ---- Records by id ----

  // Offset of the record of `id` in nodes.dat / edges.dat by binary search
  // of the id table; none if the table lacks it. Tombstones are not consulted.
  Result<std::optional<uint64_t>> node_offset(uint64_t id) const;
  Result<std::optional<uint64_t>> edge_offset(uint64_t id) const;
  // Offsets of a batch of ascending ids (repeats allowed), position by
  // position; by one merge walk or by binary searches as prefer_merge_scan
  // decides. Tombstones are not consulted.
  Result<std::vector<std::optional<uint64_t>>> node_offsets(std::span<const uint64_t> ascending_ids) const;
  Result<std::vector<std::optional<uint64_t>>> edge_offsets(std::span<const uint64_t> ascending_ids) const;

  // The record of `id` in this segment; none when this segment's tombstones
  // hold the id (even if it also holds a record) or its id table lacks it.
  Result<std::optional<NodeRecord>> get_node(uint64_t id) const;
  Result<std::optional<EdgeRecord>> get_edge(uint64_t id) const;

  // Entry `index` of node_meta.dat / edge_meta.dat (the count at the head of
  // the file is not consulted: the caller passes an index below it).
  Result<NodeMeta> node_meta(uint64_t index) const;
  Result<EdgeMeta> edge_meta(uint64_t index) const;

  // ---- Indexes ----

  // The id arrays of the type and property indexes in place (see
  // checked_id_array): ascending, this segment's deletions still in them, a
  // view into the mapping that lives as long as the reader. Readers that merge
  // many runs read them lazily instead of copying every id.
  Result<std::string_view> node_type_id_array(uint32_t type_id) const;
  Result<std::string_view> edge_type_id_array(uint32_t type_id) const;
  Result<std::string_view> prop_id_array(uint32_t type_id, uint64_t name_hash, uint64_t value_hash) const;

  // Live ids of one type, ascending (absent index: none).
  Result<std::vector<uint64_t>> node_ids_by_type(uint32_t type_id) const;
  Result<std::vector<uint64_t>> edge_ids_by_type(uint32_t type_id) const;
  // Node ids listed under (type, name hash, value hash) in prop_index.dat,
  // ascending, without deleted nodes. Candidates only: the caller confirms.
  Result<std::vector<uint64_t>> find_by_prop(uint32_t type_id, uint64_t name_hash, uint64_t value_hash) const;

  // Entry `index` of key_index.dat.
  Result<KeyIndexEntry> key_index_entry(uint64_t index) const;
  // Node id under (type_id, key) in key_index.dat, none if absent.
  // Tombstones are not consulted. Every key the search visits must be valid
  // UTF-8, else CorruptRecord "invalid UTF-8 in key index at offset {}". A
  // key the key filter rules out is absent without a search (the filter
  // exists only when every entry of the index is whole and valid, so no
  // error is passed over).
  Result<std::optional<uint64_t>> find_node_by_key(uint32_t type_id, std::string_view key) const;
  // Whether lookups by key go through the filter (building it if not yet
  // built).
  bool has_key_filter() const { return key_filter() != nullptr; }
  // Appends every edge id listed under (from, to, type) in
  // edge_triple_index.dat, in file order (this build writes equal triples
  // by edge id; callers must not rely on it): one binary search for the
  // first, then a walk over
  // the equal entries after it. An absent triple costs the search alone;
  // an absent index appends nothing. Tombstones are not consulted.
  Status append_edge_ids_by_triple(uint64_t from_id, uint64_t to_id, uint32_t type_id,
                                   std::vector<uint64_t>& out) const;
  // The last id of the edges.dat id table, the highest edge id this segment
  // holds a record of (so no index of it names a higher one); none when the
  // table is empty or does not lie whole inside the file.
  std::optional<uint64_t> highest_edge_id() const;
  // Node ids whose timestamp_index.dat entry has this type and from <=
  // updated_at <= to, without deleted nodes, ascending. CorruptRecord
  // "timestamp_index.dat missing or truncated (< 8 bytes)" for a file shorter
  // than its count, even when from > to.
  Result<std::vector<uint64_t>> find_by_time_range(uint32_t type_id, int64_t from, int64_t to) const;

  // ---- Adjacency (segment_adjacency.cc) ----

  // Appends the entries of `node_id` from one direction's index/data pair:
  // groups in index order (ascending type id), entries of a group by
  // ascending edge id; deleted edges and deleted neighbours are left out.
  Status adjacency_of(std::string_view index, std::string_view data, uint64_t node_id, const TypeFilter* type_filter,
                      std::vector<NeighborEntry>& out) const;
  // Every entry this segment holds for `node_id`, valid or not. Both: the
  // outgoing entries, then the incoming ones, an edge id already listed
  // (a self-loop) dropped.
  Result<std::vector<NeighborEntry>> neighbors(uint64_t node_id, Direction direction,
                                               const TypeFilter* type_filter) const;
  // One direction (Outgoing or Incoming; Both is a caller bug and throws
  // BrokenInvariant) for ascending distinct ids: appends
  // each id's entries to out[id]; an id with a group that passes the filter
  // gets a list even if all its entries are deleted; one without gets no key.
  // On error `out` holds a partial result the caller discards.
  Status neighbors_batch(Direction direction, std::span<const uint64_t> ascending_ids, const TypeFilter* type_filter,
                         NeighborMap& out) const;

 private:
  enum FileIndex : uint8_t {
    kNodes, kEdges, kAdjOutIndex, kAdjOutData, kAdjInIndex, kAdjInData, kKeyIndex, kNodeTypeIndex,
    kEdgeTypeIndex, kPropIndex, kEdgeTripleIndex, kNodeMeta, kEdgeMeta, kNodePropHashes, kTimestampIndex,
    kFileCount,
  };
  static const char* const kFileNames[kFileCount];
  static const bool kFileRequired[kFileCount];

  SegmentReader() = default;
  std::string_view file(FileIndex index) const { return files_[index].bytes(); }

  std::array<MappedFile, kFileCount> files_;
  Tombstones tombstones_;
  // The key filter, or null when none is usable (not wanted, or the index
  // has a damaged entry). Builds it on the first call; safe to call from
  // several threads at once.
  const KeyFilter* key_filter() const;
  // Likewise the filter over the adjacency indexes' node ids.
  const KeyFilter* adjacency_filter() const;

  // A filter built by its first use. `ready` spares later uses the cost of
  // std::call_once, which sets thread-local state on every call.
  struct LazyKeyFilter {
    std::once_flag built;
    std::atomic<bool> ready{false};
    std::optional<KeyFilter> filter;
  };
  template <class Build>
  static const KeyFilter* built_filter(LazyKeyFilter* lazy, Build build);
  // Null for a reader opened without filters.
  std::unique_ptr<LazyKeyFilter> key_filter_;
  std::unique_ptr<LazyKeyFilter> adjacency_filter_;
  uint64_t id_ = 0;
  uint64_t node_count_ = 0;
  uint64_t edge_count_ = 0;
  uint32_t format_version_ = 0;
};

}  // namespace quillmere
