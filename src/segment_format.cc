/*
 * Turns segment ids into directory paths and converts node and edge metadata, records and
 * adjacency entries to and from bytes. The writers append into a caller-owned string; the record
 * encoders first clear it, then enforce the key and u32 length limits, and the size functions
 * predict the same byte count without encoding. Record decoders take the whole mapped file plus an
 * offset and go through bounds-checked readers, while the meta decoders read raw from a pointer
 * the caller has already checked. Nothing here keeps state between calls.
 */
#include "segment_format.h"

#include <bit>
#include <cstdio>

#include "coding.h"
#include "file_util.h"
#include "props.h"
#include "utf8.h"
#include "wal_codec.h"

namespace quillmere {

// ---- Directory names -----------------------------------------------------------

std::string segment_dir_name(uint64_t segment_id) {
  // 32 bytes hold "seg_", all 20 digits of the largest u64 and the terminator; %04 only pads, so
  // 42 becomes "seg_0042" and 123456 stays whole.
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "seg_%04llu", static_cast<unsigned long long>(segment_id));
  return buffer;
}

std::string segment_tmp_dir_name(uint64_t segment_id) { return segment_dir_name(segment_id) + ".tmp"; }

std::string segments_root(const std::string& db_dir) { return join_path(db_dir, SEGMENTS_DIR_NAME); }

std::string segment_dir(const std::string& db_dir, uint64_t segment_id) {
  return join_path(segments_root(db_dir), segment_dir_name(segment_id));
}

std::string segment_tmp_dir(const std::string& db_dir, uint64_t segment_id) {
  return join_path(segments_root(db_dir), segment_tmp_dir_name(segment_id));
}

// ---- Fixed-size entries ------------------------------------------------------------

void put_node_meta(std::string& dst, const NodeMeta& meta) {
  // Fields are packed with no alignment padding: key_len sits at 36 and the u64 prop_hash_offset
  // at 38, so 50 data bytes plus two reserved bytes make NODE_META_SIZE 52. These offsets, those
  // in decode_node_meta and those in SegmentReader::node_meta must change together.
  char b[NODE_META_SIZE];
  encode_fixed64(b + 0, meta.node_id);
  encode_fixed64(b + 8, meta.record_offset);
  encode_fixed32(b + 16, meta.record_len);
  encode_fixed32(b + 20, meta.type_id);
  encode_fixed64(b + 24, static_cast<uint64_t>(meta.updated_at));
  // The float is stored as its raw bit pattern, and bit_cast on decode restores exactly those
  // bits.
  encode_fixed32(b + 32, std::bit_cast<uint32_t>(meta.weight));
  encode_fixed16(b + 36, meta.key_len);
  encode_fixed64(b + 38, meta.prop_hash_offset);
  encode_fixed32(b + 46, meta.prop_hash_count);
  encode_fixed16(b + 50, 0);
  dst.append(b, sizeof(b));
}

// The same packing gives 68 data bytes and a reserved u32 at 68, 72 in all; signed times are
// stored as their two's-complement bit patterns and cast back on decode.
void put_edge_meta(std::string& dst, const EdgeMeta& meta) {
  char b[EDGE_META_SIZE];
  encode_fixed64(b + 0, meta.edge_id);
  encode_fixed64(b + 8, meta.record_offset);
  encode_fixed32(b + 16, meta.record_len);
  encode_fixed64(b + 20, meta.from_id);
  encode_fixed64(b + 28, meta.to_id);
  encode_fixed32(b + 36, meta.type_id);
  encode_fixed64(b + 40, static_cast<uint64_t>(meta.updated_at));
  encode_fixed32(b + 48, std::bit_cast<uint32_t>(meta.weight));
  encode_fixed64(b + 52, static_cast<uint64_t>(meta.valid_from));
  encode_fixed64(b + 60, static_cast<uint64_t>(meta.valid_to));
  encode_fixed32(b + 68, 0);
  dst.append(b, sizeof(b));
}

// There are no bounds checks here, so p must point at NODE_META_SIZE readable bytes; the two
// reserved bytes at 50 are never read.
NodeMeta decode_node_meta(const char* p) {
  NodeMeta meta;
  meta.node_id = decode_fixed64(p + 0);
  meta.record_offset = decode_fixed64(p + 8);
  meta.record_len = decode_fixed32(p + 16);
  meta.type_id = decode_fixed32(p + 20);
  meta.updated_at = static_cast<int64_t>(decode_fixed64(p + 24));
  meta.weight = std::bit_cast<float>(decode_fixed32(p + 32));
  meta.key_len = decode_fixed16(p + 36);
  meta.prop_hash_offset = decode_fixed64(p + 38);
  meta.prop_hash_count = decode_fixed32(p + 46);
  return meta;
}

