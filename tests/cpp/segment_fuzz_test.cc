// Damaged segments: every file of a written segment truncated at many lengths,
// and seeded random byte changes, then opened and read through every lookup.
// Each read must answer (possibly wrongly) or fail with CorruptRecord; none
// may read outside a mapping (the sanitizer build checks that).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "file_util.h"
#include "segment_reader.h"
#include "segment_test_util.h"
#include "segment_writer.h"

namespace quillmere {
namespace {

using testing::kSegmentFiles;
using testing::TempDir;

constexpr uint64_t kNodes = 24;
constexpr uint64_t kEdges = 40;

Memtable random_memtable(uint64_t seed) {
  std::mt19937_64 rng(seed);
  Memtable memtable;
  for (uint64_t id = 1; id <= kNodes; ++id) {
    Props props;
    if (rng() % 3) props = testing::one_prop("p" + std::to_string(rng() % 3), PropValue::make_int(int64_t(rng() % 5)));
    std::string key = (id % 5 == 0 ? "ключ" : "k") + std::to_string(rng() % 1000);
    memtable.apply(testing::node_op(id, uint32_t(rng() % 3), key, std::move(props), 1, int64_t(rng() % 100), 1.0f));
  }
  for (uint64_t id = 1; id <= kEdges; ++id) {
    const int64_t valid_to = rng() % 4 == 0 ? -1 : VALID_FOREVER;
    memtable.apply(testing::edge_op(id * 3, 1 + rng() % kNodes, 1 + rng() % kNodes, uint32_t(rng() % 3),
                                    rng() % 2 ? testing::one_prop("w", PropValue(true)) : Props{}, 2, 3, 0.5f,
                                    -int64_t(rng() % 3), valid_to));
  }
  memtable.apply(DeleteNodeOp{kNodes, 9});
  memtable.apply(DeleteEdgeOp{6, 9});
  return memtable;
}

// What the lookups are asked about: taken from the intact memtable.
struct Queries {
  std::vector<std::pair<uint32_t, std::string>> keys;
  std::vector<EdgeTriple> triples;
  std::vector<PropIndexKey> props;
};

Queries queries_of(const Memtable& memtable) {
  Queries q;
  for (const auto& [id, node] : memtable.nodes()) q.keys.emplace_back(node.type_id, node.key);
  for (const auto& [id, edge] : memtable.edges()) q.triples.push_back({edge.from_id, edge.to_id, edge.type_id});
  for (const auto& [key, ids] : memtable.prop_index()) q.props.push_back(key);
  return q;
}

// Counts outcomes; any error must be CorruptRecord.
struct Outcomes {
  uint64_t ok = 0;
  uint64_t corrupt = 0;

  template <class R>
  void check(const R& result, const char* what) {
    if (result.has_value()) {
      ++ok;
      return;
    }
    ++corrupt;
    EXPECT_EQ(result.error().kind(), ErrorKind::CorruptRecord) << what << ": " << result.error().fmt();
  }
};

void exercise(const SegmentReader& reader, const Queries& q, Outcomes& out) {
  for (uint64_t id = 0; id <= kNodes + 1; ++id) out.check(reader.get_node(id), "get_node");
  for (uint64_t id = 0; id <= 3 * kEdges + 1; id += 3) out.check(reader.get_edge(id), "get_edge");
  std::vector<uint64_t> all;
  for (uint64_t id = 0; id <= kNodes + 1; ++id) all.push_back(id);
  out.check(reader.node_offsets(all), "node_offsets");
  const TypeFilter filter = {1};
  for (uint64_t id = 0; id <= kNodes; id += 2) {
    out.check(reader.neighbors(id, Direction::Both, nullptr), "neighbors");
    out.check(reader.neighbors(id + 1, Direction::Outgoing, &filter), "neighbors");
  }
  for (Direction direction : {Direction::Outgoing, Direction::Incoming}) {
    NeighborMap map;
    out.check(reader.neighbors_batch(direction, all, nullptr, map), "neighbors_batch");
    map.clear();
    const std::vector<uint64_t> sparse = {1, kNodes / 2};
    out.check(reader.neighbors_batch(direction, sparse, &filter, map), "neighbors_batch");
  }
  for (const auto& [type_id, key] : q.keys) out.check(reader.find_node_by_key(type_id, key), "find_node_by_key");
  for (const EdgeTriple& t : q.triples) out.check(reader.find_edge_by_triple(t.from_id, t.to_id, t.type_id), "triple");
  for (const PropIndexKey& k : q.props) out.check(reader.find_by_prop(k.type_id, k.name_hash, k.value_hash), "prop");
  for (uint32_t type_id = 0; type_id < 4; ++type_id) {
    out.check(reader.node_ids_by_type(type_id), "node_ids_by_type");
    out.check(reader.edge_ids_by_type(type_id), "edge_ids_by_type");
    out.check(reader.find_by_time_range(type_id, 10, 60), "time range");
  }
  for (uint64_t i = 0; i < std::min<uint64_t>(reader.node_count(), kNodes + 2); ++i) {
    out.check(reader.node_meta(i), "node_meta");
    out.check(reader.key_index_entry(i), "key_index_entry");
  }
  for (uint64_t i = 0; i < std::min<uint64_t>(reader.edge_count(), kEdges + 2); ++i) {
    out.check(reader.edge_meta(i), "edge_meta");
  }
}

class SegmentDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Memtable memtable = random_memtable(42);
    queries_ = queries_of(memtable);
    dir_ = tmp_.file("seg");
    ASSERT_TRUE(create_dir_all(dir_).has_value());
    ASSERT_TRUE(write_segment(dir_, memtable).has_value());
    for (const char* name : kSegmentFiles) originals_[name] = testing::read_file(dir_ + "/" + name);
  }

