// Paged neighbours, two-hop neighbourhoods and top-k neighbours, and the
// newest-version rule for a deleted start node across every traversal and
// for the triple lookup.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "engine_test_util.h"
#include "support/neighbors.h"

namespace quillmere {
namespace {

using testing::edge_ids;
using testing::EngineFixture;
using testing::make_edge;
using testing::make_node;
using testing::must;
using testing::put;
using testing::sorted_edge_ids;

// All database access goes through EngineFixture's db(), apply, apply_all, flush and open; this
// fixture adds nothing, so every test below starts from the fixture's fresh database.
class GraphQueriesTest : public EngineFixture {};

// NaN serves both as an edge weight, which ranks apart from every number, and as a decay lambda,
// which the paged read treats as no decay.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// One hour in milliseconds; valid_from values and `at` are in milliseconds, and the decay checks
// below divide an age by this to get hours.
constexpr int64_t kHour = 3'600'000;
// The largest uint64 serves as a page limit, as a top-k count and as a cursor; every read here
// must answer it without preallocating that many entries.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// The limit defaults to 0, which every uncapped list in these tests uses; only the two-hop cap
// check passes a nonzero one.
NeighborQuery query(Direction direction, std::optional<int64_t> at, std::optional<float> lambda = std::nullopt,
                    std::optional<TypeFilter> filter = std::nullopt, uint64_t limit = 0) {
  NeighborQuery q;
  q.direction = direction;
  q.at_epoch = at;
  q.decay_lambda = lambda;
  q.type_filter = std::move(filter);
  q.limit = limit;
  return q;
}

// A limit of 0 does not cut the page: the case {0, 1} below returns both remaining edges.
PageRequest page(std::optional<uint64_t> limit, std::optional<uint64_t> after = std::nullopt) {
  return PageRequest{limit, after};
}

// Lambda defaults to 0 and the direction to outgoing; Decay mode with lambda 0 returns the stored
// weights unchanged.
TopKQuery top_k(ScoringMode scoring, std::optional<int64_t> at, float lambda = 0.0f,
                Direction direction = Direction::Outgoing) {
  TopKQuery q;
  q.direction = direction;
  q.scoring = scoring;
  q.at_epoch = at;
  q.decay_lambda = lambda;
  return q;
}

// Weights are compared bit for bit, so a NaN weight matches itself and -0.0 differs from +0.0,
// where float == would get both wrong.
bool same_entry(const NeighborEntry& a, const NeighborEntry& b) {
  return a.node_id == b.node_id && a.edge_id == b.edge_id && a.edge_type_id == b.edge_type_id &&
         std::bit_cast<uint32_t>(a.weight) == std::bit_cast<uint32_t>(b.weight) && a.valid_from == b.valid_from &&
         a.valid_to == b.valid_to;
}

void expect_same_list(const std::vector<NeighborEntry>& got, const std::vector<NeighborEntry>& want) {
  // Stops the check when the id lists differ, so the loop below never indexes past the end of
  // `want`.
  ASSERT_EQ(edge_ids(got), edge_ids(want));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_entry(got[i], want[i])) << "at " << i;
}

// Puts a one-hop list into ascending edge id, the order a paged read returns when no decay is set.
std::vector<NeighborEntry> by_edge_id(std::vector<NeighborEntry> list) {
  std::sort(list.begin(), list.end(), [](const NeighborEntry& a, const NeighborEntry& b) { return a.edge_id < b.edge_id; });
  return list;
}

// Walks every page with `limit`, checking that each page but the last is full
// and carries a cursor, and returns the concatenation.
std::vector<NeighborEntry> walk(const std::function<Result<NeighborPage>(const PageRequest&)>& read, uint64_t limit) {
  std::vector<NeighborEntry> all;
  std::optional<uint64_t> after;
  for (int pages = 0; pages < 10'000; ++pages) {
    NeighborPage p = must(read(page(limit, after)));
    all.insert(all.end(), p.items.begin(), p.items.end());
    if (!p.next_cursor) return all;
    EXPECT_EQ(p.items.size(), limit);
    EXPECT_EQ(*p.next_cursor, p.items.back().edge_id);
    after = p.next_cursor;
  }
  ADD_FAILURE() << "the walk does not end";
  return all;
}

// A random graph over two segments and the memtable: each edge keeps its
// endpoints for life and is rewritten, invalidated or deleted in later
// layers (endpoints and type never change, as through the write API); some
// nodes are deleted; the memtable never lists an edge whose
// edge or far node a segment deletes (where paging and one hop differ).
class RandomGraph {
 public:
  // Node ids run 1 to 24; the paged test also queries 0 and 25, which never appear.
  static constexpr uint64_t kNodes = 24;

