// The segment reader over a mutated segment directory. The input is a packed
// segment (see fuzz_util.h), so mutations reach every file, their lengths and
// their presence. The segment is opened and read through every lookup; each
// must answer or fail with CorruptRecord (opening may also fail with Io for
// an absent required file), and none may read outside a mapping.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "file_util.h"
#include "fuzz_util.h"
#include "segment_reader.h"

using namespace quillmere;

namespace {

constexpr uint64_t kMaxProbes = 40;

// What the lookups are asked about: what the seed segments hold.
struct Queries {
  std::vector<std::pair<uint32_t, std::string>> keys;
  std::vector<EdgeTriple> triples;
  std::vector<PropIndexKey> props;
  std::vector<uint64_t> node_ids;  // ascending, with ids the seeds lack
  std::vector<uint64_t> edge_ids;
};

Queries seed_queries() {
  const Memtable memtable = fuzz::seed_memtable(1);
  Queries q;
  for (const auto& [id, node] : memtable.nodes()) q.keys.emplace_back(node.type_id, node.key);
  for (const auto& [id, edge] : memtable.edges()) q.triples.push_back({edge.from_id, edge.to_id, edge.type_id});
  for (const auto& [key, ids] : memtable.prop_index()) q.props.push_back(key);
  for (uint64_t id = 0; id <= 14; ++id) q.node_ids.push_back(id);
  for (uint64_t id = 0; id <= 63; id += 3) q.edge_ids.push_back(id);
  return q;
}

template <class R>
void check(const R& result, const char* what) {
  fuzz::require_ok_or(result, ErrorKind::CorruptRecord, what);
}

void exercise_ids(const SegmentReader& reader, const Queries& q) {
  for (uint64_t id : q.node_ids) check(reader.get_node(id), "get_node");
  for (uint64_t id : q.edge_ids) check(reader.get_edge(id), "get_edge");
  check(reader.node_offsets(q.node_ids), "node_offsets");
  check(reader.edge_offsets(q.edge_ids), "edge_offsets");
  for (uint64_t i = 0; i < std::min(reader.node_count(), kMaxProbes); ++i) check(reader.node_meta(i), "node_meta");
  for (uint64_t i = 0; i < std::min(reader.edge_count(), kMaxProbes); ++i) check(reader.edge_meta(i), "edge_meta");
}

void exercise_adjacency(const SegmentReader& reader, const Queries& q) {
  const TypeFilter filter = {1};
  for (uint64_t id : q.node_ids) {
    check(reader.neighbors(id, Direction::Both, nullptr), "neighbors");
    check(reader.neighbors(id, Direction::Incoming, &filter), "neighbors");
  }
  for (Direction direction : {Direction::Outgoing, Direction::Incoming}) {
    NeighborMap map;
    check(reader.neighbors_batch(direction, q.node_ids, nullptr, map), "neighbors_batch");
    map.clear();
    check(reader.neighbors_batch(direction, q.node_ids, &filter, map), "neighbors_batch");
  }
}

void exercise_indexes(const SegmentReader& reader, const Queries& q) {
  for (const auto& [type_id, key] : q.keys) check(reader.find_node_by_key(type_id, key), "find_node_by_key");
  for (uint64_t i = 0; i < std::min(reader.node_count(), kMaxProbes); ++i) {
    Result<KeyIndexEntry> entry = reader.key_index_entry(i);
    check(entry, "key_index_entry");
    if (entry) check(reader.find_node_by_key(entry->type_id, entry->key), "find_node_by_key");
  }
  for (const EdgeTriple& t : q.triples) {
    check(reader.find_edge_by_triple(t.from_id, t.to_id, t.type_id), "find_edge_by_triple");
  }
  for (const PropIndexKey& k : q.props) check(reader.find_by_prop(k.type_id, k.name_hash, k.value_hash), "find_by_prop");
  for (uint32_t type_id = 0; type_id < 4; ++type_id) {
    check(reader.node_ids_by_type(type_id), "node_ids_by_type");
    check(reader.edge_ids_by_type(type_id), "edge_ids_by_type");
    check(reader.find_by_time_range(type_id, 10, 60), "find_by_time_range");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Queries queries = seed_queries();
  static const std::string dir = [] {
    std::string made = join_path(fuzz::scratch_dir(), "seg");
    fuzz::require(create_dir_all(made).has_value(), "create segment directory");
    return made;
  }();
  fuzz::unpack_segment(fuzz::as_bytes(data, size), dir);

  Result<SegmentReader> reader = SegmentReader::open(dir, 1);
  if (!reader) {
    const ErrorKind kind = reader.error().kind();
    fuzz::require(kind == ErrorKind::CorruptRecord || kind == ErrorKind::Io, "open: " + reader.error().fmt());
    return 0;
  }
  exercise_ids(*reader, queries);
  exercise_adjacency(*reader, queries);
  exercise_indexes(*reader, queries);
  return 0;
}
