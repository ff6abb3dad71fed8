// Helpers shared by the segment tests (and the segment fuzzer): the names of
// a segment's files, a little-endian byte builder independent of the engine's
// coders, memtable fixtures, and one run of every reader lookup. Temporary directories, whole-file I/O and hex renderings come
// from the support library.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memtable.h"
#include "props.h"
#include "records.h"
#include "segment_reader.h"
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

// A seeded memtable: nodes 1..node_count with keys (some not ASCII) and
// small props over three types, edges 3, 6, .. 3 * edge_count between them
// with validity ranges, then the last node and edge 6 deleted.
inline Memtable random_memtable(uint64_t seed, uint64_t node_count, uint64_t edge_count) {
  std::mt19937_64 rng(seed);
  Memtable memtable;
  for (uint64_t id = 1; id <= node_count; ++id) {
    Props props;
    if (rng() % 3) props = one_prop("p" + std::to_string(rng() % 3), PropValue::make_int(int64_t(rng() % 5)));
    std::string key = (id % 5 == 0 ? "ключ" : "k") + std::to_string(rng() % 1000);
    memtable.apply(node_op(id, uint32_t(rng() % 3), key, std::move(props), 1, int64_t(rng() % 100), 1.0f));
  }
  for (uint64_t id = 1; id <= edge_count; ++id) {
    const int64_t valid_to = rng() % 4 == 0 ? -1 : VALID_FOREVER;
    memtable.apply(edge_op(id * 3, 1 + rng() % node_count, 1 + rng() % node_count, uint32_t(rng() % 3),
                           rng() % 2 ? one_prop("w", PropValue(true)) : Props{}, 2, 3, 0.5f, -int64_t(rng() % 3),
                           valid_to));
  }
  memtable.apply(DeleteNodeOp{node_count, 9});
  memtable.apply(DeleteEdgeOp{6, 9});
  return memtable;
}

// What the lookups of exercise_segment ask about, taken from a memtable (the
// one the segment was written from, before any damage).
struct SegmentQueries {
  std::vector<std::pair<uint32_t, std::string>> keys;
  std::vector<EdgeTriple> triples;
  std::vector<PropIndexKey> props;
  std::vector<uint64_t> node_ids;  // 0 to one past the largest, ascending
  std::vector<uint64_t> edge_ids;  // multiples of 3 from 0 to past the largest
};

inline SegmentQueries segment_queries(const Memtable& memtable) {
  SegmentQueries q;
  uint64_t max_node = 0;
  uint64_t max_edge = 0;
  for (const auto& [id, node] : memtable.nodes()) {
    q.keys.emplace_back(node.type_id, node.key);
    max_node = std::max(max_node, id);
  }
  for (const auto& [id, edge] : memtable.edges()) {
    q.triples.push_back({edge.from_id, edge.to_id, edge.type_id});
    max_edge = std::max(max_edge, id);
  }
  for (const auto& [key, ids] : memtable.prop_index()) q.props.push_back(key);
  for (const auto& [id, at] : memtable.deleted_nodes()) max_node = std::max(max_node, id);
  for (uint64_t id = 0; id <= max_node + 1; ++id) q.node_ids.push_back(id);
  for (uint64_t id = 0; id <= max_edge + 1; id += 3) q.edge_ids.push_back(id);
  return q;
}

// Runs every lookup of `reader` once, passing each result to
// check(result, what). Entry-wise reads (metadata, key index) go at most a
// few entries past the queried ids, whatever counts a damaged file claims.
template <class Check>
void exercise_segment(const SegmentReader& reader, const SegmentQueries& q, Check&& check) {
  for (uint64_t id : q.node_ids) check(reader.get_node(id), "get_node");
  for (uint64_t id : q.edge_ids) check(reader.get_edge(id), "get_edge");
  check(reader.node_offsets(q.node_ids), "node_offsets");
  check(reader.edge_offsets(q.edge_ids), "edge_offsets");
  const TypeFilter filter = {1};
  for (size_t i = 0; i < q.node_ids.size(); i += 2) {
    check(reader.neighbors(q.node_ids[i], Direction::Both, nullptr), "neighbors");
    if (i + 1 < q.node_ids.size()) check(reader.neighbors(q.node_ids[i + 1], Direction::Outgoing, &filter), "neighbors");
  }
  const std::vector<uint64_t> sparse = {1, q.node_ids.size() / 2};
  for (Direction direction : {Direction::Outgoing, Direction::Incoming}) {
    NeighborMap map;
    check(reader.neighbors_batch(direction, q.node_ids, nullptr, map), "neighbors_batch");
    map.clear();
    check(reader.neighbors_batch(direction, sparse, &filter, map), "neighbors_batch");
  }
  for (const auto& [type_id, key] : q.keys) check(reader.find_node_by_key(type_id, key), "find_node_by_key");
  for (const EdgeTriple& t : q.triples) {
    std::vector<uint64_t> ids;
    check(reader.append_edge_ids_by_triple(t.from_id, t.to_id, t.type_id, ids), "triple ids");
  }
  for (const PropIndexKey& k : q.props) check(reader.find_by_prop(k.type_id, k.name_hash, k.value_hash), "prop");
  for (uint32_t type_id = 0; type_id < 4; ++type_id) {
    check(reader.node_ids_by_type(type_id), "node_ids_by_type");
    check(reader.edge_ids_by_type(type_id), "edge_ids_by_type");
    check(reader.find_by_time_range(type_id, 10, 60), "time range");
  }
  for (uint64_t i = 0; i < std::min<uint64_t>(reader.node_count(), q.node_ids.size()); ++i) {
    check(reader.node_meta(i), "node_meta");
    Result<KeyIndexEntry> entry = reader.key_index_entry(i);
    check(entry, "key_index_entry");
    if (entry) check(reader.find_node_by_key(entry->type_id, entry->key), "find_node_by_key");
  }
  for (uint64_t i = 0; i < std::min<uint64_t>(reader.edge_count(), q.edge_ids.size() + 1); ++i) {
    check(reader.edge_meta(i), "edge_meta");
  }
}

}  // namespace quillmere::testing
