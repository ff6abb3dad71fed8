// Helpers shared by the segment tests: a temporary directory, whole-file
// reads and writes, a little-endian byte builder independent of the engine's
// coders, and memtable fixtures.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "file_util.h"
#include "memtable.h"
#include "props.h"
#include "records.h"

namespace quillmere::testing {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qm_segment_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() { (void)remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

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
    std::string digits;
    for (char c : text) {
      if (c != ' ') digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
      bytes_.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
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

inline std::string hex_dump(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (i) out.push_back(i % 16 ? ' ' : '\n');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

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
