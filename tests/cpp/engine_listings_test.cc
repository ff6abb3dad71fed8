// Type listings of the engine, whole and paged, across the memtable and
// several segments; and a randomized walk: paging with random limits yields
// exactly the sorted unpaged answer (listings, property and time lookups),
// with and without prune policies.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "engine_test_util.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::make_edge;
using testing::make_node;
using testing::must;
using testing::put;
using Ids = std::vector<uint64_t>;

class EngineListingsTest : public EngineFixture {
 public:
  // Returns one page of type `type_id`'s node ids, in ascending order. `must` unwraps the result.
  // A `limit` of nullopt returns every id at once, as the unlimited call below shows. `after` is
  // the previous page's `next_cursor`.
  IdPage node_page(uint32_t type_id, std::optional<uint64_t> limit, std::optional<uint64_t> after = {}) {
    return must(db().nodes_by_type_paged(type_id, PageRequest{limit, after}));
  }
};

// Takes its argument by value and sorts that copy. Unpaged listings come in storage order, not id
// order, so they are sorted before being compared with sets of ids.
Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(EngineListingsTest, ATypeWithNoIdsIsEmptyEverywhere) {
  apply(put(make_node(1, 1, "a")));
  flush();
  EXPECT_TRUE(must(db().nodes_by_type(2)).empty());
  EXPECT_TRUE(must(db().edges_by_type(2)).empty());
  const IdPage page = node_page(2, 5);
  EXPECT_TRUE(page.items.empty());
  EXPECT_FALSE(page.next_cursor.has_value());
  // A default `PageRequest` has neither a limit nor a cursor.
  EXPECT_TRUE(must(db().edges_by_type_paged(2, PageRequest{})).items.empty());
}

TEST_F(EngineListingsTest, EachLiveIdOnceWhateverHoldsItsVersionsOrDeletions) {
  // Node 2 has versions in two segments and the memtable; node 3 was deleted
  // in the memtable and node 4 in the newer segment, both still listed under
  // the type by the older one.
  apply_all({put(make_node(1, 1, "a")), put(make_node(2, 1, "b")), put(make_node(3, 1, "c")),
             put(make_node(4, 1, "d"))});
  flush();
  apply_all({put(make_node(2, 1, "b", 2.0f)), testing::del_node(4), put(make_node(5, 1, "e"))});
  flush();
  apply_all({put(make_node(2, 1, "b", 3.0f)), testing::del_node(3), put(make_node(6, 1, "f"))});

  // Node 2 is listed once, although it has three versions. Nodes 3 and 4 are left out because a
  // newer layer deletes them, even though the older segment still indexes them.
  const Ids unpaged = must(db().nodes_by_type(1));
  // The memtable's ids first (in any order), then each segment's new ids.
  ASSERT_EQ(unpaged.size(), 4u);
  // The memtable holds 2 and 6 in no fixed order, so only this slice is sorted. The next slice is
  // exact: 5 from the newer segment, then 1 from the older one.
  EXPECT_EQ(sorted(Ids(unpaged.begin(), unpaged.begin() + 2)), (Ids{2, 6}));
  EXPECT_EQ(Ids(unpaged.begin() + 2, unpaged.end()), (Ids{5, 1}));
  // Paged results are ascending by id, unlike the unpaged ones.
  EXPECT_EQ(node_page(1, std::nullopt).items, (Ids{1, 2, 5, 6}));

  IdPage first = node_page(1, 3);
  EXPECT_EQ(first.items, (Ids{1, 2, 5}));
  // A full page of 3 carries the last item, 5, as its cursor. The next page resumes after that id.
  EXPECT_EQ(first.next_cursor, std::optional<uint64_t>(5));
  IdPage second = node_page(1, 3, first.next_cursor);
  // Only id 6 remains. This page holds fewer items than the limit and has no cursor, which ends
  // the walk.
  EXPECT_EQ(second.items, (Ids{6}));
  EXPECT_FALSE(second.next_cursor.has_value());
}

TEST_F(EngineListingsTest, ADeletedIdStillIndexedMayLeaveAnEmptyLastPage) {
  apply_all({put(make_node(1, 1, "a")), put(make_node(2, 1, "b")), put(make_node(3, 1, "c"))});
  flush();
  apply(testing::del_node(3));
  // Id 3 is still indexed in the segment, so the page {1, 2} is full and gets cursor 2. The next
  // page finds only 3, which is deleted, so it is empty and has no cursor.
  const IdPage first = node_page(1, 2);
  EXPECT_EQ(first.items, (Ids{1, 2}));
  EXPECT_EQ(first.next_cursor, std::optional<uint64_t>(2));
  const IdPage last = node_page(1, 2, 2);
  EXPECT_TRUE(last.items.empty());
  EXPECT_FALSE(last.next_cursor.has_value());
}