  void build(GraphQueriesTest& t) {
    // A fixed seed makes the graph, and so every expected list, the same on every run.
    std::mt19937_64 rng(17);
    auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
    uint64_t next_edge = 1;
    std::set<uint64_t> deleted_nodes;
    std::set<uint64_t> deleted_edges;
    // Layers 0 and 1 end in a flush, giving two segments; layer 2 stays in the memtable.
    for (int layer = 0; layer < 3; ++layer) {
      std::vector<WalOp> ops;
      for (int i = 0; i < 150; ++i) {
        // From layer 1 on, about one attempt in three rewrites an earlier id instead of taking a
        // new one.
        const bool rewrite = layer > 0 && pick(0, 2) == 0;
        const uint64_t id = rewrite ? pick(1, next_edge - 1) : next_edge++;
        // Ids of deleted edges are never written again, and a rewrite skips ids that were taken
        // but never written, since a new id is consumed even when its edge is skipped below.
        if (deleted_edges.contains(id) || (rewrite && !ends_.contains(id))) continue;
        const auto [from, to, type] =
            rewrite ? ends_.at(id) : Ends{pick(1, kNodes), pick(1, kNodes), static_cast<uint32_t>(pick(1, 3))};
        // No write touches a node already deleted, which keeps the memtable free of edges to far
        // nodes a segment deletes.
        if (deleted_nodes.contains(from) || deleted_nodes.contains(to)) continue;
        ends_[id] = {from, to, type};
        // valid_from falls in 0..40,000 and about one edge in four also gets a finite end, so at
        // 30,000 some edges are not yet valid and some have ended.
        const int64_t valid_from = static_cast<int64_t>(pick(0, 40'000));
        const int64_t valid_to = pick(0, 3) == 0 ? valid_from + static_cast<int64_t>(pick(0, 40'000)) : VALID_FOREVER;
        // Weights run 0, 0.25, ... 2.0, so ties in weight are common.
        const float w = static_cast<float>(pick(0, 8)) / 4.0f;
        ops.push_back(put(make_edge(id, from, to, type, w, valid_from, valid_to)));
      }
      if (layer > 0) {
        // Eight deletions per layer by random id: an id may repeat or belong to an edge never
        // written.
        for (int i = 0; i < 8; ++i) {
          const uint64_t id = pick(1, next_edge - 1);
          deleted_edges.insert(id);
          ops.push_back(testing::del_edge(id));
        }
        const uint64_t node = pick(1, kNodes);
        deleted_nodes.insert(node);
        ops.push_back(testing::del_node(node));
      }
      // Only odd ids get node records, each layer redrawing weight 0.1 or 1.0; the 0.5 policy
      // below hides the 0.1 nodes and the edges to them.
      for (uint64_t n = 1; n <= kNodes; n += 2) {
        if (!deleted_nodes.contains(n)) {
          ops.push_back(put(make_node(n, 0, "n" + std::to_string(n), pick(0, 1) ? 0.1f : 1.0f)));
        }
      }
      t.apply_all(std::move(ops));
      if (layer < 2) t.flush();
    }
  }

 private:
  // Endpoints and type fixed per edge id at its first write, so every rewrite keeps them.
  struct Ends {
    uint64_t from, to;
    uint32_t type;
  };
  std::map<uint64_t, Ends> ends_;
};

// ---- Paged neighbours ------------------------------------------------------------

TEST_F(GraphQueriesTest, PagedWalkEqualsTheSortedVisibleSet) {
  RandomGraph graph;
  graph.build(*this);
  const int64_t at = 30'000;
  size_t listed = 0;
  // Against the one-hop list sorted by edge id, checks a single unlimited page and walks of 1, 2,
  // 3 and 7 per page, for every node, direction and with and without types {1, 3}; `listed` counts
  // the reference entries.
  auto compare = [&](bool policy) {
    for (uint64_t n = 0; n <= RandomGraph::kNodes + 1; ++n) {
      for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
        for (const auto& filter : {std::optional<TypeFilter>(), std::optional<TypeFilter>(TypeFilter{1, 3})}) {
          SCOPED_TRACE("node " + std::to_string(n) + " direction " + std::to_string(int(d)));
          const NeighborQuery q = query(d, at, std::nullopt, filter);
          const auto want = by_edge_id(must(policy ? db().neighbors(n, q) : db().neighbors_unfiltered(n, q)));
          listed += want.size();
          expect_same_list(must(db().neighbors_paged(n, q, page(std::nullopt))).items, want);
          for (uint64_t limit : {1, 2, 3, 7}) {
            expect_same_list(walk([&](const PageRequest& p) { return db().neighbors_paged(n, q, p); }, limit), want);
          }
        }
      }
    }
  };
  // No policy exists yet, so the unfiltered one-hop read is the reference here.
  compare(false);
  const size_t unfiltered = listed;
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  compare(true);
  // At least 500 entries so the comparison covers real lists; the second pass adds fewer entries
  // than the first, which shows the policy hid some.
  EXPECT_GT(unfiltered, 500u);
  EXPECT_LT(listed - unfiltered, unfiltered);  // the policy hid some
}

TEST_F(GraphQueriesTest, PagedNewestSourceWinsAndEveryEntryMeetsEveryDeletion) {
  // Edge 1 in both segments and the memtable; edge 2 in both segments; edge 3
  // expired in the newer segment though valid in the older; edge 4 to a node
  // that a segment deletes, written to the memtable afterwards.
  apply_all({put(make_edge(1, 1, 11, 1, 1.0f)), put(make_edge(2, 1, 12, 1, 1.0f)), put(make_edge(3, 1, 13, 1, 1.0f))});
  flush();
  apply_all({put(make_edge(1, 1, 11, 1, 2.0f)), put(make_edge(2, 1, 12, 1, 2.0f)),
             put(make_edge(3, 1, 13, 1, 2.0f, 0, 5)), testing::del_node(14)});
  flush();
  apply_all({put(make_edge(1, 1, 11, 1, 3.0f)), put(make_edge(4, 1, 14, 1, 1.0f))});
  // At 10, edge 3's newest version has ended at 5, and edge 4 goes because node 14 is deleted in a
  // segment; edge 1 takes the memtable's weight 3.0 and edge 2 the newer segment's 2.0.
  auto items = must(db().neighbors_paged(1, query(Direction::Outgoing, 10), page(std::nullopt))).items;
  ASSERT_EQ(edge_ids(items), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(items[0].weight, 3.0f);
  EXPECT_EQ(items[1].weight, 2.0f);
  // The one-hop read tests memtable entries against the memtable's deletions only.
  EXPECT_EQ(sorted_edge_ids(must(db().neighbors(1, query(Direction::Outgoing, 10)))),
            (std::vector<uint64_t>{1, 2, 4}));
}

TEST_F(GraphQueriesTest, PagedExactLimitAndCursorEdges) {
  apply_all({put(make_edge(1, 1, 11)), put(make_edge(2, 1, 12)), put(make_edge(3, 1, 13))});
  flush();
  const NeighborQuery q = query(Direction::Outgoing, 10);
  // One paged read: the limit and cursor passed, and the ids and next cursor it must return.
  struct Case {
    std::optional<uint64_t> limit, after;
    std::vector<uint64_t> items;
    std::optional<uint64_t> cursor;
  };
  // Items start strictly after the cursor; a cursor at or past the last id gives an empty page
  // with no cursor.
  const Case cases[] = {
      {3, std::nullopt, {1, 2, 3}, std::nullopt},  // exactly the limit left: the heap is empty
      {2, std::nullopt, {1, 2}, 2},
      {2, 2, {3}, std::nullopt},
      {0, 1, {2, 3}, std::nullopt},
      {std::nullopt, std::nullopt, {1, 2, 3}, std::nullopt},
      {kNoLimit, std::nullopt, {1, 2, 3}, std::nullopt},
      {1, 3, {}, std::nullopt},
      {1, kNoLimit, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    NeighborPage p = must(db().neighbors_paged(1, q, page(c.limit, c.after)));
    EXPECT_EQ(edge_ids(p.items), c.items);
    EXPECT_EQ(p.next_cursor, c.cursor);
    // Even a limit of kNoLimit must not reserve more than PAGE_PREALLOC_MAX entries.
    EXPECT_LE(p.items.capacity(), PAGE_PREALLOC_MAX);
  }
  // An empty type filter matches no edge type, and an unknown node gives an empty page rather than
  // an error.
  EXPECT_TRUE(must(db().neighbors_paged(1, query(Direction::Outgoing, 10, std::nullopt, TypeFilter{}), page(5)))
                  .items.empty());
  EXPECT_TRUE(must(db().neighbors_paged(99, q, page(5))).items.empty());

  // An older version of the last edge still in the heap keeps a cursor; the
  // page after it is empty.
  apply(put(make_edge(3, 1, 13, 1, 0.5f)));
  flush();
  NeighborPage full = must(db().neighbors_paged(1, q, page(3)));
  EXPECT_EQ(edge_ids(full.items), (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_EQ(full.next_cursor, std::optional<uint64_t>(3));
  NeighborPage rest = must(db().neighbors_paged(1, q, page(3, 3)));
  EXPECT_TRUE(rest.items.empty());
  EXPECT_FALSE(rest.next_cursor);

  // With a policy the page is filtered, then cut: exactly the limit left
  // after filtering gives no cursor.
  apply_all({put(make_node(12, 0, "hidden", 0.1f)), put(make_node(13, 0, "seen", 0.9f))});
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  NeighborPage filtered = must(db().neighbors_paged(1, q, page(2)));
  EXPECT_EQ(edge_ids(filtered.items), (std::vector<uint64_t>{1, 3}));
  EXPECT_FALSE(filtered.next_cursor);
  NeighborPage cut = must(db().neighbors_paged(1, q, page(1)));
  EXPECT_EQ(edge_ids(cut.items), (std::vector<uint64_t>{1}));
  EXPECT_EQ(cut.next_cursor, std::optional<uint64_t>(1));
  EXPECT_LE(must(db().neighbors_paged(1, q, page(kNoLimit))).items.capacity(), PAGE_PREALLOC_MAX);
}

TEST_F(GraphQueriesTest, PagedWithDecayIgnoresTheCursorAndOrdersByDecayedWeight) {
  // Edges 1, 2, 4 and 5 start at `at`, so with lambda 1.0 per hour only edge 3, two hours older,
  // decays.
  const int64_t at = 10 * kHour;
  apply_all({put(make_edge(4, 1, 14, 1, 1.0f, at)), put(make_edge(2, 1, 12, 1, 1.0f, at)),
             put(make_edge(3, 1, 13, 1, 4.0f, at - 2 * kHour)), put(make_edge(5, 1, 15, 1, kNaN, at)),
             put(make_edge(1, 1, 11, 1, 0.5f, at))});
  flush();
  const NeighborQuery q = query(Direction::Outgoing, at, 1.0f);
  // With decay the cursor is ignored: after 3 gives the same full list as no cursor.
  for (std::optional<uint64_t> after : {std::optional<uint64_t>(), std::optional<uint64_t>(3)}) {
    NeighborPage p = must(db().neighbors_paged(1, q, page(std::nullopt, after)));
    // 4e^-2 = 0.54 sits between 1.0 and 0.5; ties by edge id; NaN last.
    EXPECT_EQ(edge_ids(p.items), (std::vector<uint64_t>{2, 4, 3, 1, 5}));
    EXPECT_FALSE(p.next_cursor);
  }
  // Cursor 100 is ignored too, and a page cut by its limit under decay carries no cursor, so two
  // of five entries end the read.
  NeighborPage cut = must(db().neighbors_paged(1, q, page(2, 100)));
  EXPECT_EQ(edge_ids(cut.items), (std::vector<uint64_t>{2, 4}));
  EXPECT_FALSE(cut.next_cursor);
  // The returned weight is the decayed one, 4e^-2, not the stored 4.0.
  EXPECT_FLOAT_EQ(must(db().neighbors_paged(1, q, page(3))).items[2].weight, 4.0f * expf(-2.0f));

  // A negative lambda fails the read instead of returning a page.
  EXPECT_FALSE(db().neighbors_paged(1, query(Direction::Outgoing, at, -1.0f), page(1)).has_value());
  // NaN is no decay: the cursor counts again.
  EXPECT_EQ(edge_ids(must(db().neighbors_paged(1, query(Direction::Outgoing, at, kNaN), page(2, 1))).items),
            (std::vector<uint64_t>{2, 3}));
}

// ---- Two-hop neighbours -------------------------------------------------------------

// 1 -> 2 (e1), 1 -> 3 (e2), 1 -> 3 (e3, a second edge to 3); 2 -> 3 (e4, to
// a first-hop node), 2 -> 1 (e5, back to the start), 2 -> 4 (e6), 3 -> 4
// (e7, a second way to 4), 3 -> 5 (e8), 4 -> 1 (e9); node types: 4 is 7, 5 is 8.
class TwoHopTest : public GraphQueriesTest {
 protected:
  // Edges 1, 2 and 4 go to a segment and the rest stay in the memtable, so every two-hop read
  // merges both.
  void SetUp() override {
    GraphQueriesTest::SetUp();
    apply_all({put(make_node(4, 7, "four")), put(make_node(5, 8, "five")), put(make_edge(1, 1, 2, 1, 1.0f)),
               put(make_edge(2, 1, 3, 1, 1.0f)), put(make_edge(4, 2, 3, 1, 1.0f))});
    flush();
    apply_all({put(make_edge(3, 1, 3, 2, 1.0f)), put(make_edge(5, 2, 1, 1, 1.0f)), put(make_edge(6, 2, 4, 1, 0.5f)),
               put(make_edge(7, 3, 4, 1, 2.0f)), put(make_edge(8, 3, 5, 1, 1.0f)), put(make_edge(9, 4, 1, 1, 1.0f))});
  }
};

TEST_F(TwoHopTest, ExcludesTheStartAndFirstHopNodesAndListsEachEdgeOnce) {
  // First hop {2, 3}; from 2, e4 goes to first-hop 3 and e5 to the start, leaving e6; from 3, e7
  // and e8. Node 4 comes twice, by e6 and e7, and both edges are listed.
  auto out = must(db().neighbors_2hop(1, query(Direction::Outgoing, 10), std::nullopt));
  EXPECT_EQ(sorted_edge_ids(out), (std::vector<uint64_t>{6, 7, 8}));
  // Grouped by first-hop entry: node 3's list comes once, however often 3 is reached.
  auto first = must(db().neighbors(1, query(Direction::Outgoing, 10)));
  // The expected order walks the first-hop list, taking each node's edges once even though e2 and
  // e3 both reach 3.
  std::vector<uint64_t> want;
  std::set<uint64_t> done;
  for (const NeighborEntry& e : first) {
    if (!done.insert(e.node_id).second) continue;
    if (e.node_id == 2) want.push_back(6);
    if (e.node_id == 3) {
      for (const NeighborEntry& s : must(db().neighbors(3, query(Direction::Outgoing, 10)))) {
        if (s.node_id != 2) want.push_back(s.edge_id);
      }
    }
  }
  EXPECT_EQ(edge_ids(out), want);

  // Both: the edges back to the start (e5, e9 via 4) and between first-hop
  // nodes are not listed; 4 and 2 are first-hop nodes now.
  auto both = must(db().neighbors_2hop(1, query(Direction::Both, 10), std::nullopt));
  // With both directions 1's first hop is {2, 3, 4} (e5 and e9 point back at 1), so only e8, from
  // 3 to node 5, leaves that set.
  EXPECT_EQ(sorted_edge_ids(both), (std::vector<uint64_t>{8}));
  EXPECT_TRUE(must(db().neighbors_2hop(5, query(Direction::Outgoing, 10), std::nullopt)).empty());
  // A node with no edges returns an empty list even with lambda -1, while node 1 with the same
  // lambda fails.
  EXPECT_TRUE(must(db().neighbors_2hop(99, query(Direction::Outgoing, 10, -1.0f), std::nullopt)).empty());
  EXPECT_FALSE(db().neighbors_2hop(1, query(Direction::Outgoing, 10, -1.0f), std::nullopt).has_value());
  // A query limit of 2 caps the two-hop list at two entries.
  EXPECT_EQ(must(db().neighbors_2hop(1, query(Direction::Outgoing, 10, std::nullopt, std::nullopt, 2), std::nullopt))
                .size(),
            2u);
  // The type filter applies to both hops: type 2 reaches 3 only by e3, and 3 has no type-2 edges.
  EXPECT_TRUE(must(db().neighbors_2hop(1, query(Direction::Outgoing, 10, std::nullopt, TypeFilter{2}), std::nullopt))
                  .empty());
}

TEST_F(TwoHopTest, DecaySortsByWeightAndPagesGoByEdgeId) {
  // At 10 ms after valid_from decay is negligible, so the order is the weights: e7 2.0, e8 1.0, e6
  // 0.5.
  auto decayed = must(db().neighbors_2hop(1, query(Direction::Outgoing, 10, 0.001f), std::nullopt));
  EXPECT_EQ(edge_ids(decayed), (std::vector<uint64_t>{7, 8, 6}));

  const NeighborQuery q = query(Direction::Outgoing, 10);
  // Without decay two-hop pages go by edge id: 6, 7, then 8 after cursor 7.
  NeighborPage p = must(db().neighbors_2hop_paged(1, q, std::nullopt, page(2)));
  EXPECT_EQ(edge_ids(p.items), (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(p.next_cursor, std::optional<uint64_t>(7));
  NeighborPage last = must(db().neighbors_2hop_paged(1, q, std::nullopt, page(2, 7)));
  EXPECT_EQ(edge_ids(last.items), (std::vector<uint64_t>{8}));
  EXPECT_FALSE(last.next_cursor);
  NeighborPage exact = must(db().neighbors_2hop_paged(1, q, std::nullopt, page(3)));
  EXPECT_EQ(exact.items.size(), 3u);
  EXPECT_FALSE(exact.next_cursor);
  EXPECT_EQ(edge_ids(walk([&](const PageRequest& r) { return db().neighbors_2hop_paged(1, q, std::nullopt, r); }, 1)),
            (std::vector<uint64_t>{6, 7, 8}));
  EXPECT_EQ(must(db().neighbors_2hop_paged(1, q, std::nullopt, page(kNoLimit))).items.size(), 3u);

  // With decay cursor 7 is ignored and the first two by weight come back with no cursor.
  NeighborPage by_weight =
      must(db().neighbors_2hop_paged(1, query(Direction::Outgoing, 10, 0.001f), std::nullopt, page(2, 7)));
  EXPECT_EQ(edge_ids(by_weight.items), (std::vector<uint64_t>{7, 8}));
  EXPECT_FALSE(by_weight.next_cursor);
}

TEST_F(TwoHopTest, ConstrainedKeepsLiveVisibleTargetsOfTheGivenTypes) {
  const NeighborQuery q = query(Direction::Outgoing, 10);
  // The constraint tests the second-hop node's type: an empty set matches none; node 4 is type 7,
  // reached by e6 and e7; node 5 is type 8 by e8.
  EXPECT_TRUE(must(db().neighbors_2hop(1, q, TypeFilter{})).empty());
  EXPECT_EQ(sorted_edge_ids(must(db().neighbors_2hop(1, q, TypeFilter{7}))), (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(sorted_edge_ids(must(db().neighbors_2hop(1, q, TypeFilter{8, 7}))), (std::vector<uint64_t>{6, 7, 8}));
  EXPECT_EQ(edge_ids(must(db().neighbors_2hop_paged(1, q, TypeFilter{7}, page(1, 6))).items),
            (std::vector<uint64_t>{7}));

  // Hidden by a policy, then deleted: never of any type.
  must(db().set_prune_policy("sevens", PrunePolicy{std::nullopt, 10.0f, 7}));
  EXPECT_TRUE(must(db().neighbors_2hop(1, q, TypeFilter{7})).empty());
  EXPECT_EQ(sorted_edge_ids(must(db().neighbors_2hop(1, q, std::nullopt))), (std::vector<uint64_t>{8}));
  must(db().remove_prune_policy("sevens"));
  // With node 5 deleted, constraint {8} matches nothing.
  apply(testing::del_node(5));
  EXPECT_TRUE(must(db().neighbors_2hop(1, q, TypeFilter{8})).empty());
}

// ---- Top-k neighbours ----------------------------------------------------------------

class TopKTest : public GraphQueriesTest {
 protected:
  // Edges 1..n from node 1 to nodes 11.., in the memtable (collection order
  // is then the memtable's) or, flushed, in one segment by edge id.
  void edges(const std::vector<float>& weights, const std::vector<int64_t>& valid_from = {}) {
    // Edge i+1 runs from 1 to node 11+i; an empty `valid_from` starts every edge at 0, and the
    // flush puts all of them in one segment.
    std::vector<WalOp> ops;
    for (uint64_t i = 0; i < weights.size(); ++i) {
      const int64_t from = valid_from.empty() ? 0 : valid_from[i];
      ops.push_back(put(make_edge(i + 1, 1, 11 + i, 1, weights[i], from)));
    }
    apply_all(std::move(ops));
    flush();
  }
  // The top-k edge ids from node 1, in the order returned.
  std::vector<uint64_t> best(uint64_t k, const TopKQuery& q) { return edge_ids(must(db().top_k_neighbors(1, k, q))); }
};

TEST_F(TopKTest, HeapOrderAndTies) {
  edges({5, 1, 5, 3});
  // A k at least as large as the candidate count, including kNoLimit, returns the same full list.
  EXPECT_EQ(best(4, top_k(ScoringMode::Weight, 10)), (std::vector<uint64_t>{3, 1, 4, 2}));
  EXPECT_EQ(best(kNoLimit, top_k(ScoringMode::Weight, 10)), (std::vector<uint64_t>{3, 1, 4, 2}));
  // The second 5 enters once the 1 leaves; the 3 does not beat the root 5.
  EXPECT_EQ(best(2, top_k(ScoringMode::Weight, 10)), (std::vector<uint64_t>{1, 3}));
  // k of 0 returns nothing.
  EXPECT_TRUE(must(db().top_k_neighbors(1, 0, top_k(ScoringMode::Weight, 10))).empty());
}

TEST_F(TopKTest, EarliestOfTheTiedLowestLeavesFirst) {
  // With k 2 both 3s enter first; the 5 then evicts edge 1, the earlier of the tied lowest,
  // leaving edges 3 and 2.
  edges({3, 3, 5});
  EXPECT_EQ(best(2, top_k(ScoringMode::Weight, 10)), (std::vector<uint64_t>{3, 2}));
}

TEST_F(TopKTest, EqualScoresKeepTheFirstEntries) {
  // A score only equal to the lowest kept never displaces it, so the first k edges stay.
  edges({1, 1, 1, 1, 1});
  EXPECT_EQ(best(2, top_k(ScoringMode::Weight, 10)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(best(1, top_k(ScoringMode::Weight, 10)), (std::vector<uint64_t>{1}));
}

TEST_F(TopKTest, RanksByNumericValue) {
  edges({-1.0f, 2.0f, -0.0f, 0.0f, -kInf, kInf, kNaN, -3.0f, 0.5f});
  // +NaN above +inf; -0.0 just below +0.0; -inf last.
  EXPECT_EQ(best(9, top_k(ScoringMode::Weight, 10)), (std::vector<uint64_t>{7, 6, 2, 9, 4, 3, 1, 8, 5}));
  // Cut to three, the top of the same order survives.
  EXPECT_EQ(best(3, top_k(ScoringMode::Weight, 10)), (std::vector<uint64_t>{7, 6, 2}));
}

TEST_F(TopKTest, RecencyRanksPre1970EdgesByValue) {
  // Recency ranks by valid_from as a signed value: 5, 0, -1, -86,400,000 give edges 2, 4, 3, 1.
  edges({1, 1, 1, 1}, {-86'400'000, 5, -1, 0});
  EXPECT_EQ(best(4, top_k(ScoringMode::Recency, 10)), (std::vector<uint64_t>{2, 4, 3, 1}));
  EXPECT_EQ(best(1, top_k(ScoringMode::Recency, 10)), (std::vector<uint64_t>{2}));
  // Valid from the future relative to `at`: not valid at all.
  EXPECT_EQ(best(4, top_k(ScoringMode::Recency, 4)), (std::vector<uint64_t>{4, 3, 1}));
}

TEST_F(TopKTest, DecayScoresInDoubleAndReplaceTheWeight) {
  const int64_t at = 100 * kHour;
  // Ages at `at` are 10 h, 30 h and 0 h; with lambda 0.1, 1e^-1 about 0.37 and 3e^-3 about 0.15
  // fall below edge 3's 2.0.
  edges({1.0f, 3.0f, 2.0f}, {at - 10 * kHour, at - 30 * kHour, at});
  const float lambda = 0.1f;
  auto list = must(db().top_k_neighbors(1, 3, top_k(ScoringMode::Decay, at, lambda)));
  ASSERT_EQ(edge_ids(list), (std::vector<uint64_t>{3, 1, 2}));
  const double l = static_cast<double>(lambda);
  EXPECT_EQ(list[0].weight, 2.0f);
  // The score is computed in double, age in hours times -lambda, then cast to float, so the
  // expected value repeats that arithmetic exactly.
  EXPECT_EQ(list[1].weight, static_cast<float>(std::exp(36'000'000.0 / 3600000.0 * -l) * 1.0));
  EXPECT_EQ(list[2].weight, static_cast<float>(std::exp(108'000'000.0 / 3600000.0 * -l) * 3.0));
  // Lambda 0 leaves the stored weights, 3, 2, 1, so edge 2 leads.
  auto undecayed = must(db().top_k_neighbors(1, 3, top_k(ScoringMode::Decay, at, 0.0f)));
  EXPECT_EQ(edge_ids(undecayed), (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_EQ(undecayed[0].weight, 3.0f);
  // Weight mode keeps the stored weight.
  EXPECT_EQ(must(db().top_k_neighbors(1, 1, top_k(ScoringMode::Weight, at, 5.0f)))[0].weight, 3.0f);
  // In Decay mode a negative, NaN or infinite lambda is an InvalidOperation error, unlike the
  // paged read where NaN means no decay.
  for (float bad : {-1.0f, kNaN, kInf}) {
    auto error = db().top_k_neighbors(1, 1, top_k(ScoringMode::Decay, at, bad));
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().kind(), ErrorKind::InvalidOperation);
  }
}

TEST_F(TopKTest, DeletionsAndPoliciesApplyToEveryEntry) {
  // Edges 1 and 2 leave node 1; edge 3 enters it from 2 with the largest weight, seen only when
  // incoming edges count.
  apply_all({put(make_edge(1, 1, 11, 1, 1.0f)), put(make_edge(2, 1, 12, 1, 2.0f)), put(make_edge(3, 2, 1, 1, 9.0f))});
  flush();
  apply(testing::del_node(13));
  flush();
  // Written after the neighbour's deletion, into the memtable: still dropped.
  apply_all({put(make_edge(4, 1, 13, 1, 5.0f)), put(make_node(12, 0, "light", 0.1f))});
  // Edge 4 goes to node 13, deleted in a segment, and is dropped although the memtable holds it.
  EXPECT_EQ(best(5, top_k(ScoringMode::Weight, 10)), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(best(5, top_k(ScoringMode::Weight, 10, 0, Direction::Both)), (std::vector<uint64_t>{3, 2, 1}));
  // The policy hides node 12, so edge 2 drops and edge 1 becomes the best.
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  EXPECT_EQ(best(1, top_k(ScoringMode::Weight, 10)), (std::vector<uint64_t>{1}));
  TopKQuery none = top_k(ScoringMode::Weight, 10);
  // An empty type filter admits no edge.
  none.type_filter = TypeFilter{};
  EXPECT_TRUE(must(db().top_k_neighbors(1, 5, none)).empty());
}

// ---- A deleted start node sees its edges' newest versions -------------------------------

class DeletedStartTest : public GraphQueriesTest {
 protected:
  // a -> b valid from 0, flushed; then invalidated at 1000 and b deleted (the
  // cascade keeps the edge, which is not valid now).
  void SetUp() override {
    GraphQueriesTest::SetUp();
    // upsert_node and upsert_edge return the ids the checks compare against.
    a_ = must(db().upsert_node(1, "a", {}, 1.0f));
    b_ = must(db().upsert_node(1, "b", {}, 1.0f));
    c_ = must(db().upsert_node(1, "c", {}, 1.0f));
    e_ = must(db().upsert_edge(a_, b_, 3, {}, 1.0f, 0, std::nullopt));
    must(db().upsert_edge(c_, a_, 3, {}, 1.0f, 0, std::nullopt));
    flush();
    // Invalidation returns an optional that must hold a value; the newest version of e now ends at
    // 1000, and b is deleted after it.
    ASSERT_TRUE(must(db().invalidate_edge(e_, 1000)).has_value());
    must(db().delete_node(b_));
  }

  // Every traversal from b at 500 lists e with valid_to 1000, and none lists it now.
  void expect_newest_version() {
    // e enters b, so only incoming and both directions can reach it.
    for (Direction d : {Direction::Incoming, Direction::Both}) {
      SCOPED_TRACE(int(d));
      const NeighborQuery then = query(d, 500);
      const NeighborQuery now = query(d, std::nullopt);
      auto check = [&](const std::vector<NeighborEntry>& list) {
        ASSERT_EQ(edge_ids(list), std::vector<uint64_t>{e_});
        EXPECT_EQ(list[0].valid_to, 1000);
        EXPECT_EQ(list[0].node_id, a_);
      };
      // Each one-hop read, the batch read, paged reads with and without decay, and top-k must show
      // the newest version of e.
      check(must(db().neighbors(b_, then)));
      check(must(db().neighbors_unfiltered(b_, then)));
      check(must(db().neighbors_batch({b_, a_}, then)).at(b_));
      check(must(db().neighbors_paged(b_, then, page(std::nullopt))).items);
      check(must(db().neighbors_paged(b_, query(d, 500, 0.5f), page(1))).items);
      TopKQuery k = top_k(ScoringMode::Weight, 500, 0, d);
      check(must(db().top_k_neighbors(b_, 3, k)));
      EXPECT_TRUE(must(db().neighbors(b_, now)).empty());
      // For a start node with nothing valid, the batch result has no key rather than an empty
      // list.
      EXPECT_FALSE(must(db().neighbors_batch({b_, a_}, now)).contains(b_));
      EXPECT_TRUE(must(db().neighbors_paged(b_, now, page(5))).items.empty());
      k.at_epoch.reset();
      EXPECT_TRUE(must(db().top_k_neighbors(b_, 3, k)).empty());
      // Two hops from b at 500: through a on to c.
      auto two = must(db().neighbors_2hop(b_, query(Direction::Both, 500), std::nullopt));
      ASSERT_EQ(two.size(), 1u);
      EXPECT_EQ(two[0].node_id, c_);
      EXPECT_TRUE(must(db().neighbors_2hop(b_, query(Direction::Both, std::nullopt), std::nullopt)).empty());
    }
  }

  // Set in SetUp from the ids the writes return.
  uint64_t a_ = 0, b_ = 0, c_ = 0, e_ = 0;
};

TEST_F(DeletedStartTest, InTheMemtable) { expect_newest_version(); }

TEST_F(DeletedStartTest, AfterReplay) {
  // Reopening replays the log into a new memtable.
  open(testing::quiet_options());
  expect_newest_version();
}

TEST_F(DeletedStartTest, AfterFlushAndReopen) {
  // After the flush, both versions of e and b's deletion come from segments, checked before and
  // after reopening.
  flush();
  expect_newest_version();
  open(testing::quiet_options());
  expect_newest_version();
}

TEST_F(DeletedStartTest, ADeletedNewestVersionDropsTheEntry) {
  // Deleting e removes even the version valid at 500, before and after the flush.
  must(db().delete_edge(e_));
  EXPECT_TRUE(must(db().neighbors(b_, query(Direction::Incoming, 500))).empty());
  flush();
  EXPECT_TRUE(must(db().neighbors(b_, query(Direction::Incoming, 500))).empty());
  EXPECT_TRUE(must(db().top_k_neighbors(b_, 2, top_k(ScoringMode::Weight, 500, 0, Direction::Incoming))).empty());
}

TEST_F(GraphQueriesTest, TripleLookupAnswersWithTheNewestVersion) {
  // A second upsert of the same triple after the flush must get a new id, so the triple has two
  // edges in different layers.
  auto e1 = must(db().upsert_edge(1, 2, 7, {}, 1.0f, 1000, std::nullopt));
  flush();
  auto e2 = must(db().upsert_edge(1, 2, 7, {}, 1.0f, 1000, std::nullopt));
  ASSERT_NE(e1, e2);
  // e1 ends at 5000 and e2 is deleted, so the lookup must return e1's newest version.
  must(db().invalidate_edge(e1, 5000));
  must(db().delete_edge(e2));
  auto check = [&] {
    auto found = must(db().get_edge_by_triple(1, 2, 7));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, e1);
    EXPECT_EQ(found->valid_to, 5000);
    EXPECT_EQ(must(db().get_edge(e1))->valid_to, 5000);
  };
  // Checked in the memtable, after replay, after the flush and after reopening the flushed
  // segment.
  check();
  open(testing::quiet_options());
  check();
  flush();
  check();
  open(testing::quiet_options());
  check();
  // With both edges deleted no edge matches the triple.
  must(db().delete_edge(e1));
  EXPECT_FALSE(must(db().get_edge_by_triple(1, 2, 7)).has_value());
}

}  // namespace
}  // namespace quillmere
