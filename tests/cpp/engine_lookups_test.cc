// Property and time-range lookups: candidates from the memtable's and the
// segments' indexes are confirmed against each node's current version;
// deleted and policy-hidden nodes are never returned; pages are cut after
// confirmation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "engine_test_util.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::make_node;
using testing::must;
using testing::put;
using Ids = std::vector<uint64_t>;

// Returns a sorted copy, so the unpaged answer can be compared with paged answers, which come in
// id order, whatever order find_nodes returns its ids in.
Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Builds a property map holding exactly one entry.
Props props_of(std::string name, PropValue value) { return make_props({PropEntry{std::move(name), std::move(value)}}); }

// The key is derived from the id ("k1" for node 1), so each id gets its own key, and the value is
// stored under "p", the name that find() queries.
NodeRecord node_with(uint64_t id, PropValue value, int64_t updated_at = 100, uint32_t type_id = 1) {
  return make_node(id, type_id, "k" + std::to_string(id), 1.0f, updated_at, props_of("p", std::move(value)));
}

// A node without properties, for the time-range tests, where only updated_at and type_id matter.
NodeRecord node_at(uint64_t id, int64_t updated_at, uint32_t type_id = 1) {
  return make_node(id, type_id, "k" + std::to_string(id), 1.0f, updated_at);
}

// Each helper reads the engine through db(), so the tests can reopen or flush between calls and
// the helpers see the current state.
class EngineLookupsTest : public EngineFixture {
 public:
  // The three answers that must agree: find_nodes (sorted), the unlimited
  // page, and a walk of pages of one id.
  Ids find(const PropValue& value, uint32_t type_id = 1) {
    const Ids unpaged = sorted(must(db().find_nodes(type_id, "p", value)));
    const IdPage whole = must(db().find_nodes_paged(type_id, "p", value, PageRequest{}));
    EXPECT_EQ(whole.items, unpaged);
    EXPECT_FALSE(whole.next_cursor.has_value());
    Ids walked;
    std::optional<uint64_t> after;
    do {
      // A limit of 1 makes every page's cursor the id it just returned; for matches {1, 3, 4} the
      // walk yields [1] with cursor 1, [3] with cursor 3, then [4] with no cursor, which ends the
      // loop.
      const IdPage page = must(db().find_nodes_paged(type_id, "p", value, PageRequest{1, after}));
      walked.insert(walked.end(), page.items.begin(), page.items.end());
      after = page.next_cursor;
    } while (after);
    EXPECT_EQ(walked, unpaged);
    return unpaged;
  }

  // PageRequest{} sets no limit, so the items are the whole answer, and a missing cursor is not
  // checked here.
  Ids in_range(int64_t from, int64_t to, uint32_t type_id = 1) {
    return must(db().find_nodes_by_time_range_paged(type_id, from, to, PageRequest{})).items;
  }
};

TEST_F(EngineLookupsTest, AnOldValueIsNotFoundAfterAnUpdate) {
  struct Case {
    const char* name;
    bool flush_old;  // the old version lies in a segment
    bool flush_new;  // and the new one in a newer segment
  };
  // A case with only the new version flushed is not in the table; each case starts from an emptied
  // directory so segments from earlier cases do not leak in.
  for (const Case c : {Case{"both in the memtable", false, false}, Case{"old in a segment", true, false},
                       Case{"both in segments", true, true}}) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    std::filesystem::remove_all(path_);
    open(testing::quiet_options());
    // Both nodes start with 5, so after node 1 moves to 6, node 2 alone must still match 5, even
    // though the old segment indexes node 1 under 5.
    apply_all({put(node_with(1, PropValue::make_int(5))), put(node_with(2, PropValue::make_int(5)))});
    if (c.flush_old) flush();
    apply(put(node_with(1, PropValue::make_int(6))));
    if (c.flush_new) flush();
    EXPECT_EQ(find(PropValue::make_int(5)), (Ids{2}));
    EXPECT_EQ(find(PropValue::make_int(6)), (Ids{1}));
    // A version without the property at all.
    apply(put(make_node(2, 1, "k2")));
    // Node 2's older versions still index 5 in the memtable or a segment, but confirmation against
    // its current version, which lacks "p", drops it.
    EXPECT_TRUE(find(PropValue::make_int(5)).empty());
  }
}