EdgeMeta decode_edge_meta(const char* p) {
  EdgeMeta meta;
  meta.edge_id = decode_fixed64(p + 0);
  meta.record_offset = decode_fixed64(p + 8);
  meta.record_len = decode_fixed32(p + 16);
  meta.from_id = decode_fixed64(p + 20);
  meta.to_id = decode_fixed64(p + 28);
  meta.type_id = decode_fixed32(p + 36);
  meta.updated_at = static_cast<int64_t>(decode_fixed64(p + 40));
  meta.weight = std::bit_cast<float>(decode_fixed32(p + 48));
  meta.valid_from = static_cast<int64_t>(decode_fixed64(p + 52));
  meta.valid_to = static_cast<int64_t>(decode_fixed64(p + 60));
  return meta;
}

// ---- Records --------------------------------------------------------------------------

namespace {

// A key of exactly MAX_KEY_LEN bytes passes; only a longer one fails.
Status check_key_length(const std::string& key) {
  if (key.size() > MAX_KEY_LEN) {
    return fail(EngineError::serialization("node key exceeds maximum length of " + std::to_string(MAX_KEY_LEN) +
                                           " bytes"));
  }
  return {};
}

// record_len fields are u32: a record must fit them.
Status check_record_length(uint64_t length) {
  if (length > UINT32_MAX) {
    return fail(EngineError::serialization("record length " + std::to_string(length) +
                                           " exceeds maximum of 4294967295 bytes"));
  }
  return {};
}

// Appends the props with a u32 length prefix.
Status put_props_with_length(std::string& buffer, const Props& props) {
  // The length slot is kept as an index rather than a pointer because encoding the props may grow
  // the string and move its data. Example: size 30 before, 4 placeholder bytes, 12 prop bytes, so
  // the size is 46 and props_len is 46 - 30 - 4 = 12.
  const size_t length_at = buffer.size();
  put_u32(buffer, 0);
  QM_RETURN_IF_ERROR(encode_props(props, buffer));
  const uint64_t props_len = buffer.size() - length_at - 4;
  QM_RETURN_IF_ERROR(check_record_length(props_len));
  encode_fixed32(buffer.data() + length_at, static_cast<uint32_t>(props_len));
  return {};
}

}  // namespace

Result<uint64_t> node_record_size(const NodeRecord& node) {
  QM_RETURN_IF_ERROR(check_key_length(node.key));
  QM_ASSIGN_OR_RETURN(uint64_t props_len, encoded_props_size(node.props));
  // NODE_RECORD_FIXED_SIZE counts the type id (4), key length (2), two timestamps (16), weight (4)
  // and props length prefix (4). A key "ab" with 10 prop bytes gives 30 + 2 + 10 = 42, matching
  // encode_node_record's output as long as encoded_props_size counts what encode_props appends.
  const uint64_t size = NODE_RECORD_FIXED_SIZE + node.key.size() + props_len;
  QM_RETURN_IF_ERROR(check_record_length(size));
  return size;
}

Result<uint64_t> edge_record_size(const EdgeRecord& edge) {
  QM_ASSIGN_OR_RETURN(uint64_t props_len, encoded_props_size(edge.props));
  // The 60 fixed bytes are two endpoint ids (16), the type id (4), two timestamps (16), the weight
  // (4), valid_from and valid_to (16) and the props length (4).
  const uint64_t size = EDGE_RECORD_FIXED_SIZE + props_len;
  QM_RETURN_IF_ERROR(check_record_length(size));
  return size;
}

Status encode_node_record(const NodeRecord& node, std::string& buffer) {
  // Clearing lets one buffer be reused record after record; after a failed step it may hold a
  // partial record.
  buffer.clear();
  QM_RETURN_IF_ERROR(check_key_length(node.key));
  put_u32(buffer, node.type_id);
  // This narrowing depends on check_key_length having run above, with MAX_KEY_LEN fitting the u16
  // field.
  put_u16(buffer, static_cast<uint16_t>(node.key.size()));
  buffer.append(node.key);
  put_i64(buffer, node.created_at);
  put_i64(buffer, node.updated_at);
  put_f32(buffer, node.weight);
  QM_RETURN_IF_ERROR(put_props_with_length(buffer, node.props));
  // put_props_with_length checked only the props; this checks the whole record, key and fixed
  // fields included.
  return check_record_length(buffer.size());
}

Status encode_edge_record(const EdgeRecord& edge, std::string& buffer) {
  buffer.clear();
  put_u64(buffer, edge.from_id);
  put_u64(buffer, edge.to_id);
  put_u32(buffer, edge.type_id);
  put_i64(buffer, edge.created_at);
  put_i64(buffer, edge.updated_at);
  put_f32(buffer, edge.weight);
  put_i64(buffer, edge.valid_from);
  put_i64(buffer, edge.valid_to);
  QM_RETURN_IF_ERROR(put_props_with_length(buffer, edge.props));
  return check_record_length(buffer.size());
}

