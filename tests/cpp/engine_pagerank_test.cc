// Personalized PageRank: scores against an independent power iteration on a
// random graph, the seeds that count, the damping check, dangling nodes
// (including rows whose weight total is not a positive number), the order
// and the cut of the result.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "engine/pagerank.h"
#include "engine_test_util.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::make_edge;
using testing::make_node;
using testing::must;
using testing::put;

// Quiet NaN, used to check that both signs of NaN are rejected as a damping factor.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Float infinity, placed in edge weights so that a row's weight total becomes infinite or NaN.
constexpr float kInfF = std::numeric_limits<float>::infinity();

// Adds two shortcuts over the engine fixture: one builds and runs a PageRank request, and one
// writes a range of plain nodes.
class EnginePagerankTest : public EngineFixture {
 protected:
  // The damping factor is left at the PprRequest default. The exact expectations in the small
  // tests below, and the reference run at 0.85, depend on that default. must() turns an error
  // result into a test failure.
  PprResult rank(std::vector<uint64_t> seeds, uint32_t max_iterations = 20, double epsilon = 1e-6,
                 std::optional<TypeFilter> filter = std::nullopt, std::optional<uint64_t> max_results = std::nullopt) {
    PprRequest request;
    request.seed_node_ids = std::move(seeds);
    request.max_iterations = max_iterations;
    request.epsilon = epsilon;
    request.edge_type_filter = std::move(filter);
    request.max_results = max_results;
    return must(db().personalized_pagerank(request));
  }
  // Writes the ids first..last inclusive as type-1 nodes in one batch, so an empty range is
  // possible only when first > last.
  void nodes(uint64_t first, uint64_t last) {
    std::vector<WalOp> ops;
    for (uint64_t id = first; id <= last; ++id) ops.push_back(put(make_node(id, 1, "n" + std::to_string(id))));
    apply_all(std::move(ops));
  }
};

// ---- The reference: the walk written out over the test's own edge list ----

struct RefEdge {
  uint64_t from, to;
  uint32_t type;
  float weight;
};

// Walks in plain doubles: the seeds, everything reachable from them over edges that pass the
// filter, and rounds of push-then-restart. Mass is conserved: rows that cannot pass their score on
// send it back to the seeds, split evenly with the restart share. It assumes the seeds are
// distinct and live.
std::map<uint64_t, double> reference_pagerank(const std::vector<RefEdge>& live, const std::vector<uint64_t>& seeds,
                                              double d, int rounds, const std::optional<TypeFilter>& filter) {
  std::map<uint64_t, std::vector<RefEdge>> out;
  for (const RefEdge& e : live) {
    if (!filter || std::count(filter->begin(), filter->end(), e.type) > 0) out[e.from].push_back(e);
  }
  // Reached nodes start at 0, so a node reached only over zero-weight edges stays at 0. The
  // comparison later drops such nodes.
  std::set<uint64_t> reached(seeds.begin(), seeds.end());
  std::deque<uint64_t> queue(seeds.begin(), seeds.end());
  while (!queue.empty()) {
    const uint64_t u = queue.front();
    queue.pop_front();
    for (const RefEdge& e : out[u]) {
      if (reached.insert(e.to).second) queue.push_back(e.to);
    }
  }
  const double s = static_cast<double>(seeds.size());
  std::map<uint64_t, double> v;
  for (uint64_t id : reached) v[id] = 0.0;
  for (uint64_t id : seeds) v[id] = 1.0 / s;
  for (int round = 0; round < rounds; ++round) {
    std::map<uint64_t, double> next;
    for (uint64_t id : reached) next[id] = 0.0;
    double dangling = 0.0;
    for (const auto& [id, score] : v) {
      double total = 0.0;
      for (const RefEdge& e : out[id]) total += e.weight;
      // !(total > 0.0) is true for zero, negative and NaN totals, and isinf catches an infinite
      // total. Summing float weights in double lets 3e38f + 3e38f stay finite.
      if (out[id].empty() || !(total > 0.0) || std::isinf(total)) {
        dangling += score;
        continue;
      }
      for (const RefEdge& e : out[id]) next[e.to] += d * score * (e.weight / total);
    }
    // For a lone dangling seed with s = 1, this gives (1 - d) + d * 1 = 1, so its score never
    // moves.
    for (uint64_t id : seeds) next[id] += (1.0 - d) / s + d * dangling / s;
    v = std::move(next);
  }
  return v;
}