// Nodes 1 to 3 lie in a segment and 4 to 6 in the memtable, so both index paths are checked for
// each value kind.
TEST_F(EngineLookupsTest, ValuesMatchByVariantAndIeeeEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  apply_all({put(node_with(1, PropValue::make_uint(1))), put(node_with(2, PropValue::make_float(nan))),
             put(node_with(3, PropValue::make_float(2.5)))});
  flush();
  apply_all({put(node_with(4, PropValue::make_uint(1))), put(node_with(5, PropValue::make_float(nan))),
             put(node_with(6, PropValue::make_float(2.5)))});
  // An int 1 does not match a stored uint 1: the variant must match, not just the number.
  EXPECT_TRUE(find(PropValue::make_int(1)).empty());
  EXPECT_EQ(find(PropValue::make_uint(1)), (Ids{1, 4}));
  // NaN never compares equal to itself under IEEE rules, so even the nodes that store NaN are not
  // found.
  EXPECT_TRUE(find(PropValue::make_float(nan)).empty());
  EXPECT_EQ(find(PropValue::make_float(2.5)), (Ids{3, 6}));
  // The name is compared by its bytes.
  EXPECT_TRUE(must(db().find_nodes(1, "P", PropValue::make_uint(1))).empty());
  // Type 2 has no nodes, so the same name and value find nothing under it.
  EXPECT_TRUE(must(db().find_nodes(2, "p", PropValue::make_uint(1))).empty());
}

TEST_F(EngineLookupsTest, ANodeDeletedAfterItsFlushIsFoundByNone) {
  apply_all({put(node_with(1, PropValue::make_int(5), 100)), put(node_with(2, PropValue::make_int(5), 100))});
  flush();
  apply(testing::del_node(1));
  EXPECT_EQ(find(PropValue::make_int(5)), (Ids{2}));
  // The deletion in the memtable masks node 1's entries in both the property index and the
  // timestamp index of the older segment.
  EXPECT_EQ(in_range(0, 1000), (Ids{2}));
  // And once the deletion itself lies in a newer segment.
  flush();
  EXPECT_EQ(find(PropValue::make_int(5)), (Ids{2}));
  EXPECT_EQ(in_range(0, 1000), (Ids{2}));
}

TEST_F(EngineLookupsTest, AValueNestedTooDeepIsASerializationErrorAndNothingBreaks) {
  apply(put(node_with(1, PropValue::make_int(5))));
  flush();
  PropValue deep = PropValue::make_int(0);
  // Each pass wraps the previous value in a one-element array, so the int ends up under
  // MSGPACK_DEPTH_LIMIT arrays; the test expects both lookup forms to reject the value with a
  // Serialization error.
  for (uint32_t depth = 1; depth <= MSGPACK_DEPTH_LIMIT; ++depth) deep = PropValue(PropArray{std::move(deep)});
  const auto unpaged = db().find_nodes(1, "p", deep);
  ASSERT_FALSE(unpaged.has_value());
  EXPECT_EQ(unpaged.error().kind(), ErrorKind::Serialization);
  const auto paged = db().find_nodes_paged(1, "p", deep, PageRequest{2, std::nullopt});
  ASSERT_FALSE(paged.has_value());
  EXPECT_EQ(paged.error().kind(), ErrorKind::Serialization);
  // After the rejected lookups, ordinary lookups and writes must still succeed.
  EXPECT_EQ(find(PropValue::make_int(5)), (Ids{1}));
  must(db().upsert_node(1, "later", {}, 1.0f));
}

// Nodes 1 and 3 match from the segment and node 4 from the memtable; node 2 holds 7 and must not
// appear.
TEST_F(EngineLookupsTest, PagesOfMatches) {
  apply_all({put(node_with(1, PropValue::make_int(5))), put(node_with(2, PropValue::make_int(7))),
             put(node_with(3, PropValue::make_int(5)))});
  flush();
  apply(put(node_with(4, PropValue::make_int(5))));
  auto page = [&](std::optional<uint64_t> after) {
    return must(db().find_nodes_paged(1, "p", PropValue::make_int(5), PageRequest{2, after}));
  };
  const IdPage first = page(std::nullopt);
  EXPECT_EQ(first.items, (Ids{1, 3}));
  EXPECT_EQ(first.next_cursor, std::optional<uint64_t>(3));
  const IdPage second = page(3);
  EXPECT_EQ(second.items, (Ids{4}));
  EXPECT_FALSE(second.next_cursor.has_value());
  // Exactly two matches and a limit of 2: no cursor.
  EXPECT_FALSE(page(1).next_cursor.has_value());
  // The cursor is exclusive: starting after 1 leaves exactly 3 and 4, which fill the limit of 2
  // with nothing beyond, hence no cursor.
  EXPECT_EQ(page(1).items, (Ids{3, 4}));
}

