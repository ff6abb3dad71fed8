// Orders of the flush writer's large inputs: radix_sort against a stable
// comparison sort, and a segment of many nodes whose keys, ids, types and
// property sets exercise the multi-pass and tie-breaking paths of the sorts,
// checked field by field against orders computed here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "file_util.h"
#include "radix_sort.h"
#include "segment_test_util.h"
#include "segment_writer.h"

namespace quillmere {
namespace {

using testing::TempDir;

struct Item {
  uint64_t key;
  uint32_t seq;
};

TEST(RadixSort, MatchesAStableSortForKeysOfEveryShape) {
  std::mt19937_64 rng(7);
  const std::vector<std::pair<const char*, uint64_t (*)(std::mt19937_64&)>> shapes = {
      {"random 64-bit", [](std::mt19937_64& r) { return r(); }},
      {"small ids, many equal", [](std::mt19937_64& r) { return r() % 300; }},
      {"high byte only", [](std::mt19937_64& r) { return (r() % 4) << 56; }},
      {"one value", [](std::mt19937_64&) { return uint64_t{42}; }},
      {"extremes", [](std::mt19937_64& r) { return r() % 2 ? UINT64_MAX : uint64_t{0}; }},
  };
  for (const auto& [name, make] : shapes) {
    for (size_t n : {0, 1, 2, 1000}) {
      std::vector<Item> items;
      for (size_t i = 0; i < n; ++i) items.push_back({make(rng), static_cast<uint32_t>(i)});
      std::vector<Item> expected = items;
      std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
      radix_sort(items, [](const Item& item) { return item.key; });
      ASSERT_EQ(items.size(), expected.size()) << name;
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(items[i].key, expected[i].key) << name << " at " << i;
        EXPECT_EQ(items[i].seq, expected[i].seq) << name << " at " << i;
      }
    }
  }
}

// Little-endian reads of a file image, independent of the engine's coders.
uint64_t le(const std::string& bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
  return v;
}

TEST(SegmentWriter, LargeInputsAreWrittenInOrder) {
  // Keys that tie on their first 16 bytes, one a prefix of another, bytes
  // above 0x7f and zero bytes; ids spread over 64 bits; type ids whose
  // low or high bytes alone differ; property values shared by hundreds of
  // nodes and values of one node each.
  const std::string shared(20, 'p');
  const std::vector<std::string> shapes = {"",           "a",       std::string("a\0", 2), "\xff",
                                           shared,       shared + "a", shared + "\x80",    std::string(16, 'q'),
                                           std::string(17, 'q')};
  const std::vector<uint32_t> types = {0, 1, 256, 0x01000000, UINT32_MAX};
  std::mt19937_64 rng(11);
  Memtable memtable;
  std::set<uint64_t> used;
  std::vector<std::tuple<uint32_t, std::string, uint64_t>> keys;
  for (size_t i = 0; i < 1500; ++i) {
    uint64_t id = 0;
    while (id == 0 || used.count(id) != 0) id = i % 2 ? rng() : rng() % 5000;
    used.insert(id);
    const uint32_t type_id = types[i % types.size()];
    const std::string key = shapes[i % shapes.size()] + std::to_string(i / shapes.size() % 7) +
                            (i % 3 == 0 ? std::string(1, static_cast<char>(0xc0 + i % 5)) : "") + std::to_string(i);
    keys.emplace_back(type_id, key, id);
    memtable.apply(testing::node_op(id, type_id, key,
                                    make_props({PropEntry{"group", PropValue::make_int(static_cast<int64_t>(i % 2))},
                                                PropEntry{"own", PropValue::make_uint(id)}}),
                                    1, static_cast<int64_t>(i), 1.0f));
  }
  TempDir tmp;
  const std::string dir = tmp.file("seg.tmp");
  ASSERT_TRUE(create_dir_all(dir).has_value());
  auto counts = write_segment(dir, memtable);
  ASSERT_TRUE(counts.has_value()) << counts.error().fmt();

  // nodes.dat: ids ascending.
  const std::string nodes = testing::read_file(dir + "/nodes.dat");
  ASSERT_EQ(le(nodes, 0, 8), used.size());
  size_t i = 0;
  for (uint64_t id : used) EXPECT_EQ(le(nodes, 8 + 16 * i++, 8), id);

  // key_index.dat: (type id, key bytes unsigned).
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    const std::string& x = std::get<1>(a);
    const std::string& y = std::get<1>(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char c, char d) {
      return static_cast<uint8_t>(c) < static_cast<uint8_t>(d);
    });
  });
  const std::string key_index = testing::read_file(dir + "/key_index.dat");
  ASSERT_EQ(le(key_index, 0, 8), keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    const size_t at = le(key_index, 8 + 8 * k, 8);
    const size_t len = le(key_index, at + 12, 2);
    EXPECT_EQ(le(key_index, at, 4), std::get<0>(keys[k])) << k;
    EXPECT_EQ(le(key_index, at + 4, 8), std::get<2>(keys[k])) << k;
    EXPECT_EQ(key_index.substr(at + 14, len), std::get<1>(keys[k])) << k;
  }

  // prop_index.dat: entries strictly ascending by (type, name hash, value
  // hash), each array strictly ascending; every node under both its names.
  const std::string props = testing::read_file(dir + "/prop_index.dat");
  const uint64_t n = le(props, 0, 8);
  std::tuple<uint64_t, uint64_t, uint64_t> previous{};
  uint64_t listed = 0;
  for (uint64_t e = 0; e < n; ++e) {
    const size_t at = 8 + 32 * e;
    const std::tuple<uint64_t, uint64_t, uint64_t> entry{le(props, at, 4), le(props, at + 4, 8), le(props, at + 12, 8)};
    if (e > 0) {
      EXPECT_LT(previous, entry) << e;
    }
    previous = entry;
    const uint64_t offset = le(props, at + 20, 8);
    const uint64_t count = le(props, at + 28, 4);
    for (uint64_t k = 1; k < count; ++k) EXPECT_LT(le(props, offset + 8 * (k - 1), 8), le(props, offset + 8 * k, 8));
    listed += count;
  }
  EXPECT_EQ(listed, 2 * used.size());

  // node_type_index.dat: types ascending, each array the type's ids ascending.
  std::map<uint32_t, std::vector<uint64_t>> by_type;
  for (const auto& [type_id, key, id] : keys) by_type[type_id].push_back(id);
  const std::string type_index = testing::read_file(dir + "/node_type_index.dat");
  ASSERT_EQ(le(type_index, 0, 8), by_type.size());
  size_t t = 0;
  for (auto& [type_id, ids] : by_type) {
    std::sort(ids.begin(), ids.end());
    const size_t at = 8 + 16 * t++;
    EXPECT_EQ(le(type_index, at, 4), type_id);
    ASSERT_EQ(le(type_index, at + 12, 4), ids.size());
    const uint64_t offset = le(type_index, at + 4, 8);
    for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(le(type_index, offset + 8 * k, 8), ids[k]);
  }
}

}  // namespace
}  // namespace quillmere
