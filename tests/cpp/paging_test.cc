// The k-way merge of id runs and the filtered page cut: cursors, limits,
// repeats across runs, deletions, the memtable's lazily sorted run and
// damaged (unordered) runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/paging.h"

namespace quillmere {
namespace {

using Ids = std::vector<uint64_t>;

struct MergeCase {
  std::string name;
  Ids memtable;                 // any order
  std::vector<Ids> segments;    // each ascending, newest first
  Ids deleted_in_memtable;
  Ids deleted_in_segments;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> after;
  Ids items;
  std::optional<uint64_t> next_cursor;
};

// Each memtable deletion maps to 7 and segment deletions go into a set, so a case picks where an
// id was deleted. Segments become runs in the table's order, newest first.
IdPage run_merge(const MergeCase& c) {
  Memtable::DeletionMap memtable_deleted;
  for (uint64_t id : c.deleted_in_memtable) memtable_deleted[id] = 7;
  IdSet segment_deleted(c.deleted_in_segments.begin(), c.deleted_in_segments.end());
  std::vector<IdRun> runs;
  for (const Ids& segment : c.segments) runs.push_back(IdRun::of(segment));
  return merge_sorted_id_runs(c.memtable, runs, DeletedIds(memtable_deleted, segment_deleted),
                              PageRequest{c.limit, c.after});
}

// Both ends are included, so range_ids(4991, 5000) holds ten ids.
Ids range_ids(uint64_t first, uint64_t last) {
  Ids ids(last - first + 1);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// The seed is fixed, so every run gets the same permutation and a failing case repeats exactly.
Ids shuffled(Ids ids) {
  std::mt19937_64 rng(42);
  std::shuffle(ids.begin(), ids.end(), rng);
  return ids;
}

// Worked example, "limit cuts with ids left": memtable {3, 1} sorts to 1, 3 and merges with
// segment {2} to give 1, 2, 3. Limit 2 takes 1, 2, and since 3 is still there the cursor is 2. A
// deleted id that a run still lists also keeps the cursor, so the next page can come back empty.
TEST(MergeSortedIdRuns, PagingTable) {
  const std::vector<MergeCase> cases = {
      {"nothing anywhere", {}, {{}, {}}, {}, {}, 2, std::nullopt, {}, std::nullopt},
      {"nothing anywhere, no limit", {}, {}, {}, {}, std::nullopt, std::nullopt, {}, std::nullopt},
      {"limit cuts with ids left", {3, 1}, {{2}}, {}, {}, 2, std::nullopt, {1, 2}, 2},
      {"page after the cursor is the rest", {3, 1}, {{2}}, {}, {}, 2, 2, {3}, std::nullopt},
      {"exactly the limit left: no cursor", {2, 1}, {}, {}, {}, 2, std::nullopt, {1, 2}, std::nullopt},
      {"a deleted id still indexed keeps the cursor", {}, {{1, 2, 3}}, {}, {3}, 2, std::nullopt, {1, 2}, 2},
      {"and the page after it is empty", {}, {{1, 2, 3}}, {}, {3}, 2, 2, {}, std::nullopt},
      {"limit 0 is every id after the cursor", {5, 4}, {{1, 3}, {2, 6}}, {}, {}, 0, 1, {2, 3, 4, 5, 6},
       std::nullopt},
      {"no limit is every id", {5, 4}, {{1, 3}, {2, 6}}, {}, {}, std::nullopt, std::nullopt, {1, 2, 3, 4, 5, 6},
       std::nullopt},
      {"an id in the memtable and two segments once", {4, 2}, {{2, 4}, {1, 2, 4}}, {}, {}, std::nullopt,
       std::nullopt, {1, 2, 4}, std::nullopt},
      {"repeats do not count toward the limit", {2}, {{2, 3}, {1, 2, 3}}, {}, {}, 2, std::nullopt, {1, 2}, 2},
      {"deleted in the memtable, listed by an old segment", {}, {{1}, {1, 2, 3}}, {2}, {}, std::nullopt,
       std::nullopt, {1, 3}, std::nullopt},
      {"deleted in a newer segment", {}, {{4}, {1, 2, 3}}, {}, {1, 3}, std::nullopt, std::nullopt, {2, 4},
       std::nullopt},
      {"a cursor naming no id is a lower bound", {10, 30}, {{20, 40}}, {}, {}, 2, 15, {20, 30}, 30},
      {"a cursor beyond every id", {10, 30}, {{20, 40}}, {}, {}, 2, 40, {}, std::nullopt},
      // The heap still holds the segment's copy of the last id: a cursor, and
      // the page after it is empty.
      {"cursor and ids at the top of the id space", {UINT64_MAX, UINT64_MAX - 1}, {{UINT64_MAX}}, {}, {}, 1,
       UINT64_MAX - 1, {UINT64_MAX}, UINT64_MAX},
      {"nothing after the largest id", {UINT64_MAX}, {{UINT64_MAX}}, {}, {}, 1, UINT64_MAX, {}, std::nullopt},
      {"a cursor of 0 keeps everything above 0", {0, 1}, {{0, 2}}, {}, {}, std::nullopt, 0, {1, 2}, std::nullopt},
      {"a large shuffled memtable cut short", shuffled(range_ids(1, 500)), {{2, 600}}, {}, {}, 150, std::nullopt,
       range_ids(1, 150), 150},
      {"the memtable's sorted chunk runs out of live ids", shuffled(range_ids(1, 400)), {}, range_ids(1, 250), {}, 10,
       std::nullopt, range_ids(251, 260), 260},
      {"a damaged run out of order yields ascending ids", {}, {{5, 3, 9, 1, 12}}, {}, {}, std::nullopt,
       std::nullopt, {5, 9, 12}, std::nullopt},
      {"a damaged run never goes back past the cursor", {}, {{1, 9, 3, 12}}, {}, {}, std::nullopt, 2, {9, 12},
       std::nullopt},
  };
  // SCOPED_TRACE puts the case's name on any failing expectation inside the loop.
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const IdPage page = run_merge(c);
    EXPECT_EQ(page.items, c.items);
    EXPECT_EQ(page.next_cursor, c.next_cursor);
  }
}

// put_u64 writes each id as eight bytes, so 24 bytes plus the stray one give three ids.
// first_after(x) is the index of the first id above x: 3 is not above 3, so first_after(3) is 1,
// and past every id it is the size.
TEST(MergeSortedIdRuns, MappedBytesReadLikeAVector) {
  const Ids ids = {3, 70000, 1ull << 40};
  std::string bytes;
  for (uint64_t id : ids) put_u64(bytes, id);
  bytes.push_back('\x01');  // a stray byte after the last whole id is not an id
  const IdRun run = IdRun::of_bytes(bytes);
  ASSERT_EQ(run.size(), 3u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(run[i], ids[i]);
  EXPECT_EQ(run.first_after(0), 0u);
  EXPECT_EQ(run.first_after(3), 1u);
  EXPECT_EQ(run.first_after(70001), 2u);
  EXPECT_EQ(run.first_after(UINT64_MAX), 3u);
}

// However large the limit, the page's first reservation is capped at PAGE_PREALLOC_MAX. A small
// limit reserves no more than the limit itself.
TEST(MergeSortedIdRuns, PreallocatesAtMostAThousandAndTwentyFour) {
  Memtable::DeletionMap none;
  IdSet no_segments;
  const Ids memtable = {1};
  const IdPage huge = merge_sorted_id_runs(memtable, {}, DeletedIds(none, no_segments), PageRequest{UINT64_MAX, {}});
  EXPECT_EQ(huge.items, memtable);
  EXPECT_LE(huge.items.capacity(), PAGE_PREALLOC_MAX);
  const IdPage small = merge_sorted_id_runs(memtable, {}, DeletedIds(none, no_segments), PageRequest{3, {}});
  EXPECT_LE(small.items.capacity(), 3u);
}

// The limit counts ids the filter accepts, not candidates. With the odd filter and limit 2, the
// page is 1, 3, and 5 is still acceptable, so the cursor is 3. After 3, the candidates are 4, 5,
// 7, 8 (6 is deleted). Only 5 and 7 pass, nothing acceptable is left, so there is no cursor. A
// plain merge would give a cursor there, because 8 would still be left.
TEST(FilteredIdPage, CutsAfterFilteringSoPagesStayFull) {
  Memtable::DeletionMap memtable_deleted;
  memtable_deleted[6] = 1;
  IdSet no_segments;
  const DeletedIds deleted(memtable_deleted, no_segments);
  const Ids segment = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<IdRun> runs = {IdRun::of(segment)};
  // Takes the candidates by value and returns the survivors in their original order.
  auto odd = [](Ids ids) -> Result<Ids> {
    std::erase_if(ids, [](uint64_t id) { return id % 2 == 0; });
    return ids;
  };
  struct Case {
    std::optional<uint64_t> limit;
    std::optional<uint64_t> after;
    Ids items;
    std::optional<uint64_t> next_cursor;
  };
  // Odd ids are 1, 3, 5, 7.
  const std::vector<Case> cases = {
      {2, std::nullopt, {1, 3}, 3},
      {2, 3, {5, 7}, std::nullopt},  // exactly the limit left: no cursor
      {3, 1, {3, 5, 7}, std::nullopt},
      {0, std::nullopt, {1, 3, 5, 7}, std::nullopt},
      {std::nullopt, 7, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<IdPage> page = filtered_id_page({}, runs, deleted, PageRequest{c.limit, c.after}, odd);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->items, c.items);
    EXPECT_EQ(page->next_cursor, c.next_cursor);
  }
  // A filter that lets only the last ids through: the page is found past
  // several chunks of rejected candidates.
  auto high = [](Ids ids) -> Result<Ids> {
    std::erase_if(ids, [](uint64_t id) { return id < 7; });
    return ids;
  };
  for (const Case& c :
       {Case{1, std::nullopt, {7}, 7}, Case{1, 7, {8}, std::nullopt}, Case{5, 2, {7, 8}, std::nullopt}}) {
    const Result<IdPage> page = filtered_id_page({}, runs, deleted, PageRequest{c.limit, c.after}, high);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->items, c.items);
    EXPECT_EQ(page->next_cursor, c.next_cursor);
  }
  // The filter's failure is the page's.
  auto failing = [](Ids) -> Result<Ids> { return fail(EngineError::corrupt_record("bad node")); };
  // The filter's error comes back unchanged as the page's error, message included.
  const Result<IdPage> failed = filtered_id_page({}, runs, deleted, PageRequest{2, {}}, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().fmt(), "corrupt record: bad node");
}

// The memtable holds 1 to 10000 shuffled, and the segment holds 5000 to 20000, so 5000 appears in
// both but counts once. After 4990 with limit 10, the page is 4991 to 5000. The filter sees 11
// ids: the ten on the page plus 5001, which shows that more remain and yields cursor 5000.
TEST(FilteredIdPage, AShortPageFiltersAboutAPageOfCandidates) {
  Memtable::DeletionMap none;
  IdSet no_segments;
  Ids memtable(10000);
  std::iota(memtable.begin(), memtable.end(), 1);
  const Ids segment = range_ids(5000, 20000);
  const std::vector<IdRun> runs = {IdRun::of(segment)};
  uint64_t filtered = 0;
  auto all = [&](Ids ids) -> Result<Ids> {
    filtered += ids.size();
    return ids;
  };
  const Result<IdPage> page =
      filtered_id_page(shuffled(memtable), runs, DeletedIds(none, no_segments), PageRequest{10, 4990}, all);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->items, range_ids(4991, 5000));
  EXPECT_EQ(page->next_cursor, std::optional<uint64_t>(5000));
  EXPECT_EQ(filtered, 11u);
}

}  // namespace
}  // namespace quillmere
