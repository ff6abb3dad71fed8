// The segment writer: write_segment turns a frozen Memtable into the
// seventeen files of a segment directory; the per-file builders below take
// flat rows (sorting them themselves) so that the compaction writer produces
// the same bytes from its own inputs. The files are built by independent
// tasks running at once (inline when no thread can be started); each data
// file is written in large chunks, fsynced and closed by its task. format.ver
// is written last, after every task has finished, and fsynced too, then the
// directory.
//
// Installing a written segment (rename of "seg_N.tmp" to "seg_N" made durable
// by an fsync of segments/) and creating segments/ durably are here too.
//
// Thread-safety: the functions share no state; each call writes only into the
// directory it is given. write_segment reads the memtable, so the caller must
// keep it from changing meanwhile (the engine holds its mutex).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunked_file.h"
#include "error.h"
#include "page_allocator.h"

namespace quillmere {

class Memtable;

// What a written segment holds (the SegmentInfo counts).
struct SegmentCounts {
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

// Writes every file of a segment from `memtable` into `dir` (an existing,
// normally ".tmp", directory). Independent tasks, at once: nodes.dat then
// node_meta.dat with node_prop_hashes.dat; edges.dat then edge_meta.dat;
// adj_out.idx/.dat; adj_in.idx/.dat; key_index.dat; node_type_index.dat;
// edge_type_index.dat; prop_index.dat; edge_triple_index.dat;
// timestamp_index.dat; tombstones.dat. When all have finished (each data file
// fsynced), format.ver, then an fsync of `dir`. Every order comes from an
// explicit sort, so the bytes do not depend on the memtable's hash iteration
// order nor on the threads. A failing task stops, the others finish, and
// format.ver is not written (files already written stay for the caller to
// remove with `dir`); the error reported is that of the first failing task in
// the order above: Io, Serialization for a key longer than 65535 bytes or an
// unencodable property map.
Result<SegmentCounts> write_segment(const std::string& dir, const Memtable& memtable);

// ---- Per-file builders (shared with the compaction writer) ----------------------

// One adjacency entry, filed under the group (node_id, type_id).
struct AdjacencyRow {
  uint64_t node_id = 0;  // the node the group belongs to
  uint32_t type_id = 0;
  uint64_t edge_id = 0;
  uint64_t neighbor_id = 0;
  float weight = 0.0f;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};
// Sorts `rows` by (node id, type id, edge id) and writes <prefix>.idx and
// <prefix>.dat ("adj_out" or "adj_in").
Status write_adjacency(const std::string& dir, std::string_view prefix, PageVector<AdjacencyRow>& rows);

// The same two files from rows that arrive already in (node id, type id, edge
// id) order, a block at a time, so that no caller needs them all at once; a
// group may continue from one block into the next. The same rows give the
// same bytes as write_adjacency. Serialization for a group of more than
// 2^32 - 1 rows; another number of groups than announced throws
// BrokenInvariant (rows out of order are not detected: the caller orders).
class AdjacencyFileWriter {
 public:
  // `group_count`: the distinct (node id, type id) pairs of all the rows to
  // come (the index file starts with it).
  static Result<AdjacencyFileWriter> create(const std::string& dir, std::string_view prefix, uint64_t group_count);
  Status add(std::span<const AdjacencyRow> rows);
  // Writes the last group, then fsyncs and closes both files.
  Status finish();

 private:
  AdjacencyFileWriter(ChunkedFile index, ChunkedFile data, uint64_t group_count);
  Status close_group();