TEST_F(EngineListingsTest, PolicyHiddenNodesLeaveListingsButPagesStayFull) {
  apply_all({put(make_node(1, 1, "a")), put(make_node(2, 1, "b", 0.25f)), put(make_node(3, 1, "c"))});
  flush();
  // In RandomWalk's model the policy's 0.5 bound hides nodes of weight 0.5 or less. Here the third
  // field is nullopt, so node 2 is hidden whatever its type.
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  EXPECT_EQ(sorted(must(db().nodes_by_type(1))), (Ids{1, 3}));
  // The unfiltered listing ignores the policy, so node 2 still appears.
  EXPECT_EQ(sorted(must(db().nodes_by_type_unfiltered(1))), (Ids{1, 2, 3}));
  const IdPage page = node_page(1, 2);
  // Hidden node 2 is skipped, and id 3 is pulled in to fill the page to its limit of 2.
  EXPECT_EQ(page.items, (Ids{1, 3}));
  EXPECT_FALSE(page.next_cursor.has_value());
  must(db().remove_prune_policy("light"));
  EXPECT_EQ(node_page(1, 2).items, (Ids{1, 2}));
}

TEST_F(EngineListingsTest, EdgesListTheMemtableFirstThenEachSegmentAscending) {
  apply_all({put(make_edge(3, 1, 2, 9)), put(make_edge(1, 1, 2, 9)), put(make_edge(8, 1, 2, 4))});
  flush();
  apply_all({put(make_edge(2, 1, 2, 9)), testing::del_edge(1)});
  flush();
  apply(put(make_edge(7, 1, 2, 9)));
  // Edge 7 comes from the memtable, 2 from the newer segment and 3 from the older one. Edge 1 is
  // deleted, and edge 8 has type 4.
  EXPECT_EQ(must(db().edges_by_type(9)), (Ids{7, 2, 3}));
  const IdPage page = must(db().edges_by_type_paged(9, PageRequest{2, std::nullopt}));
  EXPECT_EQ(page.items, (Ids{2, 3}));
  EXPECT_EQ(page.next_cursor, std::optional<uint64_t>(3));
  EXPECT_EQ(must(db().edges_by_type_paged(9, PageRequest{2, 3})).items, (Ids{7}));
}

TEST_F(EngineListingsTest, ADamagedTypeIndexFailsTheListingWholeAndTheEngineStaysUsable) {
  apply_all({put(make_node(1, 1, "a")), put(make_node(2, 1, "b"))});
  flush();
  apply(put(make_node(3, 1, "c")));
  // Cut the last id of the type's id array off node_type_index.dat.
  const std::string file = path_ + "/segments/seg_0001/node_type_index.dat";
  std::string bytes = testing::read_file(file);
  ASSERT_GT(bytes.size(), 8u);
  // Dropping 4 bytes leaves the last u64 only half present. For example, a 100-byte file becomes
  // 96 bytes, and the read at offset 92 needs 8 bytes where only 4 remain.
  bytes.resize(bytes.size() - 4);
  // The engine is closed before the file is rewritten. `open` then loads the segment from the
  // damaged file.
  engine_.reset();
  testing::write_file(file, bytes);
  open(testing::quiet_options());
  const size_t length = bytes.size();
  const std::string expected = "corrupt record: u64 read at offset " + std::to_string(length - 4) +
                               " exceeds data length " + std::to_string(length);
  // Both the filtered and unfiltered listings fail outright rather than returning the ids they
  // could still read.
  for (const auto& result : {db().nodes_by_type(1), db().nodes_by_type_unfiltered(1)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().fmt(), expected);
  }
  const auto page = db().nodes_by_type_paged(1, PageRequest{1, std::nullopt});
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().fmt(), expected);
  // Node 3 lives only in the memtable, and type 2 has no index entries in the damaged segment. So
  // reads that avoid the damaged data still succeed.
  EXPECT_TRUE(must(db().get_node(3)).has_value());
  EXPECT_TRUE(must(db().nodes_by_type(2)).empty());
}

// ---- Randomized: pages against the unpaged answer and a model ------------------------

struct ModelNode {
  // The node type given at the last upsert.
  uint32_t type_id;
  // The test clock in ms at the node's last upsert.
  int64_t updated_at;
  float weight;
  // The value written to the node's int property "v", from 0 to 3.
  int64_t v;
};