// Fields are read in file order, each through a bounds-checked reader; once a
// read at position p succeeded, p + width <= data.size(), so the next position
// cannot overflow.
Result<NodeRecord> decode_node_record(std::string_view data, uint64_t offset, uint64_t id) {
  NodeRecord node;
  node.id = id;
  QM_ASSIGN_OR_RETURN(node.type_id, read_u32_at(data, offset));
  // The key length is a u16, so the key slice is at most 65535 bytes, and read_slice_at fails if
  // it runs past data.
  QM_ASSIGN_OR_RETURN(uint16_t key_len, read_u16_at(data, offset + 4));
  const uint64_t key_at = offset + 6;
  QM_ASSIGN_OR_RETURN(std::string_view key, read_slice_at(data, key_at, key_len));
  if (!is_valid_utf8(key)) {
    return fail(EngineError::corrupt_record("invalid UTF-8 in node key at offset " + std::to_string(key_at)));
  }
  // p is where the fixed fields after the variable-length key begin: created_at at +0, updated_at
  // +8, weight +16, props length +20, props +24, in encode order.
  const uint64_t p = key_at + key_len;
  QM_ASSIGN_OR_RETURN(node.created_at, read_i64_at(data, p));
  QM_ASSIGN_OR_RETURN(node.updated_at, read_i64_at(data, p + 8));
  QM_ASSIGN_OR_RETURN(node.weight, read_f32_at(data, p + 16));
  QM_ASSIGN_OR_RETURN(uint32_t props_len, read_u32_at(data, p + 20));
  QM_ASSIGN_OR_RETURN(std::string_view props, read_slice_at(data, p + 24, props_len));
  auto decoded = decode_props(props);
  if (!decoded) {
    return fail(EngineError::corrupt_record("node props decode at offset " + std::to_string(p) + ": " +
                                            decoded.error().message()));
  }
  // The key is a view into the mapped data, and assign copies it out only after every read and the
  // props decode have succeeded.
  node.key.assign(key);
  node.props = std::move(*decoded);
  return node;
}

Result<EdgeRecord> decode_edge_record(std::string_view data, uint64_t offset, uint64_t id) {
  EdgeRecord edge;
  edge.id = id;
  QM_ASSIGN_OR_RETURN(edge.from_id, read_u64_at(data, offset));
  QM_ASSIGN_OR_RETURN(edge.to_id, read_u64_at(data, offset + 8));
  QM_ASSIGN_OR_RETURN(edge.type_id, read_u32_at(data, offset + 16));
  QM_ASSIGN_OR_RETURN(edge.created_at, read_i64_at(data, offset + 20));
  QM_ASSIGN_OR_RETURN(edge.updated_at, read_i64_at(data, offset + 28));
  QM_ASSIGN_OR_RETURN(edge.weight, read_f32_at(data, offset + 36));
  QM_ASSIGN_OR_RETURN(edge.valid_from, read_i64_at(data, offset + 40));
  QM_ASSIGN_OR_RETURN(edge.valid_to, read_i64_at(data, offset + 48));
  QM_ASSIGN_OR_RETURN(uint32_t props_len, read_u32_at(data, offset + 56));
  // With no variable field before them, the props always start 60 bytes in, at
  // EDGE_RECORD_FIXED_SIZE.
  QM_ASSIGN_OR_RETURN(std::string_view props, read_slice_at(data, offset + 60, props_len));
  auto decoded = decode_props(props);
  if (!decoded) {
    return fail(EngineError::corrupt_record("edge props decode at offset " + std::to_string(offset) + ": " +
                                            decoded.error().message()));
  }
  edge.props = std::move(*decoded);
  return edge;
}

// ---- Adjacency entries -------------------------------------------------------------------

uint64_t encode_valid_to(int64_t valid_to) {
  if (valid_to == VALID_FOREVER) return 0;
  if (valid_to == -1) return VALID_TO_MINUS_ONE_CODE;
  // Example: -2 casts to 2^64 - 2 and is stored as 2^64 - 1; decoding subtracts 1 and casts back
  // to -2.
  return static_cast<uint64_t>(valid_to) + 1;
}

int64_t decode_valid_to(uint64_t code) {
  if (code == 0) return VALID_FOREVER;
  if (code == VALID_TO_MINUS_ONE_CODE) return -1;
  // Example: code 101 gives 100, the value encode_valid_to turned into 101.
  return static_cast<int64_t>(code - 1);
}

void put_adjacency_entry(std::string& dst, uint64_t edge_id_delta, uint64_t neighbor_id, float weight,
                         int64_t valid_from, int64_t valid_to) {
  // This holds four varints of at most MAX_VARINT_LEN bytes each plus the 4 weight bytes, and only
  // the n bytes actually written are appended.
  char b[4 * MAX_VARINT_LEN + 4];
  int n = encode_varint64(b, edge_id_delta);
  n += encode_varint64(b + n, neighbor_id);
  encode_fixed32(b + n, std::bit_cast<uint32_t>(weight));
  n += 4;
  // A negative valid_from goes in as its unsigned bit pattern and so takes the longest varint
  // form, while values below 128 take one byte, as MIN_ADJACENCY_ENTRY_SIZE counts.
  n += encode_varint64(b + n, static_cast<uint64_t>(valid_from));
  n += encode_varint64(b + n, encode_valid_to(valid_to));
  dst.append(b, static_cast<size_t>(n));
}

}  // namespace quillmere