  ChunkedFile index_;
  ChunkedFile data_;
  uint64_t groups_left_;
  bool open_ = false;           // a group has begun and not been written
  AdjacencyRow first_;          // the open group's first row
  uint64_t previous_edge_ = 0;  // the open group's last edge id
  uint64_t count_ = 0;          // the open group's rows
  uint64_t dat_offset_ = 0;     // where the open group starts in the data file
  std::string group_;           // the open group's encoded entries
  std::string entry_;
};

struct TypedId {
  uint32_t type_id = 0;
  uint64_t id = 0;
};
// Sorts and de-duplicates `rows` and writes <prefix>.dat ("node_type_index" or
// "edge_type_index"): types ascending, each with its ascending ids.
Status write_type_index(const std::string& dir, std::string_view prefix, PageVector<TypedId>& rows);

struct TypeCount {
  uint32_t type_id = 0;
  uint64_t count = 0;
};
// The same file from distinct ids that arrive in (type id, id) order, a
// block at a time, every type's count known before the first (the entries
// precede the ids in the file); the same rows give the same bytes. `types`
// ascend and count at least one id each. Serialization for a type of more
// than 2^32 - 1 ids; another number of ids than announced throws
// BrokenInvariant.
class TypeIndexFileWriter {
 public:
  static Result<TypeIndexFileWriter> create(const std::string& dir, std::string_view prefix,
                                            std::span<const TypeCount> types);
  Status add(std::span<const uint64_t> ids);
  Status finish();

 private:
  TypeIndexFileWriter(ChunkedFile file, uint64_t id_count) : file_(std::move(file)), ids_left_(id_count) {}

  ChunkedFile file_;
  uint64_t ids_left_;
};

struct PropIndexRow {
  uint32_t type_id = 0;
  uint64_t name_hash = 0;
  uint64_t value_hash = 0;
  uint64_t node_id = 0;
};
// Sorts and de-duplicates `rows` and writes prop_index.dat.
Status write_prop_index(const std::string& dir, PageVector<PropIndexRow>& rows);

// `key` must outlive the call.
struct KeyIndexRow {
  uint32_t type_id = 0;
  std::string_view key;
  uint64_t node_id = 0;
};
// Sorts `rows` by (type id, key bytes) and writes key_index.dat. Serialization
// for a key longer than 65535 bytes.
Status write_key_index(const std::string& dir, PageVector<KeyIndexRow>& rows);

struct EdgeTripleRow {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t type_id = 0;
  uint64_t edge_id = 0;
};
// Sorts `rows` by (from, to, type), equal triples by edge id, and writes
// edge_triple_index.dat.
Status write_edge_triple_index(const std::string& dir, PageVector<EdgeTripleRow>& rows);

// The same file from rows that arrive already in that order, a block at a
// time; the same rows give the same bytes. Another number of rows than
// announced throws BrokenInvariant.
class EdgeTripleFileWriter {
 public:
  static Result<EdgeTripleFileWriter> create(const std::string& dir, uint64_t row_count);
  Status add(std::span<const EdgeTripleRow> rows);
  Status finish();

 private:
  EdgeTripleFileWriter(ChunkedFile file, uint64_t row_count) : file_(std::move(file)), rows_left_(row_count) {}

  ChunkedFile file_;
  uint64_t rows_left_;
  std::string entry_;
};

struct TimestampRow {
  uint32_t type_id = 0;
  int64_t updated_at = 0;
  uint64_t node_id = 0;
};
// Sorts `rows` by (type id, updated_at signed, node id) and writes
// timestamp_index.dat.
Status write_timestamp_index(const std::string& dir, PageVector<TimestampRow>& rows);

struct TombstoneRow {
  uint64_t id = 0;
  int64_t deleted_at = 0;
};
// Sorts each list by id and writes tombstones.dat: node entries, then edges.
Status write_tombstones(const std::string& dir, PageVector<TombstoneRow>& nodes, PageVector<TombstoneRow>& edges);

// Writes the 8 bytes of format.ver in one write (retried after a partial
// write), then fsyncs the file so that a crash cannot leave it empty in an
// installed segment. Io "failed to write whole buffer" if a write accepts no
// bytes.
Status write_format_version(const std::string& dir);

// ---- Installing segments --------------------------------------------------------------

// Renames segments_dir/tmp_name to segments_dir/final_name, then fsyncs
// segments_dir so that the rename survives a crash.
Status install_segment_dir(const std::string& segments_dir, const std::string& tmp_name,
                           const std::string& final_name);

// Creates <db_dir>/segments if it is absent, and then fsyncs db_dir so that the
// new directory entry is durable. Nothing is done when it exists.
Status ensure_segments_dir(const std::string& db_dir);

}  // namespace quillmere