// Only scores above zero must appear, each within 1e-12. The order must be strictly descending by
// score, with equal scores ordered by ascending id.
void expect_matches_reference(const PprResult& got, const std::map<uint64_t, double>& want) {
  std::map<uint64_t, double> positive;
  for (const auto& [id, score] : want) {
    if (score > 0.0) positive[id] = score;
  }
  ASSERT_EQ(got.node_ids.size(), positive.size());
  for (size_t i = 0; i < got.node_ids.size(); ++i) {
    ASSERT_TRUE(positive.contains(got.node_ids[i])) << got.node_ids[i];
    EXPECT_NEAR(got.scores[i], positive[got.node_ids[i]], 1e-12) << got.node_ids[i];
    if (i > 0) {
      EXPECT_TRUE(got.scores[i - 1] > got.scores[i] ||
                  (got.scores[i - 1] == got.scores[i] && got.node_ids[i - 1] < got.node_ids[i]));
    }
  }
}

// A random graph over memtable and segment, with overwritten edges, expired
// edges, edges to nodes never written, and deleted nodes and edges.
TEST_F(EnginePagerankTest, MatchesAnIndependentPowerIterationOnARandomGraph) {
  // A fixed seed makes the random graph the same on every run.
  std::mt19937_64 rng(20261212);
  constexpr uint64_t kNodes = 300;
  nodes(1, kNodes);
  std::map<uint64_t, EdgeRecord> current;
  // A new version keeps the edge's ends and type, as upserts do.
  auto write_edge = [&](uint64_t id) {
    // Ids 301..320 are never written as nodes, so some edges point to or start from absent nodes.
    std::uniform_int_distribution<uint64_t> node(1, kNodes + 20);  // some never written
    EdgeRecord e;
    if (auto it = current.find(id); it != current.end()) {
      e = it->second;
    } else {
      const uint64_t from = node(rng);
      const uint64_t to = node(rng);
      e = make_edge(id, from, to, static_cast<uint32_t>(1 + rng() % 3));
    }
    // About one version in ten ends at 500. It is kept out of the reference by the valid-now check
    // below.
    e.valid_to = rng() % 10 == 0 ? 500 : VALID_FOREVER;
    // About one version in 25 has weight 0. That can make a row's total 0 and its node dangling.
    e.weight = rng() % 25 == 0 ? 0.0f : std::uniform_real_distribution<float>(0.1f, 5.0f)(rng);
    current[id] = e;
    return put(e);
  };
  // Logged as batches: one sync each instead of one per edge.
  std::vector<WalOp> ops;
  // Edges 1..1000 go to the first segment. Edges 1001..1500 plus 100 rewrites go to a second one,
  // and the last 50 rewrites stay in the memtable.
  for (uint64_t id = 1; id <= 1000; ++id) ops.push_back(write_edge(id));
  apply_all(std::move(ops));
  flush();
  ops.clear();
  for (uint64_t id = 1001; id <= 1500; ++id) ops.push_back(write_edge(id));
  for (int i = 0; i < 100; ++i) ops.push_back(write_edge(1 + rng() % 1500));  // newer versions
  apply_all(std::move(ops));
  flush();
  ops.clear();
  for (int i = 0; i < 50; ++i) ops.push_back(write_edge(1 + rng() % 1500));
  apply_all(std::move(ops));

  // Deleting a node hides every edge that touches it. The reference mirrors this by skipping those
  // edges.
  std::set<uint64_t> deleted_nodes;
  for (uint64_t id : {7u, 42u, 99u, 150u, 201u}) {
    must(db().delete_node(id));
    deleted_nodes.insert(id);
  }
  for (uint64_t id : {3u, 500u, 1200u}) {
    must(db().delete_edge(id));
    current.erase(id);
  }
  std::vector<RefEdge> live;
  for (const auto& [id, e] : current) {
    // The same half-open interval [valid_from, valid_to) the engine is expected to use at the
    // fixture clock.
    const bool valid_now = e.valid_from <= testing::g_clock_ms && testing::g_clock_ms < e.valid_to;
    if (!valid_now || deleted_nodes.contains(e.from_id) || deleted_nodes.contains(e.to_id)) continue;
    live.push_back({e.from_id, e.to_id, e.type_id, e.weight});
  }

  // The engine must dedupe 12 and drop 7 and 315. That leaves the three live seeds, each starting
  // at 1/3, as in the reference.
  const std::vector<uint64_t> asked = {12, 7, 250, 12, 77, 315};  // 7 deleted, 315 never written
  const std::vector<uint64_t> seeds = {12, 77, 250};
  for (const std::optional<TypeFilter>& filter : {std::optional<TypeFilter>{}, std::optional<TypeFilter>{{1, 3}}}) {
    SCOPED_TRACE(filter ? "filtered" : "unfiltered");
    // A negative epsilon can never exceed an L1 change, so all 40 rounds run and converged stays
    // false.
    const PprResult got = rank(asked, 40, -1.0, filter);
    EXPECT_EQ(got.iterations, 40u);
    EXPECT_FALSE(got.converged);
    // Guards against a degenerate graph where the seeds reach almost nothing.
    ASSERT_GT(got.node_ids.size(), 20u);
    expect_matches_reference(got, reference_pagerank(live, seeds, 0.85, 40, filter));
  }
  // Stopping at an L1 change below epsilon leaves the scores near the fixed point.
  const PprResult fine = rank(asked, 500, 1e-14);
  const PprResult coarse = rank(asked, 500, 1e-6);
  EXPECT_TRUE(fine.converged);
  EXPECT_TRUE(coarse.converged);
  // A looser epsilon must stop in fewer rounds. Its scores still agree with the tight run to 1e-5.
  EXPECT_LT(coarse.iterations, fine.iterations);
  std::map<uint64_t, double> fine_scores;
  for (size_t i = 0; i < fine.node_ids.size(); ++i) fine_scores[fine.node_ids[i]] = fine.scores[i];
  for (size_t i = 0; i < coarse.node_ids.size(); ++i) {
    EXPECT_NEAR(coarse.scores[i], fine_scores[coarse.node_ids[i]], 1e-5);
  }
}

