// One-hop neighbours: which version of an edge wins, validity at a time,
// decay by age, type filters, limits, self-loops, the prune-policy filter and
// the batched form.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>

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

// Fixture for the neighbour queries; it adds nothing to EngineFixture.
class EngineQueriesTest : public EngineFixture {};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Milliseconds in an hour; the decay exponent counts age in hours.
constexpr int64_t kHour = 3'600'000;

// Builds a NeighborQuery. A limit of 0 lists every entry, as the TypeFiltersAndLimits cases show,
// and an absent time means the engine clock's now.
NeighborQuery query(Direction direction, std::optional<int64_t> at, std::optional<float> lambda = std::nullopt,
                    uint64_t limit = 0, std::optional<TypeFilter> filter = std::nullopt) {
  NeighborQuery q;
  q.direction = direction;
  q.at_epoch = at;
  q.decay_lambda = lambda;
  q.limit = limit;
  q.type_filter = std::move(filter);
  return q;
}

// Weights are compared by their bits, so two NaNs count as equal while 0.0 and -0.0 count as
// different.
bool same_entry(const NeighborEntry& a, const NeighborEntry& b) {
  return a.node_id == b.node_id && a.edge_id == b.edge_id && a.edge_type_id == b.edge_type_id &&
         std::bit_cast<uint32_t>(a.weight) == std::bit_cast<uint32_t>(b.weight) && a.valid_from == b.valid_from &&
         a.valid_to == b.valid_to;
}

// Renders a list as "(node eN wW)" groups for failure messages.
std::string describe(const std::vector<NeighborEntry>& list) {
  std::string out;
  for (const NeighborEntry& e : list) {
    out += "(" + std::to_string(e.node_id) + " e" + std::to_string(e.edge_id) + " w" + std::to_string(e.weight) + ")";
  }
  return out;
}

// The ASSERT on size returns only from this helper, so the caller goes on after a length mismatch.
void expect_same_list(const std::vector<NeighborEntry>& got, const std::vector<NeighborEntry>& want) {
  ASSERT_EQ(got.size(), want.size()) << describe(got) << " vs " << describe(want);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same_entry(got[i], want[i])) << "at " << i << ": " << describe(got) << " vs " << describe(want);
  }
}

// The reference decay: each step rounded to a 32-bit float.
float reference_decay(float weight, int64_t age, float lambda) {
  // Every step is a float. For an age of one hour, hours = 1.0 and the exponent is -lambda, so
  // with weight 1 the result is expf(-lambda).
  const float age_f = static_cast<float>(age);
  const float hours = age_f / 3600000.0f;
  const float exponent = hours * -lambda;
  const float factor = expf(exponent);
  return factor * weight;
}

// One edge k from node k to node 100 + k per case; each layer writes a
// version (valid_from, valid_to, weight) or a deletion, or leaves it alone.
struct Version {
  // One layer's action on an edge: None leaves it untouched, Put writes a version with the given
  // validity and weight, Delete removes it.
  enum Kind { None, Put, Delete } kind = None;
  int64_t valid_from = 0;
  int64_t valid_to = VALID_FOREVER;
  float weight = 1.0f;
};
constexpr Version kNone{};
constexpr Version put_v(int64_t from, int64_t to, float w) { return {Version::Put, from, to, w}; }
constexpr Version kDelete{Version::Delete};

