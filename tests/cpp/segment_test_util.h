// Helpers shared by the segment tests: the names of a segment's files, a
// little-endian byte builder independent of the engine's coders, and memtable
// fixtures. Temporary directories, whole-file I/O and hex renderings come
// from the support library.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memtable.h"
#include "props.h"
#include "records.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace quillmere::testing {

// Every file of a segment directory, named independently of the writer.
inline constexpr const char* kSegmentFiles[] = {
    "format.ver",          "nodes.dat",          "edges.dat",           "adj_out.idx",    "adj_out.dat",
    "adj_in.idx",          "adj_in.dat",         "key_index.dat",       "node_type_index.dat",
    "edge_type_index.dat", "prop_index.dat",     "edge_triple_index.dat", "node_meta.dat", "edge_meta.dat",
    "node_prop_hashes.dat", "timestamp_index.dat", "tombstones.dat",
};

// Builds expected file images field by field, little-endian.
class ByteBuilder {
 public:
  ByteBuilder& u8(uint8_t v) { return raw(&v, 1); }
  ByteBuilder& u16(uint16_t v) { return le(v, 2); }
  ByteBuilder& u32(uint32_t v) { return le(v, 4); }
  ByteBuilder& u64(uint64_t v) { return le(v, 8); }
  ByteBuilder& i64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
  ByteBuilder& f32(float v) { return le(std::bit_cast<uint32_t>(v), 4); }
  ByteBuilder& str(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  // Bytes given as hex pairs, spaces ignored: "81 a1 6e".
  ByteBuilder& hex(std::string_view text) {
    bytes_.append(unhex(text));
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  ByteBuilder& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  ByteBuilder& raw(const void* p, size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string bytes_;
};

// FNV-1a 64, written out here so that expected hashes do not come from the
// code under test.
inline uint64_t test_fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

inline WalOp node_op(uint64_t id, uint32_t type_id, std::string key, Props props, int64_t created, int64_t updated,
                     float weight) {
  NodeRecord node;
  node.id = id;
  node.type_id = type_id;
  node.key = std::move(key);
  node.props = std::move(props);
  node.created_at = created;
  node.updated_at = updated;
  node.weight = weight;
  return UpsertNodeOp{std::move(node)};
}

inline WalOp edge_op(uint64_t id, uint64_t from, uint64_t to, uint32_t type_id, Props props, int64_t created,
                     int64_t updated, float weight, int64_t valid_from, int64_t valid_to) {
  EdgeRecord edge;
  edge.id = id;
  edge.from_id = from;
  edge.to_id = to;
  edge.type_id = type_id;
  edge.props = std::move(props);
  edge.created_at = created;
  edge.updated_at = updated;
  edge.weight = weight;
  edge.valid_from = valid_from;
  edge.valid_to = valid_to;
  return UpsertEdgeOp{std::move(edge)};
}

inline Props one_prop(std::string name, PropValue value) {
  return make_props({PropEntry{std::move(name), std::move(value)}});
}

// The golden fixture: three live nodes (one without properties), a node
// written and then deleted, two edges sharing a triple, a self-loop with
// valid_from = valid_to = -1, an edge into the deleted node, and the deletion
// of an edge never written. `first` holds the operations whose order is free.
struct FixtureOps {
  std::vector<WalOp> free_order;
  std::vector<WalOp> fixed_tail;
};

inline FixtureOps golden_fixture_ops() {
  FixtureOps ops;
  ops.free_order = {
      node_op(1, 1, "a", one_prop("n", PropValue::make_int(5)), 100, 200, 1.0f),
      node_op(2, 1, "b", {}, 101, 201, 0.5f),
      node_op(3, 2, "a", one_prop("s", PropValue::make_string("x")), 102, 150, 2.0f),
      edge_op(10, 1, 2, 7, {}, 1000, 1001, 1.0f, 0, VALID_FOREVER),
      edge_op(11, 1, 2, 7, one_prop("w", PropValue(true)), 1002, 1003, 0.25f, 5, 0),
      edge_op(12, 1, 1, 3, {}, 1004, 1005, 1.0f, -1, -1),
      DeleteEdgeOp{99, 400},
  };
  ops.fixed_tail = {
      node_op(4, 2, "zz", {}, 103, 103, 1.0f),
      edge_op(13, 2, 4, 7, {}, 1006, 1007, 1.0f, 0, VALID_FOREVER),
      DeleteNodeOp{4, 300},
  };
  return ops;
}

inline void apply_all(Memtable& memtable, const std::vector<WalOp>& ops) {
  for (const WalOp& op : ops) memtable.apply(op);
}

}  // namespace quillmere::testing