TEST_F(EnginePagerankTest, EmptySeedsAnswerAtOnceWithoutCheckingTheDamping) {
  PprRequest request;
  // A damping factor of 5.0 would be rejected if checked, so success shows the empty-seed exit
  // comes first.
  request.damping_factor = 5.0;
  const PprResult r = must(db().personalized_pagerank(request));
  EXPECT_TRUE(r.node_ids.empty() && r.scores.empty());
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_TRUE(r.converged);
}

TEST_F(EnginePagerankTest, DampingOutsideTheOpenUnitIntervalOrNaNIsRejected) {
  nodes(1, 1);
  // Covers both zeros, both bounds, out-of-range values, NaN of either sign and infinity. Every
  // one yields the same message.
  for (double d : {0.0, -0.0, 1.0, -0.5, 1.5, kNaN, -kNaN, std::numeric_limits<double>::infinity()}) {
    PprRequest request;
    request.seed_node_ids = {1};
    request.damping_factor = d;
    auto r = db().personalized_pagerank(request);
    ASSERT_FALSE(r.has_value()) << d;
    EXPECT_EQ(r.error().fmt(), "invalid operation: damping_factor must be in (0.0, 1.0)") << d;
  }
  PprRequest request;
  request.seed_node_ids = {1};
  // A value just under 1 is accepted, so only the closed ends are excluded.
  request.damping_factor = 0.999;
  EXPECT_TRUE(db().personalized_pagerank(request).has_value());
}