TEST_F(EngineLookupsTest, PolicyHiddenMatchesAreLeftOutAndPagesStayFull) {
  apply_all({put(node_with(1, PropValue::make_int(5), 100)),
             put(make_node(2, 1, "light", 0.25f, 100, props_of("p", PropValue::make_int(5)))),
             put(node_with(3, PropValue::make_int(5), 100))});
  flush();
  apply(put(node_with(4, PropValue::make_int(5), 100)));
  // The test expects node 2, keyed "light" and the only node with weight 0.25, to be hidden once
  // this policy is set.
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  EXPECT_EQ(find(PropValue::make_int(5)), (Ids{1, 3, 4}));
  const IdPage matches = must(db().find_nodes_paged(1, "p", PropValue::make_int(5), PageRequest{2, std::nullopt}));
  // The hidden node is filtered out before the page is cut, so a limit of 2 yields {1, 3} rather
  // than {1} alone.
  EXPECT_EQ(matches.items, (Ids{1, 3}));
  EXPECT_EQ(matches.next_cursor, std::optional<uint64_t>(3));
  const IdPage times = must(db().find_nodes_by_time_range_paged(1, 0, 1000, PageRequest{2, std::nullopt}));
  EXPECT_EQ(times.items, (Ids{1, 3}));
  EXPECT_EQ(times.next_cursor, std::optional<uint64_t>(3));
}

TEST_F(EngineLookupsTest, TimeRangeBoundsAreInclusive) {
  // Node 6 has type 2, so it is outside every range below even when its time matches.
  apply_all({put(node_at(1, 99)), put(node_at(2, 100)), put(node_at(3, 150))});
  flush();
  apply_all({put(node_at(4, 200)), put(node_at(5, 201)), put(node_at(6, 150, 2))});
  struct Case {
    int64_t from, to;
    Ids ids;
  };
  // For 100..200, node 1 (99) and node 5 (201) fall just outside while both bound values 100 and
  // 200 are included.
  const Case cases[] = {
      {100, 200, {2, 3, 4}},
      {150, 150, {3}},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), {1, 2, 3, 4, 5}},
      {201, 100, {}},  // from > to
      {202, 300, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    EXPECT_EQ(in_range(c.from, c.to), c.ids);
  }
  const IdPage cut = must(db().find_nodes_by_time_range_paged(1, 100, 200, PageRequest{2, std::nullopt}));
  EXPECT_EQ(cut.items, (Ids{2, 3}));
  EXPECT_EQ(cut.next_cursor, std::optional<uint64_t>(3));
  const IdPage rest = must(db().find_nodes_by_time_range_paged(1, 100, 200, PageRequest{2, 3}));
  EXPECT_EQ(rest.items, (Ids{4}));
  EXPECT_FALSE(rest.next_cursor.has_value());
}

// Every lookup here must confirm each candidate against the node's current updated_at, because the
// segment still indexes the older times.
TEST_F(EngineLookupsTest, NodesUpdatedIntoAndOutOfTheRangeSinceTheFlush) {
  apply_all({put(node_at(1, 100)), put(node_at(2, 500))});
  flush();
  // Node 1 leaves the range, node 2 enters it; the segment still indexes
  // their old times.
  apply_all({put(node_at(1, 500)), put(node_at(2, 100))});
  EXPECT_EQ(in_range(50, 150), (Ids{2}));
  EXPECT_EQ(in_range(450, 550), (Ids{1}));
  flush();
  EXPECT_EQ(in_range(50, 150), (Ids{2}));
  EXPECT_EQ(in_range(450, 550), (Ids{1}));
}

TEST_F(EngineLookupsTest, AShortTimestampIndexFailsTheRangeLookupEvenWhenFromExceedsTo) {
  apply(put(node_at(1, 100)));
  flush();
  engine_.reset();
  // Seven zero bytes replace the segment's timestamp index, one byte short of the 8-byte minimum
  // that the expected error text names.
  testing::write_file(path_ + "/segments/seg_0001/timestamp_index.dat", std::string(7, '\0'));
  open(testing::quiet_options());
  // The {1000, 0} pair shows that the file is checked even when from > to, a range that would
  // otherwise match nothing.
  for (auto [from, to] : {std::pair<int64_t, int64_t>{0, 1000}, {1000, 0}}) {
    const auto result = db().find_nodes_by_time_range_paged(1, from, to, PageRequest{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().fmt(), "corrupt record: timestamp_index.dat missing or truncated (< 8 bytes)");
  }
  // Only the range lookup fails; a point read of the same node still works.
  EXPECT_TRUE(must(db().get_node(1)).has_value());
}

}  // namespace
}  // namespace quillmere