// A reference copy of the live nodes and edges, kept in step with every engine call. Its maps
// iterate by id, so every list it returns is ascending, like a paged walk's joined result.
struct Model {
  std::map<uint64_t, ModelNode> nodes;
  std::map<uint64_t, std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> edges;  // id -> (type, (from, to))
  // Set by `set_policy`, after which `hidden` starts filtering.
  bool policy = false;

  // The policy hides light nodes of type 2.
  bool hidden(const ModelNode& n) const { return policy && n.type_id == 2 && n.weight <= 0.5f; }

  // Applies the policy before the predicate, just as policy-filtered engine lookups leave hidden
  // nodes out.
  template <class Pred>
  Ids node_ids(Pred&& pred) const {
    Ids ids;
    for (const auto& [id, n] : nodes) {
      if (!hidden(n) && pred(n)) ids.push_back(id);
    }
    return ids;
  }
  // Edges are never hidden by the policy.
  Ids edge_ids(uint32_t type_id) const {
    Ids ids;
    for (const auto& [id, e] : edges) {
      if (e.first == type_id) ids.push_back(id);
    }
    return ids;
  }
};

class RandomWalk {
 public:
  // One seeded generator drives both the writes and the page limits, so each case replays the same
  // way.
  RandomWalk(EngineFixture& fixture, uint64_t seed) : f_(fixture), rng_(seed) {}

  void write(int operations, int flushes) {
    std::map<std::pair<uint32_t, std::string>, uint64_t> ids_by_key;
    // For example, 900 operations with 4 flushes gives `flush_every` = 180. Flushes then happen at
    // operations 180, 360, 540 and 720, and the last operation stays in the memtable.
    const int flush_every = operations / (flushes + 1);
    for (int op = 1; op <= operations; ++op) {
      // The clock advances by 0 to 2 ms, so some versions share a time.
      testing::g_clock_ms += static_cast<int64_t>(pick(3));  // some versions share a time
      // Rolls below 60 upsert a node, 60–79 add an edge, 80–91 delete a node, and the rest delete
      // an edge. When no node exists, any roll of 60 or more falls to the last branch, which does
      // nothing if there is no edge.
      const uint64_t roll = pick(100);
      if (roll < 60) {
        const uint32_t type_id = static_cast<uint32_t>(1 + pick(3));
        const std::string key = "k" + std::to_string(pick(150));
        const int64_t v = static_cast<int64_t>(pick(4));
        const float weight = pick(2) == 0 ? 0.25f : 1.0f;
        const uint64_t id = must(f_.db().upsert_node(type_id, key, testing::props1("v", v), weight));
        // Re-upserting the same type and key can return an existing id. Assigning through `[]`
        // then replaces that model entry.
        model_.nodes[id] = ModelNode{type_id, testing::g_clock_ms.load(), weight, v};
      } else if (roll < 80 && !model_.nodes.empty()) {
        const uint64_t from = any_node();
        const uint64_t to = any_node();
        const uint32_t type_id = static_cast<uint32_t>(1 + pick(2));
        const uint64_t id = must(f_.db().upsert_edge(from, to, type_id, {}, 1.0f, std::nullopt, std::nullopt));
        model_.edges[id] = {type_id, {from, to}};
      } else if (roll < 92 && !model_.nodes.empty()) {
        const uint64_t id = any_node();
        must(f_.db().delete_node(id));
        model_.nodes.erase(id);
        // Deleting a node also drops every model edge that starts or ends at it. The edge checks
        // therefore expect the engine to stop listing those edges.
        std::erase_if(model_.edges, [id](const auto& e) { return e.second.second.first == id ||
                                                                 e.second.second.second == id; });
      } else if (!model_.edges.empty()) {
        auto it = model_.edges.begin();
        std::advance(it, static_cast<long>(pick(model_.edges.size())));
        must(f_.db().delete_edge(it->first));
        model_.edges.erase(it);
      }
      // Flushes whenever `op` is a multiple of `flush_every`, but never at the final operation.
      if (flushes > 0 && op % flush_every == 0 && op < operations) f_.flush();
    }
  }