// The newest layer that touches an edge decides on its own. If its version is not valid at `at`,
// the edge is absent even when an older layer holds a valid one. In "memtable version expired",
// valid_to 10000 equals `at`, and the end is exclusive, so the edge is absent.
TEST_F(EngineQueriesTest, NewestVersionDecidesEvenWhenNotValidAtTheTime) {
  struct Case {
    const char* name;
    Version old_segment, new_segment, memtable;
    std::optional<float> want;  // weight of the listed entry, none when absent
  };
  const int64_t at = 10'000;
  const Case cases[] = {
      {"older valid, newer expired", put_v(0, 20'000, 1), put_v(0, 5'000, 2), kNone, std::nullopt},
      {"older expired, newer valid", put_v(0, 5'000, 1), put_v(0, 20'000, 2), kNone, 2.0f},
      {"newer not yet valid", put_v(0, 20'000, 1), put_v(15'000, 20'000, 2), kNone, std::nullopt},
      {"deleted in newer segment", put_v(0, 20'000, 1), kDelete, kNone, std::nullopt},
      {"memtable version expired", put_v(0, 20'000, 1), put_v(0, 20'000, 2), put_v(0, 10'000, 3), std::nullopt},
      {"memtable version valid", put_v(0, 20'000, 1), kNone, put_v(10'000, 10'001, 3), 3.0f},
      {"deleted in memtable", put_v(0, 20'000, 1), put_v(0, 20'000, 2), kDelete, std::nullopt},
      {"only the older segment", put_v(0, 20'000, 1), kNone, kNone, 1.0f},
  };
  const size_t n = std::size(cases);
  // Layers 0 and 1 are flushed into an older and a newer segment; layer 2 stays in the memtable.
  for (int layer = 0; layer < 3; ++layer) {
    std::vector<WalOp> ops;
    for (uint64_t k = 1; k <= n; ++k) {
      const Case& c = cases[k - 1];
      const Version& v = layer == 0 ? c.old_segment : layer == 1 ? c.new_segment : c.memtable;
      // Edge k runs from node k to node 100 + k with type 1, so each case has its own adjacency
      // lists.
      if (v.kind == Version::Put) ops.push_back(put(make_edge(k, k, 100 + k, 1, v.weight, v.valid_from, v.valid_to)));
      if (v.kind == Version::Delete) ops.push_back(testing::del_edge(k));
    }
    ops.push_back(put(make_node(1000 + layer, 1, "filler" + std::to_string(layer))));
    apply_all(std::move(ops));
    if (layer < 2) flush();
  }
  for (uint64_t k = 1; k <= n; ++k) {
    const Case& c = cases[k - 1];
    SCOPED_TRACE(c.name);
    // Outgoing and Both from k must each list the edge once, and Incoming from 100 + k must agree
    // on whether it is present.
    for (Direction d : {Direction::Outgoing, Direction::Both}) {
      auto list = must(db().neighbors(k, query(d, at)));
      ASSERT_EQ(list.size(), c.want ? 1u : 0u) << describe(list);
      if (c.want) {
        EXPECT_EQ(list[0].edge_id, k);
        EXPECT_EQ(list[0].node_id, 100 + k);
        EXPECT_EQ(list[0].weight, *c.want);
      }
    }
    auto incoming = must(db().neighbors(100 + k, query(Direction::Incoming, at)));
    EXPECT_EQ(incoming.size(), c.want ? 1u : 0u);
  }
}

// Validity is the half-open range [1000, 2000): 999 and 2000 are outside, while 1000 and 1999 are
// inside. At `at` = 1000 the age is 0, so 0 * -5 gives an exponent of zero, the factor is 1, and
// the weight stays 0.75. Both cases are checked in the memtable and again after a flush.
TEST_F(EngineQueriesTest, ValidityBoundsAndAgeZero) {
  apply(put(make_edge(1, 1, 2, 1, 0.75f, 1000, 2000)));
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "segment" : "memtable");
    if (flushed) flush();
    EXPECT_TRUE(must(db().neighbors(1, query(Direction::Outgoing, 999))).empty());
    auto at_start = must(db().neighbors(1, query(Direction::Outgoing, 1000, 5.0f)));
    ASSERT_EQ(at_start.size(), 1u);
    EXPECT_EQ(at_start[0].weight, 0.75f);  // age 0: unchanged
    EXPECT_EQ(must(db().neighbors(1, query(Direction::Outgoing, 1999))).size(), 1u);
    EXPECT_TRUE(must(db().neighbors(1, query(Direction::Outgoing, 2000))).empty());
  }
}

// Negative ends of validity survive a flush: -1 in particular, whose plain
// code would be the open end's.
TEST_F(EngineQueriesTest, NegativeValidToKeepsItsValueInSegments) {
  // The end of validity is exclusive for negative values too: an edge with valid_to -1 is listed
  // at -2 but not at -1. An edge valid from INT64_MIN is listed at INT64_MIN itself.
  struct Case {
    int64_t valid_from, valid_to;
    int64_t at;
    bool listed;
  } cases[] = {
      {-10, -1, -2, true}, {-10, -1, -1, false}, {-10, -1, 0, false},
      {-10, -2, -2, false}, {-10, -2, -3, true},  {INT64_MIN, -1, INT64_MIN, true},
  };
  uint64_t id = 1;
  // Every case is its own edge from node 1 to node 2 with ids 1..6, so all of them share one
  // adjacency list and the loop below picks its own edge out by id.
  for (const Case& c : cases) apply(put(make_edge(id++, 1, 2, 1, 1.0f, c.valid_from, c.valid_to)));
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "segment" : "memtable");
    if (flushed) flush();
    id = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE("valid_to " + std::to_string(c.valid_to) + " at " + std::to_string(c.at));
      const uint64_t edge = id++;
      bool found = false;
      for (const NeighborEntry& e : must(db().neighbors(1, query(Direction::Outgoing, c.at)))) {
        if (e.edge_id != edge) continue;
        found = true;
        EXPECT_EQ(e.valid_to, c.valid_to);
      }
      EXPECT_EQ(found, c.listed);
      // The point read must keep valid_to too, not just the neighbour entry.
      EXPECT_EQ(must(db().get_edge(edge))->valid_to, c.valid_to);
    }
  }
}

TEST_F(EngineQueriesTest, AbsentTimeMeansNow) {
  // g_clock_ms drives the engine clock here. At 5000 the edge [4000, 6000) is valid; at 6000, its
  // exclusive end, it is not.
  testing::g_clock_ms = 5000;
  apply(put(make_edge(1, 1, 2, 1, 1.0f, 4000, 6000)));
  EXPECT_EQ(must(db().neighbors(1, query(Direction::Outgoing, std::nullopt))).size(), 1u);
  testing::g_clock_ms = 6000;
  EXPECT_TRUE(must(db().neighbors(1, query(Direction::Outgoing, std::nullopt))).empty());
}

TEST_F(EngineQueriesTest, DecayIsComputedInFloat32AndSortsDescending) {
  // The fixed seed makes the run deterministic. Edge 1 gets an age of exactly one hour and weight
  // 1, and the other 299 edges get random ages of up to 400 hours and weights in [0, 4).
  // valid_from = at - age, so the engine's age comes out as the stored value.
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int64_t> age(0, 400 * kHour);
  std::uniform_real_distribution<float> weight(0.0f, 4.0f);
  const int64_t at = 1'700'000'000'000;
  std::map<uint64_t, std::pair<int64_t, float>> stored;  // edge id -> (age, weight)
  std::vector<WalOp> ops;
  for (uint64_t id = 1; id <= 300; ++id) {
    const int64_t a = id == 1 ? kHour : age(rng);
    const float w = id == 1 ? 1.0f : weight(rng);
    stored[id] = {a, w};
    ops.push_back(put(make_edge(id, 1, 1000 + id, 1, w, at - a)));
  }
  apply_all(std::move(ops));
  flush();

  int differs_from_double = 0;
  for (float lambda : {1.0f, 0.1f, 0.7f, 3.3f}) {
    SCOPED_TRACE(lambda);
    auto list = must(db().neighbors(1, query(Direction::Outgoing, at, lambda)));
    ASSERT_EQ(list.size(), stored.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const auto [a, w] = stored.at(list[i].edge_id);
      const float want = reference_decay(w, a, lambda);
      // The decayed weight must match the float reference bit for bit.
      EXPECT_EQ(std::bit_cast<uint32_t>(list[i].weight), std::bit_cast<uint32_t>(want)) << "edge " << list[i].edge_id;
      // The same decay computed in double. Counting where it differs from the float result shows
      // whether this data can tell the two kinds of arithmetic apart.
      const float in_double = static_cast<float>(std::exp(static_cast<double>(a) / 3.6e6 * -double(lambda)) * w);
      differs_from_double += in_double != want;
      if (i > 0) {
        // Entries come out sorted by decayed weight, highest first.
        EXPECT_GE(list[i - 1].weight, list[i].weight);
      }
    }
    for (const NeighborEntry& e : list) {
      if (e.edge_id == 1) {
        EXPECT_EQ(e.weight, expf(-lambda));  // one hour at weight 1
      }
    }
  }
  // The reference must tell 32-bit arithmetic from 64-bit arithmetic.
  EXPECT_GT(differs_from_double, 0);
}

TEST_F(EngineQueriesTest, DecayLambdaEdgeValues) {
  const int64_t at = 10 * kHour;
  // In segment order (ascending edge id), weights ascending: a sort would
  // reverse them.
  apply_all({put(make_edge(1, 1, 11, 1, 1.0f, at)),            // age 0
             put(make_edge(2, 1, 12, 1, 2.0f, at - 1)),        // age 1 ms
             put(make_edge(3, 1, 13, 1, 3.0f, at - 2 * kHour))});
  flush();

  // A negative lambda is rejected with InvalidOperation, in the single query and in a batch with a
  // start node.
  auto error = db().neighbors(1, query(Direction::Outgoing, at, -1.0f));
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(error.error().fmt(), "invalid operation: decay_lambda must be non-negative");
  EXPECT_FALSE(db().neighbors_batch({1}, query(Direction::Outgoing, at, -1.0f)).has_value());
  // An empty id list returns an empty map without an error, even with the invalid lambda.
  EXPECT_TRUE(must(db().neighbors_batch({}, query(Direction::Outgoing, at, -1.0f))).empty());

  // -0.0, NaN and 0.0 all leave the weights unchanged and keep the ascending segment order, with
  // no descending sort. A sort would have given 3, 2, 1.
  for (float lambda : {-0.0f, kNaN, 0.0f}) {
    SCOPED_TRACE(lambda);
    auto list = must(db().neighbors(1, query(Direction::Outgoing, at, lambda)));
    EXPECT_EQ(edge_ids(list), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(list[0].weight, 1.0f);
    EXPECT_EQ(list[1].weight, 2.0f);
    EXPECT_EQ(list[2].weight, 3.0f);
  }

  // +inf: age 0 gives 0 * -inf = NaN, any older edge expf(-inf) = 0. The
  // zeros keep their order; the NaN goes last.
  auto list = must(db().neighbors(1, query(Direction::Outgoing, at, kInf)));
  EXPECT_EQ(edge_ids(list), (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_EQ(list[0].weight, 0.0f);
  EXPECT_EQ(list[1].weight, 0.0f);
  EXPECT_TRUE(std::isnan(list[2].weight));
}

// With age 0 every factor is 1, so the weights stay as written. The descending order keeps ties in
// id order: 2.0 (edges 3, 5), 1.0 (edge 6), 0.5 (edge 1), and then the NaNs, edges 2 and 4, in
// their written order.
TEST_F(EngineQueriesTest, NaNWeightsSortLastInTheirOwnOrder) {
  const int64_t at = 5000;
  const float weights[] = {0.5f, kNaN, 2.0f, kNaN, 2.0f, 1.0f};
  std::vector<WalOp> ops;
  for (uint64_t id = 1; id <= std::size(weights); ++id) {
    ops.push_back(put(make_edge(id, 1, 10 + id, 1, weights[id - 1], at)));
  }
  apply_all(std::move(ops));
  flush();
  auto list = must(db().neighbors(1, query(Direction::Outgoing, at, 1.0f)));
  EXPECT_EQ(edge_ids(list), (std::vector<uint64_t>{3, 5, 6, 1, 2, 4}));
  // The limit is applied after the sort, so a limit of 5 drops only the last NaN, edge 4.
  auto limited = must(db().neighbors(1, query(Direction::Outgoing, at, 1.0f, 5)));
  EXPECT_EQ(edge_ids(limited), (std::vector<uint64_t>{3, 5, 6, 1, 2}));
}

// Age = at - valid_from clamps instead of wrapping: an edge valid since the
// dawn of the i64 range is ancient, not brand new.
TEST_F(EngineQueriesTest, DecayAgeSaturatesInsteadOfWrapping) {
  // For edge 1, at - INT64_MIN would overflow and is clamped, so the age is enormous and the
  // decayed weight is 0. Edge 2 at INT64_MAX - 1 from -1 is also an enormous age and decays to 0.
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  apply(put(make_edge(1, 1, 2, 1, 1.0f, lowest)));
  apply(put(make_edge(2, 3, 4, 1, 1.0f, -1)));
  auto list = must(db().neighbors(1, query(Direction::Outgoing, 1'000'000'000'000, 1.0f)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].weight, 0.0f);
  auto other = must(db().neighbors(3, query(Direction::Outgoing, std::numeric_limits<int64_t>::max() - 1, 1.0f)));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].weight, 0.0f);
}

// Edge 5 is a self-loop on node 1 and edge 6 runs from 1 to 2. Both lists edge 5 only once,
// Outgoing lists both edges, and Incoming lists only the loop. This holds in the memtable and in a
// segment.
TEST_F(EngineQueriesTest, SelfLoopIsListedOnceWithBoth) {
  apply(put(make_edge(5, 1, 1, 2, 0.5f)));
  apply(put(make_edge(6, 1, 2, 2, 0.5f)));
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "segment" : "memtable");
    if (flushed) flush();
    auto both = must(db().neighbors(1, query(Direction::Both, 10)));
    auto ids = edge_ids(both);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(must(db().neighbors(1, query(Direction::Outgoing, 10))).size(), 2u);
    EXPECT_EQ(edge_ids(must(db().neighbors(1, query(Direction::Incoming, 10)))), (std::vector<uint64_t>{5}));
  }
  // A newer version in the memtable over the segment's: still once, the new one.
  apply(put(make_edge(5, 1, 1, 2, 0.25f)));
  // The loop's newer memtable version (weight 0.25) stands over the segment version: it is still
  // listed once, with the memtable's weight.
  auto both = must(db().neighbors(1, query(Direction::Both, 10, std::nullopt, 0, TypeFilter{2})));
  ASSERT_EQ(both.size(), 2u);
  for (const NeighborEntry& e : both) {
    if (e.edge_id == 5) {
      EXPECT_EQ(e.weight, 0.25f);
    }
  }
}

// Edges of types 3 and 5 sit in a segment and one of type 7 sits in the memtable. An empty
// TypeFilter lists nothing, which is not the same as having no filter. A limit of 0 lists
// everything, and a limit above the count returns all entries.
TEST_F(EngineQueriesTest, TypeFiltersAndLimits) {
  apply_all({put(make_edge(1, 1, 2, 3)), put(make_edge(2, 1, 3, 5))});
  flush();
  apply(put(make_edge(3, 1, 4, 7)));
  struct Case {
    std::optional<TypeFilter> filter;
    uint64_t limit;
    size_t want;
  };
  const Case cases[] = {
      {std::nullopt, 0, 3}, {TypeFilter{}, 0, 0}, {TypeFilter{5}, 0, 1}, {TypeFilter{7, 3}, 0, 2},
      {TypeFilter{9}, 0, 0}, {std::nullopt, 2, 2}, {std::nullopt, 100, 3}, {TypeFilter{3, 5, 7}, 1, 1},
  };
  for (const Case& c : cases) {
    for (Direction d : {Direction::Outgoing, Direction::Both}) {
      auto list = must(db().neighbors(1, query(d, 10, std::nullopt, c.limit, c.filter)));
      EXPECT_EQ(list.size(), c.want);
      if (c.filter) {
        for (const NeighborEntry& e : list) {
          EXPECT_NE(std::find(c.filter->begin(), c.filter->end(), e.edge_type_id), c.filter->end());
        }
      }
    }
  }
  // Memtable entries first, then the segment's by type.
  EXPECT_EQ(edge_ids(must(db().neighbors(1, query(Direction::Outgoing, 10)))), (std::vector<uint64_t>{3, 1, 2}));
}

// The older segment holds edges 1..5 (edge 5 comes into node 1 from node 6). The newer segment
// deletes edge 1 and node 3, and the memtable deletes node 4, so edges 1, 2 and 3 drop out. Nodes
// 5 and 6 were never written as nodes, yet their edges are still listed.
TEST_F(EngineQueriesTest, DeletedEdgesAndNeighboursAreSkipped) {
  apply_all({put(make_edge(1, 1, 2)), put(make_edge(2, 1, 3)), put(make_edge(3, 1, 4)), put(make_edge(4, 1, 5)),
             put(make_edge(5, 6, 1))});
  flush();
  apply_all({testing::del_edge(1), testing::del_node(3)});  // newer segment
  flush();
  apply(testing::del_node(4));  // memtable
  auto list = must(db().neighbors(1, query(Direction::Both, 10)));
  EXPECT_EQ(edge_ids(list), (std::vector<uint64_t>{4, 5}));

  // A start node deleted in the memtable contributes no memtable entries;
  // its segment entries are still read.
  apply(put(make_edge(6, 7, 8)));
  flush();
  apply(put(make_edge(7, 7, 9)));
  apply(testing::del_node(7));
  EXPECT_EQ(edge_ids(must(db().neighbors(7, query(Direction::Outgoing, 10)))), (std::vector<uint64_t>{6}));
}

TEST_F(EngineQueriesTest, PolicyFilterDropsHiddenNeighboursAndLimitCountsVisibleOnes) {
  std::vector<WalOp> ops;
  for (uint64_t n = 2; n <= 7; ++n) {
    // Far nodes 2..4 weigh 0.1 and nodes 5..7 weigh 0.9, with edge n running from node 1 to node
    // n. The policy hides weights at or below 0.5.
    ops.push_back(put(make_node(n, 1, "n" + std::to_string(n), n <= 4 ? 0.1f : 0.9f)));
    ops.push_back(put(make_edge(n, 1, n)));
  }
  apply_all(std::move(ops));
  flush();
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));

  EXPECT_EQ(edge_ids(must(db().neighbors_unfiltered(1, query(Direction::Outgoing, 10, std::nullopt, 2)))),
            (std::vector<uint64_t>{2, 3}));
  // The filter drops hidden neighbours before the limit is applied. The unfiltered limit of 2
  // gives edges 2, 3, while the filtered one gives 5, 6.
  EXPECT_EQ(edge_ids(must(db().neighbors(1, query(Direction::Outgoing, 10, std::nullopt, 2)))),
            (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(edge_ids(must(db().neighbors(1, query(Direction::Outgoing, 10)))), (std::vector<uint64_t>{5, 6, 7}));

  // Nodes 2 and 3 have no outgoing edges, so the batch holds no keys for them: start nodes with
  // empty lists are left out of the map.
  auto batch = must(db().neighbors_batch({1, 2, 3}, query(Direction::Outgoing, 10)));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(edge_ids(batch.at(1)), (std::vector<uint64_t>{5, 6, 7}));
  // Far node 1 is visible: a hidden start node still gets its list.
  EXPECT_EQ(must(db().neighbors_batch({2, 5}, query(Direction::Incoming, 10))).size(), 2u);
  // Hiding the start node 1 drops every incoming entry of 5.
  must(db().set_prune_policy("one", PrunePolicy{std::nullopt, 1.0f, 0}));
  apply(put(make_node(1, 0, "start", 1.0f)));
  EXPECT_TRUE(must(db().neighbors_batch({5, 6}, query(Direction::Incoming, 10))).empty());
}

// A random graph spread over two segments and the memtable, with rewrites
// and deletions: per start node the batch lists exactly what the single
// query lists.
TEST_F(EngineQueriesTest, BatchEqualsPerNodeResults) {
  std::mt19937_64 rng(5);
  // Three layers of 120 edge writes, with the first two flushed. In later layers about a third of
  // the writes reuse an earlier id, and each later layer also deletes six edges and one node.
  // Every third node id gets a node record weighing 0.1 or 1.0, so the policy set later hides some
  // of them.
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  const int64_t at = 50'000;
  uint64_t next_edge = 1;
  for (int layer = 0; layer < 3; ++layer) {
    std::vector<WalOp> ops;
    for (int i = 0; i < 120; ++i) {
      const uint64_t id = layer > 0 && pick(0, 2) == 0 ? pick(1, next_edge) : next_edge++;
      const int64_t from = static_cast<int64_t>(pick(0, 100'000));
      const int64_t to = pick(0, 3) == 0 ? VALID_FOREVER : from + static_cast<int64_t>(pick(0, 100'000));
      // Weights are multiples of 0.25 from 0 to 2, so ties occur and the batch must break them as
      // the single query does.
      const float w = static_cast<float>(pick(0, 8)) / 4.0f;  // repeats, so ties occur
      ops.push_back(put(make_edge(id, pick(1, 30), pick(1, 30), static_cast<uint32_t>(pick(1, 3)), w, from, to)));
    }
    for (int i = 0; i < 6 && layer > 0; ++i) ops.push_back(testing::del_edge(pick(1, next_edge)));
    if (layer > 0) ops.push_back(testing::del_node(pick(1, 30)));
    for (uint64_t n = 1; n <= 30; n += 3) {
      ops.push_back(put(make_node(n, 0, "n" + std::to_string(n), pick(0, 1) ? 0.1f : 1.0f)));
    }
    apply_all(std::move(ops));
    if (layer < 2) flush();
  }

  std::vector<uint64_t> ids;
  // Ids 0, 31 and 32 have no edges, and 3, 3, 17 repeat; each must still yield at most one key.
  for (uint64_t n = 0; n <= 32; ++n) ids.push_back(n);
  ids.insert(ids.end(), {3, 3, 17});

  // For every direction, type filter and decay setting, the batch must hold exactly the start
  // nodes whose single query is not empty, each with the same entries compared bit for bit.
  auto compare = [&](bool filtered) {
    for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      for (const auto& filter : {std::optional<TypeFilter>(), std::optional<TypeFilter>(TypeFilter{1, 3})}) {
        for (std::optional<float> lambda : {std::optional<float>(), std::optional<float>(0.5f)}) {
          const NeighborQuery q = query(d, at, lambda, 0, filter);
          NeighborMap batch =
              filtered ? must(db().neighbors_batch(ids, q)) : must(db().neighbors_batch_unfiltered(ids, q));
          size_t keys = 0;
          for (uint64_t n = 0; n <= 32; ++n) {
            SCOPED_TRACE("node " + std::to_string(n));
            auto single = filtered ? must(db().neighbors(n, q)) : must(db().neighbors_unfiltered(n, q));
            if (single.empty()) {
              EXPECT_FALSE(batch.contains(n));
              continue;
            }
            ++keys;
            ASSERT_TRUE(batch.contains(n));
            expect_same_list(batch.at(n), single);
          }
          EXPECT_EQ(batch.size(), keys);
        }
      }
    }
  };
  // The first pass runs with no policy and the unfiltered reads; the second adds the "light"
  // policy and compares the filtered reads.
  compare(false);
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  compare(true);
}

}  // namespace
}  // namespace quillmere