TEST_F(EnginePagerankTest, ADanglingSeedKeepsItsMassAndConvergesInOneRound) {
  nodes(1, 1);
  // One round gives (1 - 0.85) + 0.85 * 1 = 1.0 exactly. The change is 0, so the run converges
  // after that first round.
  const PprResult r = rank({1});
  EXPECT_EQ(r.node_ids, std::vector<uint64_t>{1});
  EXPECT_EQ(r.scores, std::vector<double>{1.0});
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_TRUE(r.converged);
}

TEST_F(EnginePagerankTest, OnlyLiveSeedsCountOnceEach) {
  nodes(1, 3);
  must(db().delete_node(3));
  // With 0 rounds the result is the starting vector. The distinct live seeds {1, 2} get 1/2 each,
  // and converged is false because no round ran.
  const PprResult twice = rank({2, 1, 2, 3, 1000}, 0);
  EXPECT_EQ(twice.node_ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(twice.scores, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(twice.iterations, 0u);
  EXPECT_FALSE(twice.converged);
  // With no live seed left, the request behaves like an empty one.
  const PprResult none = rank({3, 1000});
  EXPECT_TRUE(none.node_ids.empty());
  EXPECT_EQ(none.iterations, 0u);
  EXPECT_TRUE(none.converged);
}

TEST_F(EnginePagerankTest, WalkedMassSplitsByWeightAlongEdgesValidNow) {
  nodes(1, 4);
  apply(put(make_edge(1, 1, 2, 1, 1.0f)));
  apply(put(make_edge(2, 1, 3, 1, 3.0f)));
  // This edge's interval ended at 500, so only weights 1 and 3 count, for a total of 4. Node 3
  // gets 0.85 * 3/4, node 2 gets 0.85 * 1/4, and the seed keeps only the 0.15 restart.
  apply(put(make_edge(3, 1, 4, 1, 9.0f, 0, 500)));  // ended long ago
  const PprResult r = rank({1}, 1);
  EXPECT_EQ(r.node_ids, (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_DOUBLE_EQ(r.scores[0], 0.85 * 0.75);
  EXPECT_DOUBLE_EQ(r.scores[1], 0.85 * 0.25);
  EXPECT_DOUBLE_EQ(r.scores[2], 0.15);
}

TEST_F(EnginePagerankTest, EqualScoresRankByIdAndMaxResultsCuts) {
  nodes(1, 5);
  // Both edges carry the same default weight, so 4 and 5 tie and rank by id.
  apply(put(make_edge(1, 3, 5)));
  apply(put(make_edge(2, 3, 4)));
  const PprResult all = rank({3}, 1);
  EXPECT_EQ(all.node_ids, (std::vector<uint64_t>{4, 5, 3}));
  EXPECT_EQ(all.scores[0], all.scores[1]);
  EXPECT_EQ(rank({3}, 1, 1e-6, std::nullopt, 2).node_ids, (std::vector<uint64_t>{4, 5}));
  // max_results 0 empties the list, but the round still ran.
  const PprResult cut = rank({3}, 1, 1e-6, std::nullopt, 0);
  EXPECT_TRUE(cut.node_ids.empty());
  EXPECT_EQ(cut.iterations, 1u);
  // An empty edge filter loads no edge: every seed dangles and keeps 1/S.
  const PprResult none = rank({3, 1}, 20, 1e-6, TypeFilter{});
  EXPECT_EQ(none.node_ids, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(none.scores, (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(none.converged);
  EXPECT_EQ(none.iterations, 1u);
}

// A row whose weight total is infinite, NaN, 0 or negative makes its node
// dangling; no score turns NaN.
TEST_F(EnginePagerankTest, RowsWithoutAFinitePositiveTotalDangle) {
  struct Case {
    const char* name;
    std::vector<float> weights;
  };
  const Case cases[] = {
      {"infinite", {kInfF, 1.0f}},
      {"NaN", {std::numeric_limits<float>::quiet_NaN(), 1.0f}},
      {"infinities cancelling", {kInfF, -kInfF}},
      {"sum overflows float but not double", {3e38f, 3e38f}},
      {"zero", {0.0f, 0.0f}},
      {"negative", {-1.0f, 0.5f}},
  };
  uint64_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base += 100;
    // Each case uses its own ids base+10..base+13, with edge ids from base, so cases never share
    // nodes or edges.
    nodes(base + 10, base + 13);
    uint64_t edge = base;
    uint64_t target = base + 11;
    for (float w : c.weights) apply(put(make_edge(edge++, base + 10, target++, 1, w)));
    // If the seed's row were not dangling, mass would flow to base+11 and on to base+13, so more
    // than the seed would appear.
    apply(put(make_edge(edge++, base + 11, base + 13, 1, 1.0f)));
    const PprResult r = rank({base + 10}, 5);
    for (double score : r.scores) EXPECT_TRUE(std::isfinite(score));
    if (std::string(c.name) == "sum overflows float but not double") {
      // 3e38f + 3e38f overflows float but not double. The test expects the row to stay usable and
      // mass to reach all four nodes.
      EXPECT_EQ(r.node_ids.size(), 4u);
    } else {
      EXPECT_EQ(r.node_ids, std::vector<uint64_t>{base + 10});
      EXPECT_EQ(r.scores, std::vector<double>{1.0});
      EXPECT_EQ(r.iterations, 1u);
      EXPECT_TRUE(r.converged);
    }
  }
}

TEST_F(EnginePagerankTest, HiddenSeedsStaySeedsHiddenNeighboursAreNotReached) {
  nodes(1, 2);
  apply(put(make_node(3, 1, "light", 0.1f)));
  apply(put(make_edge(1, 3, 1)));
  apply(put(make_edge(2, 1, 2)));
  apply(put(make_edge(3, 2, 3)));
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  // Node 3 matches the policy and is hidden. As a seed it still counts and walks to 1 and then 2.
  const PprResult r = rank({3}, 30);
  EXPECT_EQ(r.node_ids.size(), 3u);  // 3 walks to 1 and 2; 2's edge back to 3 is dropped
  const PprResult from_one = rank({1}, 30);
  // Starting from 1, the hidden node 3 is never reached.
  EXPECT_EQ(from_one.node_ids, (std::vector<uint64_t>{1, 2}));
}

TEST(PprGraphTest, RowsKeepTheirEntriesInOrderAndSeedIndexesFollowDiscovery) {
  PprGraph graph;
  // add_node reports true for a new id and false for a repeat.
  ASSERT_TRUE(must(graph.add_node(50)));
  ASSERT_FALSE(must(graph.add_node(50)));
  std::vector<uint64_t> discovered;
  std::vector<NeighborEntry> row = {{7, 1, 1, 1.0f, 0, VALID_FOREVER},
                                    {50, 2, 1, 2.0f, 0, VALID_FOREVER},
                                    {7, 3, 1, 1.0f, 0, VALID_FOREVER}};
  // This row belongs to node index 0 (id 50). Id 7 gets index 1 on its first sight only, while
  // both entries for 7 stay in order. Weights are divided by the row total 4, giving 0.25, 0.5 and
  // 0.25.
  must(graph.append_row(&row, discovered));
  // A null row appends an empty row for node 1, so rows 1 and 2 both begin at entry 3.
  must(graph.append_row(nullptr, discovered));
  EXPECT_EQ(discovered, std::vector<uint64_t>{7});
  EXPECT_EQ(graph.size(), 2u);
  EXPECT_EQ(graph.rows(), 2u);
  EXPECT_EQ(graph.targets(), (std::vector<uint32_t>{1, 0, 1}));
  EXPECT_EQ(graph.weights(), (std::vector<double>{0.25, 0.5, 0.25}));
  EXPECT_EQ(graph.row_begin(1), 3u);
  EXPECT_EQ(graph.row_begin(2), 3u);
  // Seeds map to node indexes in the order given. The unknown id 99 is dropped, leaving {1, 0}.
  EXPECT_EQ(ppr_seed_indexes(graph, std::vector<uint64_t>{7, 99, 50}), (std::vector<uint32_t>{1, 0}));
}

}  // namespace
}  // namespace quillmere