  void set_policy() {
    // Limited to type 2, matching `Model::hidden`.
    must(f_.db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, 2}));
    model_.policy = true;
  }

  // Walks the pages of `next_page` with random limits and returns their ids
  // joined, checking each page's shape on the way.
  template <class NextPage>
  Ids walk(NextPage&& next_page) {
    // The walk's checks require a limit of 0 to return the rest in one page with no cursor. A
    // cursor would demand an empty page, and an early stop would lose ids.
    static const uint64_t kLimits[] = {1, 2, 3, 5, 8, 64, 65, 100, 1000, 0};
    Ids joined;
    std::optional<uint64_t> after;
    // A cap on pages, so a cursor that never ends fails the test instead of hanging.
    for (int pages = 0; pages < 100000; ++pages) {
      const uint64_t limit = kLimits[pick(std::size(kLimits))];
      const IdPage page = next_page(PageRequest{limit, after});
      EXPECT_TRUE(std::is_sorted(page.items.begin(), page.items.end()));
      if (limit != 0) {
        EXPECT_LE(page.items.size(), limit);
      }
      joined.insert(joined.end(), page.items.begin(), page.items.end());
      if (!page.next_cursor) return joined;
      EXPECT_EQ(page.items.size(), limit);  // only a full page has a cursor
      // The cursor must be the last id returned, so that the next page starts strictly after it.
      EXPECT_EQ(*page.next_cursor, page.items.back());
      after = page.next_cursor;
    }
    ADD_FAILURE() << "the walk did not end";
    return joined;
  }

  void check() {
    Engine& db = f_.db();
    // Type 4 is never written, so it checks that every lookup comes back empty.
    for (uint32_t t = 1; t <= 4; ++t) {
      SCOPED_TRACE("type " + std::to_string(t));
      const Ids expected = model_.node_ids([t](const ModelNode& n) { return n.type_id == t; });
      EXPECT_EQ(sorted(must(db.nodes_by_type(t))), expected);
      EXPECT_EQ(walk([&](const PageRequest& r) { return must(db.nodes_by_type_paged(t, r)); }), expected);
      const Ids edges = model_.edge_ids(t);
      EXPECT_EQ(sorted(must(db.edges_by_type(t))), edges);
      EXPECT_EQ(walk([&](const PageRequest& r) { return must(db.edges_by_type_paged(t, r)); }), edges);

      for (int64_t v = 0; v < 4; ++v) {
        const PropValue value = PropValue::make_int(v);
        const Ids matches = model_.node_ids([&](const ModelNode& n) { return n.type_id == t && n.v == v; });
        EXPECT_EQ(sorted(must(db.find_nodes(t, "v", value))), matches);
        EXPECT_EQ(walk([&](const PageRequest& r) { return must(db.find_nodes_paged(t, "v", value, r)); }), matches);
      }
      for (int window = 0; window < 4; ++window) {
        // `from` falls within [first_ms_, first_ms_ + 599], and `to` is `from` plus a value in
        // [-50, 349]. For example, a second pick of 20 gives `to` = `from` − 30, an empty range.
        const int64_t from = first_ms_ + static_cast<int64_t>(pick(600));
        const int64_t to = from + static_cast<int64_t>(pick(400)) - 50;  // sometimes from > to
        const Ids in_range = model_.node_ids(
            [&](const ModelNode& n) { return n.type_id == t && from <= n.updated_at && n.updated_at <= to; });
        EXPECT_EQ(walk([&](const PageRequest& r) { return must(db.find_nodes_by_time_range_paged(t, from, to, r)); }),
                  in_range);
        // One request with no limit must give the same answer as the random walk.
        EXPECT_EQ(must(db.find_nodes_by_time_range_paged(t, from, to, PageRequest{})).items, in_range);
      }
    }
  }

 private:
  // Uniform in [0, n − 1]. Callers check for empty containers before picking from them.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  uint64_t any_node() {
    auto it = model_.nodes.begin();
    std::advance(it, static_cast<long>(pick(model_.nodes.size())));
    return it->first;
  }

  EngineFixture& f_;
  std::mt19937_64 rng_;
  Model model_;
  // Captured when the walk is built, before any write, so time windows start at or before the
  // first write's time.
  const int64_t first_ms_ = testing::g_clock_ms.load();
};

struct WalkCase {
  const char* name;
  // With 0, `write` never flushes. Otherwise it flushes that many times during the writes.
  int flushes;  // 0: every record in the memtable
  // Flushes once more after the writes, leaving the memtable empty.
  bool flush_at_end;
  bool policy;
};

TEST_F(EngineListingsTest, RandomPageWalksYieldTheSortedUnpagedAnswer) {
  const WalkCase cases[] = {
      {"memtable only", 0, false, false},
      {"memtable only, policy", 0, false, true},
      {"segments and memtable", 4, false, false},
      {"segments and memtable, policy", 4, false, true},
      {"segments only", 3, true, true},
  };
  // Each case gets the next seed, so the cases differ but each one is repeatable.
  uint64_t seed = 20240611;
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    open(testing::quiet_options());
    RandomWalk walk(*this, seed++);
    walk.write(900, c.flushes);
    if (c.flush_at_end) flush();
    if (c.policy) walk.set_policy();
    walk.check();
    // A fresh database directory for the next case.
    engine_.reset();
    std::filesystem::remove_all(path_);
  }
}

}  // namespace
}  // namespace quillmere
