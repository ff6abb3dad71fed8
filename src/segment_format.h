// The byte layout of a segment directory: directory and file names, format
// constants, entry sizes, the fixed-size NodeMeta and EdgeMeta entries, the
// node and edge record codecs and the adjacency entry codec. Shared by the
// flush writer, the compaction writer and the segment reader, so that every
// byte of the format is produced and interpreted in one place.
//
// Layout rules: fixed-width fields are little-endian and packed; property maps
// are MessagePack (which keeps its own big-endian numbers); LEB128 varints
// appear only in the adjacency data files.
//
// Thread-safety: constants and pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "records.h"

namespace quillmere {

// ---- format.ver ---------------------------------------------------------------

inline constexpr char SEGMENT_FORMAT_MAGIC[4] = {'E', 'G', 'R', 'M'};
constexpr uint32_t SEGMENT_FORMAT_VERSION = 5;
constexpr uint32_t MIN_SEGMENT_FORMAT_VERSION = 5;
constexpr uint64_t FORMAT_VERSION_FILE_SIZE = 8;

// ---- File names ------------------------------------------------------------------

inline constexpr const char* SEGMENTS_DIR_NAME = "segments";
inline constexpr const char* FORMAT_VERSION_FILE = "format.ver";
inline constexpr const char* NODES_FILE = "nodes.dat";
inline constexpr const char* EDGES_FILE = "edges.dat";
inline constexpr const char* ADJ_OUT_PREFIX = "adj_out";
inline constexpr const char* ADJ_IN_PREFIX = "adj_in";
inline constexpr const char* ADJ_OUT_INDEX_FILE = "adj_out.idx";
inline constexpr const char* ADJ_OUT_DATA_FILE = "adj_out.dat";
inline constexpr const char* ADJ_IN_INDEX_FILE = "adj_in.idx";
inline constexpr const char* ADJ_IN_DATA_FILE = "adj_in.dat";
inline constexpr const char* KEY_INDEX_FILE = "key_index.dat";
inline constexpr const char* NODE_TYPE_INDEX_PREFIX = "node_type_index";
inline constexpr const char* EDGE_TYPE_INDEX_PREFIX = "edge_type_index";
inline constexpr const char* NODE_TYPE_INDEX_FILE = "node_type_index.dat";
inline constexpr const char* EDGE_TYPE_INDEX_FILE = "edge_type_index.dat";
inline constexpr const char* PROP_INDEX_FILE = "prop_index.dat";
inline constexpr const char* EDGE_TRIPLE_INDEX_FILE = "edge_triple_index.dat";
inline constexpr const char* NODE_META_FILE = "node_meta.dat";
inline constexpr const char* EDGE_META_FILE = "edge_meta.dat";
inline constexpr const char* NODE_PROP_HASHES_FILE = "node_prop_hashes.dat";
inline constexpr const char* TIMESTAMP_INDEX_FILE = "timestamp_index.dat";
inline constexpr const char* TOMBSTONES_FILE = "tombstones.dat";

// ---- Sizes ----------------------------------------------------------------------

constexpr uint64_t COUNT_HEADER_SIZE = 8;        // the u64 n that opens most files
constexpr uint64_t ID_TABLE_ENTRY_SIZE = 16;     // nodes.dat / edges.dat: id, offset
constexpr uint64_t NODE_RECORD_FIXED_SIZE = 30;  // + key_len + props_len
constexpr uint64_t EDGE_RECORD_FIXED_SIZE = 60;  // + props_len
constexpr uint64_t NODE_META_SIZE = 52;
constexpr uint64_t EDGE_META_SIZE = 72;
constexpr uint64_t PROP_HASH_PAIR_SIZE = 16;
constexpr uint64_t KEY_INDEX_OFFSET_SIZE = 8;
constexpr uint64_t KEY_INDEX_ENTRY_FIXED_SIZE = 14;  // + key_len
constexpr uint64_t TYPE_INDEX_ENTRY_SIZE = 16;
constexpr uint64_t PROP_INDEX_ENTRY_SIZE = 32;
constexpr uint64_t EDGE_TRIPLE_ENTRY_SIZE = 28;
constexpr uint64_t TIMESTAMP_ENTRY_SIZE = 20;
constexpr uint64_t TOMBSTONE_ENTRY_SIZE = 17;
constexpr uint64_t ADJACENCY_INDEX_ENTRY_SIZE = 24;
// Smallest adjacency data entry: 1-byte delta, 1-byte neighbour, 4 weight
// bytes, 1-byte valid_from, 1-byte valid_to code.
constexpr uint64_t MIN_ADJACENCY_ENTRY_SIZE = 8;

constexpr uint8_t TOMBSTONE_KIND_NODE = 0;
constexpr uint8_t TOMBSTONE_KIND_EDGE = 1;

// ---- Directory names --------------------------------------------------------------

// "seg_0042"; ids of five or more digits are not cut ("seg_10000").
std::string segment_dir_name(uint64_t segment_id);
// "seg_0042.tmp".
std::string segment_tmp_dir_name(uint64_t segment_id);
// <db_dir>/segments/seg_0042
std::string segment_dir(const std::string& db_dir, uint64_t segment_id);
// <db_dir>/segments/seg_0042.tmp
std::string segment_tmp_dir(const std::string& db_dir, uint64_t segment_id);
// <db_dir>/segments
std::string segments_root(const std::string& db_dir);

// ---- Fixed-size entries ------------------------------------------------------------

// One entry of node_meta.dat: what compaction and the sidecar readers need of
// a node without decoding its record.
struct NodeMeta {
  uint64_t node_id = 0;
  uint64_t record_offset = 0;  // absolute, in nodes.dat
  uint32_t record_len = 0;
  uint32_t type_id = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  uint16_t key_len = 0;
  uint64_t prop_hash_offset = 0;  // in node_prop_hashes.dat
  uint32_t prop_hash_count = 0;
};

// One entry of edge_meta.dat.
struct EdgeMeta {
  uint64_t edge_id = 0;
  uint64_t record_offset = 0;  // absolute, in edges.dat
  uint32_t record_len = 0;
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t type_id = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  int64_t valid_from = 0;
  int64_t valid_to = VALID_FOREVER;
};

// Append the 52 / 72 bytes of one entry (reserved fields zero).
void put_node_meta(std::string& dst, const NodeMeta& meta);
void put_edge_meta(std::string& dst, const EdgeMeta& meta);
// Decode the 52 / 72 bytes at `p`, which the caller has checked to lie inside
// the file (the checked, field-by-field reads are SegmentReader::node_meta and
// edge_meta).
NodeMeta decode_node_meta(const char* p);
EdgeMeta decode_edge_meta(const char* p);

// ---- Records --------------------------------------------------------------------------

// Byte length of the encoded record, computed without encoding it.
// Serialization "node key exceeds maximum length of 65535 bytes" for a longer
// key; Serialization with the coder's message for a property map nested too
// deeply.
Result<uint64_t> node_record_size(const NodeRecord& node);
Result<uint64_t> edge_record_size(const EdgeRecord& edge);

// Clear `buffer` and encode one record into it (the id is not part of it).
// Failures as for the sizes above.
Status encode_node_record(const NodeRecord& node, std::string& buffer);
Status encode_edge_record(const EdgeRecord& edge, std::string& buffer);

// Decode the record starting at `offset` of the whole mapped file `data`; the
// id comes from the caller. CorruptRecord on any short read, an invalid UTF-8
// key or undecodable properties.
Result<NodeRecord> decode_node_record(std::string_view data, uint64_t offset, uint64_t id);
Result<EdgeRecord> decode_edge_record(std::string_view data, uint64_t offset, uint64_t id);

// ---- Adjacency entries -------------------------------------------------------------------

// The varint code of valid_to: 0 for VALID_FOREVER (open end), otherwise
// valid_to + 1 as unsigned. That would give -1 the open end's code, so -1 is
// written as 2^63, the one code no other value uses (it would belong to
// INT64_MAX, which is the open end). Every value round-trips. Files written
// before this rule stored -1 as 2^64 - 1, which still reads back as -2.
constexpr uint64_t VALID_TO_MINUS_ONE_CODE = uint64_t{1} << 63;
uint64_t encode_valid_to(int64_t valid_to);
// 0 -> VALID_FOREVER, 2^63 -> -1, else code - 1 taken as signed.
int64_t decode_valid_to(uint64_t code);

// Appends one adjacency entry: varint edge id delta (from the group's previous
// edge id, 0 for its first), varint neighbour id, f32 weight bits, varint
// valid_from bit pattern, varint valid_to code.
void put_adjacency_entry(std::string& dst, uint64_t edge_id_delta, uint64_t neighbor_id, float weight,
                         int64_t valid_from, int64_t valid_to);

}  // namespace quillmere
