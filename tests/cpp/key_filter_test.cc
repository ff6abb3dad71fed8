// The per-segment key filter: no false "no" for a key the segment holds, few
// false "maybe"s, no filter (so that lookups search and report the damage)
// for a key index it cannot read whole, and lookups through a filtered
// reader answering exactly as through an unfiltered one.
#include "key_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "file_util.h"
#include "segment_reader.h"
#include "segment_test_util.h"
#include "segment_writer.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

using testing::ByteBuilder;
using testing::TempDir;

TEST(KeyFilterTest, HoldsEveryAddedKeyAndRejectsMostOthers) {
  constexpr uint32_t kKeys = 50'000;
  KeyFilter filter(kKeys);
  for (uint32_t i = 0; i < kKeys; ++i) filter.add(KeyFilter::hash(i % 3, "k" + std::to_string(i)));
  for (uint32_t i = 0; i < kKeys; ++i) ASSERT_TRUE(filter.may_contain(i % 3, "k" + std::to_string(i))) << i;
  uint32_t false_maybes = 0;
  for (uint32_t i = 0; i < kKeys; ++i) {
    false_maybes += filter.may_contain(i % 3, "absent" + std::to_string(i));
    false_maybes += filter.may_contain(i % 3 + 3, "k" + std::to_string(i));  // same key, other type
  }
  EXPECT_LT(false_maybes, 2 * kKeys / 40) << "more than 2.5% false positives";
  EXPECT_LE(filter.memory_bytes(), kKeys * 2);
}

TEST(KeyFilterTest, EmptyFilterRejectsEverything) {
  const KeyFilter filter(0);
  EXPECT_FALSE(filter.may_contain(1, ""));
  EXPECT_FALSE(filter.may_contain(1, "a"));
}

// A key_index.dat image: count, offset slots, then entries in slot order.
std::string key_index(const std::vector<std::pair<uint32_t, std::string>>& keys, uint64_t first_entry_shift = 0) {
  ByteBuilder b;
  b.u64(keys.size());
  uint64_t at = 8 + 8 * keys.size() + first_entry_shift;
  for (const auto& [type_id, key] : keys) {
    b.u64(at);
    at += 14 + key.size();
  }
  for (const auto& [type_id, key] : keys) b.u32(type_id).u64(7).u16(static_cast<uint16_t>(key.size())).str(key);
  return b.bytes();
}

TEST(KeyFilterTest, BuiltFromKeyIndexHoldsItsKeys) {
  const auto filter = KeyFilter::build_from_key_index(key_index({{1, "a"}, {1, "bb"}, {2, ""}}));
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(filter->may_contain(1, "a"));
  EXPECT_TRUE(filter->may_contain(1, "bb"));
  EXPECT_TRUE(filter->may_contain(2, ""));
  // Too short for a count, or a count of 0: nothing to hold.
  for (const std::string& file : {std::string(), std::string(7, '\0'), std::string(8, '\0')}) {
    const auto empty = KeyFilter::build_from_key_index(file);
    ASSERT_TRUE(empty.has_value()) << file.size();
    EXPECT_FALSE(empty->may_contain(1, "a"));
  }
}

