// DenseIdSet behaves as a set of ids in both of its forms: the bitmap while
// ids are dense (ascending iteration) and the hash set once they spread.
#include "dense_id_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace quillmere {
namespace {

// Copies the set's own iteration order into a vector, so a test sees whatever order the current
// form yields: ascending for the bitmap, unspecified for the hash set.
std::vector<uint64_t> listed(const DenseIdSet& set) { return {set.begin(), set.end()}; }

// Takes the vector by value and returns it sorted, so a hash-form listing can be compared with the
// model's ascending order.
std::vector<uint64_t> sorted(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A default-constructed set must answer every query as empty; erasing an absent id reports false
// rather than failing.
TEST(DenseIdSetTest, EmptySet) {
  DenseIdSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.begin() == set.end());
  EXPECT_FALSE(set.contains(0));
  EXPECT_FALSE(set.erase(7));
  // Prefetching an id that is not stored only has to return; nothing is checked afterwards.
  set.prefetch(7);
}

TEST(DenseIdSetTest, DenseIdsStayABitmapAndIterateAscending) {
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
  };
  // Each case spans well under the bitmap's reach: ids on both sides of 64-bit word edges (63/64,
  // 128/129), ids up to UINT64_MAX where a range end could overflow, and duplicates that must not
  // count twice.
  const Case cases[] = {
      {"ascending", {1, 2, 3, 64, 65, 200, 1000}},
      {"descending, across word boundaries", {1000, 999, 640, 129, 128, 63, 0}},
      {"near the top of the id space", {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 64, UINT64_MAX - 130}},
      {"repeats", {5, 5, 6, 5, 6}},
  };
  for (const Case& c : cases) {
    DenseIdSet set;
    std::set<uint64_t> model;
    // insert must return true exactly when std::set reports a new element, so a repeated id such
    // as the second 5 returns false.
    for (uint64_t id : c.ids) EXPECT_EQ(set.insert(id), model.insert(id).second) << c.name << " id " << id;
    EXPECT_TRUE(set.is_bitmap()) << c.name;
    EXPECT_EQ(set.size(), model.size()) << c.name;
    // Compared without sorting, because the bitmap form must iterate in ascending order.
    EXPECT_EQ(listed(set), std::vector<uint64_t>(model.begin(), model.end())) << c.name;
    for (uint64_t id : model) EXPECT_TRUE(set.contains(id)) << c.name << " id " << id;
  }
}

TEST(DenseIdSetTest, SpreadIdsTurnIntoAHashSetKeepingEveryId) {
  DenseIdSet set;
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 10; ++i) ids.push_back(i);
  ids.push_back(1'000'000);  // far beyond one word per id plus the slack
  // 3 is inserted again after the switch to the hash set, so the count stays at ten small ids plus
  // 1'000'000, which makes 11.
  ids.push_back(3);
  for (uint64_t id : ids) set.insert(id);
  EXPECT_FALSE(set.is_bitmap());
  EXPECT_EQ(set.size(), 11u);
  // The hash form gives no order, so only the sorted contents are compared.
  EXPECT_EQ(sorted(listed(set)), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1'000'000}));
  EXPECT_TRUE(set.erase(1'000'000));
  // A second erase of the same id finds nothing and returns false.
  EXPECT_FALSE(set.erase(1'000'000));
  EXPECT_FALSE(set.contains(1'000'000));
  EXPECT_EQ(set.size(), 10u);
  // Far below the range as well.
  DenseIdSet below;
  // UINT64_MAX comes first, so 0 then lies far below the occupied range rather than above it.
  below.insert(UINT64_MAX);
  below.insert(0);
  EXPECT_FALSE(below.is_bitmap());
  EXPECT_EQ(sorted(listed(below)), (std::vector<uint64_t>{0, UINT64_MAX}));
}

// After the last id is erased, a new id far from the old ones must still fit in a bitmap, so the
// bitmap's range may not stay tied to ids that are gone.
TEST(DenseIdSetTest, AnEmptiedBitmapStartsAfreshAnywhere) {
  DenseIdSet set;
  set.insert(10);
  set.insert(20);
  EXPECT_TRUE(set.erase(10));
  EXPECT_TRUE(set.erase(20));
  EXPECT_TRUE(set.empty());
  set.insert(1ull << 40);
  EXPECT_TRUE(set.is_bitmap());
  EXPECT_EQ(listed(set), (std::vector<uint64_t>{1ull << 40}));
}

// Random inserts and erases over ranges of several densities, against a model.
TEST(DenseIdSetTest, AgreesWithAModelUnderRandomOperations) {
  for (uint64_t range : {64ull, 5'000ull, 200'000ull, 1ull << 40}) {
    // Seeded with the range, so each range replays the same sequence on every run.
    std::mt19937_64 rng(range);
    DenseIdSet set;
    std::set<uint64_t> model;
    // For range 64 the ids run from UINT64_MAX - 63 to UINT64_MAX exactly, without wrapping; the
    // other ranges start at 1'000.
    const uint64_t base = range == 64 ? UINT64_MAX - 63 : 1'000;
    for (int step = 0; step < 20'000; ++step) {
      const uint64_t id = base + rng() % range;
      // About one step in three erases and the rest insert, so the set grows while still seeing
      // erases.
      if (rng() % 3 == 0) {
        ASSERT_EQ(set.erase(id), model.erase(id) == 1) << "range " << range << " step " << step;
      } else {
        ASSERT_EQ(set.insert(id), model.insert(id).second) << "range " << range << " step " << step;
      }
      ASSERT_EQ(set.size(), model.size());
      ASSERT_EQ(set.contains(id), model.contains(id));
    }
    std::vector<uint64_t> ids = listed(set);
    // Only the bitmap form promises ascending order; either form must hold the model's ids.
    if (set.is_bitmap()) {
      EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "range " << range;
    }
    EXPECT_EQ(sorted(ids), std::vector<uint64_t>(model.begin(), model.end())) << "range " << range;
  }
}

TEST(DenseIdSetTest, MovesLeaveTheSourceEmpty) {
  DenseIdSet set;
  for (uint64_t id = 100; id < 300; ++id) set.insert(id);
  // Move construction must hand all 200 ids over and leave the source empty and still usable.
  DenseIdSet moved = std::move(set);
  EXPECT_EQ(moved.size(), 200u);
  EXPECT_EQ(listed(moved).front(), 100u);
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.begin() == set.end());
  EXPECT_TRUE(set.insert(5));
  EXPECT_EQ(listed(set), std::vector<uint64_t>{5});
  // Move assignment replaces the 200 ids in `moved` with the single id 5 and empties the source
  // again.
  moved = std::move(set);
  EXPECT_EQ(listed(moved), std::vector<uint64_t>{5});
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace quillmere