  // Replaces one file, opens the segment and runs every lookup; restores it.
  void try_damaged(const std::string& name, const std::string& bytes) {
    testing::write_file(dir_ + "/" + name, bytes);
    {
      auto reader = SegmentReader::open(dir_, 1);
      if (reader) {
        exercise(*reader, queries_, outcomes_);
      } else {
        EXPECT_EQ(reader.error().kind(), ErrorKind::CorruptRecord) << name << ": " << reader.error().fmt();
        ++open_failures_;
      }
    }  // unmapped before the file changes again
    testing::write_file(dir_ + "/" + name, originals_[name]);
  }

  TempDir tmp_;
  std::string dir_;
  Queries queries_;
  std::map<std::string, std::string> originals_;
  Outcomes outcomes_;
  uint64_t open_failures_ = 0;
};

TEST_F(SegmentDamageTest, IntactSegmentAnswersEverything) {
  SegmentReader reader = *SegmentReader::open(dir_, 1);
  exercise(reader, queries_, outcomes_);
  EXPECT_EQ(outcomes_.corrupt, 0u);
}

TEST_F(SegmentDamageTest, EveryFileTruncated) {
  for (const char* name : kSegmentFiles) {
    const std::string& original = originals_[name];
    std::vector<size_t> lengths;
    // Every length of a small file; otherwise both ends densely and a stride between.
    const size_t stride = original.size() <= 96 ? 1 : original.size() / 24;
    for (size_t length = 0; length < original.size(); ++length) {
      if (length < 24 || original.size() - length <= 24 || length % stride == 0) lengths.push_back(length);
    }
    for (size_t length : lengths) try_damaged(name, original.substr(0, length));
  }
  EXPECT_GT(outcomes_.corrupt, 0u);
  EXPECT_GT(open_failures_, 0u);  // format.ver and tombstones.dat
}

TEST_F(SegmentDamageTest, SeededRandomByteChanges) {
  std::mt19937_64 rng(20240611);
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = kSegmentFiles[1 + rng() % (std::size(kSegmentFiles) - 1)];  // format.ver has its own tests
    std::string bytes = originals_[name];
    if (bytes.empty()) continue;
    const int changes = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < changes; ++c) {
      const size_t at = rng() % bytes.size();
      if (rng() % 4 == 0 && at + 8 <= bytes.size()) {
        // A large or all-ones word: counts and offsets far beyond the file.
        const uint64_t word = rng() % 2 ? UINT64_MAX - rng() % 64 : uint64_t{1} << (rng() % 64);
        std::memcpy(bytes.data() + at, &word, 8);
      } else {
        bytes[at] = static_cast<char>(bytes[at] ^ static_cast<char>(1 + rng() % 255));
      }
    }
    try_damaged(name, bytes);
  }
  EXPECT_GT(outcomes_.corrupt, 0u);
}

}  // namespace
}  // namespace quillmere