TEST(KeyFilterTest, NoFilterForAnIndexItCannotReadWhole) {
  const std::string whole = key_index({{1, "a"}, {1, "bb"}});
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"count beyond the slots", ByteBuilder().u64(3).u64(16).bytes()},
      {"entry cut short", whole.substr(0, whole.size() - 1)},
      {"slot past the end", key_index({{1, "a"}}, 100)},
      {"invalid UTF-8", key_index({{1, "a"}, {1, std::string("\xff", 1)}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(KeyFilter::build_from_key_index(c.file).has_value()) << c.name;
}

// The segment of `memtable`, opened with its filters and without.
struct FilteredAndPlain {
  TempDir tmp;
  std::optional<SegmentReader> filtered;
  std::optional<SegmentReader> plain;

  explicit FilteredAndPlain(const Memtable& memtable) {
    const std::string dir = tmp.file("seg");
    EXPECT_TRUE(create_dir_all(dir).has_value());
    EXPECT_TRUE(write_segment(dir, memtable).has_value());
    auto with = SegmentReader::open(dir, 1);
    auto without = SegmentReader::open(dir, 1, /*build_key_filter=*/false);
    EXPECT_TRUE(with.has_value() && without.has_value());
    if (with) filtered.emplace(std::move(*with));
    if (without) plain.emplace(std::move(*without));
  }
};

TEST(KeyFilterTest, FilteredLookupsAnswerAsUnfilteredOnes) {
  Memtable memtable;
  for (uint64_t id = 1; id <= 2000; ++id) {
    memtable.apply(testing::node_op(id, static_cast<uint32_t>(id % 4), "key" + std::to_string(id), Props{}, 1, 1, 1.0f));
  }
  FilteredAndPlain segment(memtable);
  auto& filtered = segment.filtered;
  auto& plain = segment.plain;
  ASSERT_TRUE(filtered && plain);
  EXPECT_TRUE(filtered->has_key_filter());
  EXPECT_FALSE(plain->has_key_filter());
  for (uint64_t id = 1; id <= 2100; ++id) {
    for (uint32_t type_id = 0; type_id < 5; ++type_id) {
      const std::string key = "key" + std::to_string(id);
      auto a = filtered->find_node_by_key(type_id, key);
      auto b = plain->find_node_by_key(type_id, key);
      ASSERT_TRUE(a.has_value() && b.has_value());
      ASSERT_EQ(*a, *b) << type_id << " " << key;
    }
  }
}

// An adjacency index image: count, then (node id, type id, offset, count)
// entries.
std::string adjacency_index(const std::vector<uint64_t>& node_ids, uint64_t count_shift = 0) {
  ByteBuilder b;
  b.u64(node_ids.size() + count_shift);
  for (uint64_t node_id : node_ids) b.u64(node_id).u32(1).u64(0).u32(1);
  return b.bytes();
}

TEST(KeyFilterTest, BuiltFromAdjacencyHoldsTheNodesOfBothDirections) {
  const auto filter = KeyFilter::build_from_adjacency(adjacency_index({3, 3, 9}), adjacency_index({4, UINT64_MAX}));
  ASSERT_TRUE(filter.has_value());
  for (uint64_t id : std::initializer_list<uint64_t>{3, 9, 4, UINT64_MAX}) EXPECT_TRUE(filter->may_contain(KeyFilter::hash_id(id))) << id;
  const auto empty = KeyFilter::build_from_adjacency("", adjacency_index({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->may_contain(KeyFilter::hash_id(3)));
  // A count its file cannot hold, in either index: no filter.
  EXPECT_FALSE(KeyFilter::build_from_adjacency(adjacency_index({3}, 1), "").has_value());
  EXPECT_FALSE(KeyFilter::build_from_adjacency("", adjacency_index({3}, 1)).has_value());
}

TEST(KeyFilterTest, FilteredNeighbourReadsAnswerAsUnfilteredOnes) {
  Memtable memtable;
  // Nodes 1-1000 link to node id * 2: ids 1001-2000 have incoming entries
  // only, odd ones above 1000 none.
  for (uint64_t id = 1; id <= 1000; ++id) {
    memtable.apply(testing::edge_op(id, id, id * 2, static_cast<uint32_t>(id % 3), Props{}, 1, 1, 1.0f, 0, VALID_FOREVER));
  }
  FilteredAndPlain segment(memtable);
  auto& filtered = segment.filtered;
  auto& plain = segment.plain;
  ASSERT_TRUE(filtered && plain);
  for (uint64_t id = 0; id <= 2100; ++id) {
    for (Direction direction : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      auto a = filtered->neighbors(id, direction, nullptr);
      auto b = plain->neighbors(id, direction, nullptr);
      ASSERT_TRUE(a.has_value() && b.has_value());
      ASSERT_EQ(a->size(), b->size()) << id;
      for (size_t i = 0; i < a->size(); ++i) ASSERT_EQ((*a)[i].edge_id, (*b)[i].edge_id) << id;
    }
  }
}

}  // namespace
}  // namespace quillmere
