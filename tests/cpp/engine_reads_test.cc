// Point reads of the engine: by id, by batch of ids, by key and by triple,
// across the memtable and two segments, and the prune-policy read filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <random>

#include "engine_test_util.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::must;

class EngineReadsTest : public EngineFixture {};

// What one layer (older segment, newer segment, memtable) does to an id.
enum class Layer : int { None = 0, Put = 1, Delete = 2 };

constexpr int kLayers = 3;
constexpr uint64_t kCombinations = 27;  // every (old, new, memtable) choice

Layer layer_of(uint64_t id, int layer) {
  uint64_t c = id - 1;
  for (int i = 0; i < layer; ++i) c /= 3;
  return static_cast<Layer>(c % 3);
}

// The weight the version written by `layer` carries, or none when the
// newest layer touching the id deletes it (or none touches it).
std::optional<float> expected_weight(uint64_t id) {
  for (int layer = kLayers - 1; layer >= 0; --layer) {
    switch (layer_of(id, layer)) {
      case Layer::None: continue;
      case Layer::Delete: return std::nullopt;
      case Layer::Put: return static_cast<float>(layer + 1);
    }
  }
  return std::nullopt;
}

std::string key_of(uint64_t id) { return "key-" + std::to_string(id); }

// Ids 1..27 each get one of the 27 histories, nodes and edges alike. Edge id
// k runs from k to k + 1000 with type 3.
void write_layers(EngineFixture& f) {
  for (int layer = 0; layer < kLayers; ++layer) {
    std::vector<WalOp> ops;
    for (uint64_t id = 1; id <= kCombinations; ++id) {
      const float weight = static_cast<float>(layer + 1);
      switch (layer_of(id, layer)) {
        case Layer::None: break;
        case Layer::Put:
          ops.push_back(testing::put(testing::make_node(id, 1, key_of(id), weight, 100 + layer)));
          ops.push_back(testing::put(testing::make_edge(id, id, id + 1000, 3, weight)));
          break;
        case Layer::Delete:
          ops.push_back(testing::del_node(id));
          ops.push_back(testing::del_edge(id));
          break;
      }
    }
    f.apply_all(std::move(ops));
    if (layer < kLayers - 1) f.flush();
  }
}

TEST_F(EngineReadsTest, NewestVersionOrDeletionDecidesAcrossMemtableAndSegments) {
  write_layers(*this);
  ASSERT_EQ(db().segments().size(), 2u);
  for (uint64_t id = 1; id <= kCombinations; ++id) {
    SCOPED_TRACE("id " + std::to_string(id));
    const std::optional<float> want = expected_weight(id);

    auto node = must(db().get_node(id));
    auto edge = must(db().get_edge(id));
    auto by_key = must(db().get_node_by_key(1, key_of(id)));
    auto by_triple = must(db().get_edge_by_triple(id, id + 1000, 3));
    ASSERT_EQ(node.has_value(), want.has_value());
    ASSERT_EQ(edge.has_value(), want.has_value());
    ASSERT_EQ(by_key.has_value(), want.has_value());
    ASSERT_EQ(by_triple.has_value(), want.has_value());
    if (!want) continue;
    EXPECT_EQ(node->weight, *want);
    EXPECT_EQ(node->key, key_of(id));
    EXPECT_EQ(edge->weight, *want);
    EXPECT_EQ(edge->to_id, id + 1000);
    EXPECT_EQ(by_key->id, id);
    EXPECT_EQ(by_key->weight, *want);
    EXPECT_EQ(by_triple->id, id);
    EXPECT_EQ(by_triple->weight, *want);
  }
}

TEST_F(EngineReadsTest, BatchedReadsAnswerEveryPositionLikeSingleReads) {
  write_layers(*this);
  std::vector<uint64_t> ids;
  for (uint64_t id = 0; id <= kCombinations + 2; ++id) ids.push_back(id);
  ids.insert(ids.end(), {5, 5, 27, 1, 0});
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(3));

  auto nodes = must(db().get_nodes(ids));
  auto edges = must(db().get_edges(ids));
  ASSERT_EQ(nodes.size(), ids.size());
  ASSERT_EQ(edges.size(), ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    SCOPED_TRACE("position " + std::to_string(k) + " id " + std::to_string(ids[k]));
    const std::optional<float> want = (ids[k] >= 1 && ids[k] <= kCombinations) ? expected_weight(ids[k]) : std::nullopt;
    ASSERT_EQ(nodes[k].has_value(), want.has_value());
    ASSERT_EQ(edges[k].has_value(), want.has_value());
    if (!want) continue;
    EXPECT_EQ(nodes[k]->id, ids[k]);
    EXPECT_EQ(nodes[k]->weight, *want);
    EXPECT_EQ(edges[k]->id, ids[k]);
    EXPECT_EQ(edges[k]->weight, *want);
  }
}

TEST_F(EngineReadsTest, RepeatedAndEmptyIdLists) {
  apply(testing::put(testing::make_node(5, 1, "five")));
  apply(testing::put(testing::make_node(7, 1, "seven")));
  flush();
  auto nodes = must(db().get_nodes({5, 5, 7}));
  ASSERT_EQ(nodes.size(), 3u);
  for (size_t k = 0; k < 3; ++k) ASSERT_TRUE(nodes[k].has_value());
  EXPECT_EQ(nodes[0]->key, "five");
  EXPECT_EQ(nodes[1]->key, "five");
  EXPECT_EQ(nodes[2]->key, "seven");

  EXPECT_TRUE(must(db().get_nodes({})).empty());
  EXPECT_TRUE(must(db().get_nodes_unfiltered({})).empty());
  EXPECT_TRUE(must(db().get_edges({})).empty());
}

// A large older segment, a newer one that rewrites every 7th id and deletes
// every 11th, and a memtable that rewrites every 13th: dense id lists take the
// merge walk through the older segment, sparse ones binary searches, and both
// must give what the single reads give.
TEST_F(EngineReadsTest, MergeWalkAndBinarySearchAgree) {
  constexpr uint64_t kNodes = 3000;
  std::vector<WalOp> ops;
  for (uint64_t id = 1; id <= kNodes; ++id) ops.push_back(testing::put(testing::make_node(id, 1, key_of(id), 1.0f)));
  apply_all(std::move(ops));
  flush();
  ops.clear();
  for (uint64_t id = 7; id <= kNodes; id += 7) ops.push_back(testing::put(testing::make_node(id, 1, key_of(id), 2.0f)));
  for (uint64_t id = 11; id <= kNodes; id += 11) ops.push_back(testing::del_node(id));
  apply_all(std::move(ops));
  flush();
  ops.clear();
  for (uint64_t id = 13; id <= kNodes; id += 13) {
    ops.push_back(testing::put(testing::make_node(id, 1, key_of(id), 3.0f)));
  }
  apply_all(std::move(ops));

  std::vector<uint64_t> dense;
  for (uint64_t id = 500; id <= 1500; ++id) dense.push_back(id);
  dense.insert(dense.end(), {600, 600, 4000});
  std::shuffle(dense.begin(), dense.end(), std::mt19937_64(9));
  std::vector<uint64_t> sparse = {2999, 1, 1400, 700, 2100, 1400, 77};

  const SegmentReader& older = *db().segments().back();
  EXPECT_TRUE(must(prefer_merge_scan(older.nodes_data(), older.node_count(), 16, 1002, 500, 1500)));
  EXPECT_FALSE(must(prefer_merge_scan(older.nodes_data(), older.node_count(), 16, 6, 1, 2999)));

  for (const auto* ids : {&dense, &sparse}) {
    auto nodes = must(db().get_nodes_unfiltered(*ids));
    ASSERT_EQ(nodes.size(), ids->size());
    for (size_t k = 0; k < ids->size(); ++k) {
      const uint64_t id = (*ids)[k];
      SCOPED_TRACE("id " + std::to_string(id));
      auto single = must(db().get_node_unfiltered(id));
      ASSERT_EQ(nodes[k].has_value(), single.has_value());
      if (!single) continue;
      EXPECT_EQ(nodes[k]->id, id);
      EXPECT_EQ(nodes[k]->weight, single->weight);
      EXPECT_EQ(nodes[k]->key, single->key);
    }
  }
  // Spot checks of the history itself.
  auto spot = must(db().get_nodes_unfiltered({13 * 11, 7 * 13, 7, 11, 1}));
  EXPECT_EQ(spot[0]->weight, 3.0f);  // deleted in the newer segment, rewritten in the memtable
  EXPECT_EQ(spot[1]->weight, 3.0f);
  EXPECT_EQ(spot[2]->weight, 2.0f);
  EXPECT_FALSE(spot[3].has_value());
  EXPECT_EQ(spot[4]->weight, 1.0f);
}

TEST_F(EngineReadsTest, KeyLookupOfANodeDeletedSinceTheLastFlushIsNone) {
  const uint64_t id = must(db().upsert_node(4, "gone", {}, 1.0f));
  flush();
  must(db().delete_node(id));
  EXPECT_FALSE(must(db().get_node_by_key(4, "gone")).has_value());
  EXPECT_FALSE(must(db().get_node_by_key_unfiltered(4, "gone")).has_value());
  EXPECT_FALSE(must(db().get_node(id)).has_value());
}

TEST_F(EngineReadsTest, TripleLookupWithoutUniquenessAnswersTheNewestLiveEdge) {
  const uint64_t first = must(db().upsert_edge(1, 2, 9, {}, 1.0f, std::nullopt, std::nullopt));
  flush();
  const uint64_t second = must(db().upsert_edge(1, 2, 9, {}, 2.0f, std::nullopt, std::nullopt));
  const uint64_t third = must(db().upsert_edge(1, 2, 9, {}, 3.0f, std::nullopt, std::nullopt));
  EXPECT_EQ(must(db().get_edge_by_triple(1, 2, 9))->id, third);
  must(db().delete_edge(second));
  // The memtable's triple entry went with the deletion; the live edge with
  // the highest id answers, the memtable's third before the segment's first.
  EXPECT_EQ(must(db().get_edge_by_triple(1, 2, 9))->id, third);
  must(db().delete_edge(third));
  EXPECT_EQ(must(db().get_edge_by_triple(1, 2, 9))->id, first);
  must(db().delete_edge(first));
  EXPECT_FALSE(must(db().get_edge_by_triple(1, 2, 9)).has_value());
}

TEST_F(EngineReadsTest, TripleLookupPrefersTheMemtableEntryThenTheHighestLiveId) {
  // Three live edges of one triple over two segments: the highest id answers
  // wherever the searches land.
  apply(testing::put(testing::make_edge(1, 10, 20, 5)));
  apply(testing::put(testing::make_edge(3, 10, 20, 5)));
  flush();
  apply(testing::put(testing::make_edge(2, 10, 20, 5)));
  flush();
  EXPECT_EQ(must(db().get_edge_by_triple(10, 20, 5))->id, 3u);
  // Rewriting edge 1 makes the memtable's entry name it: while it is live it
  // answers, as the last edge upserted with the triple.
  must(db().invalidate_edge(1, 5000));
  EXPECT_EQ(must(db().get_edge_by_triple(10, 20, 5))->id, 1u);
  must(db().delete_edge(1));
  EXPECT_EQ(must(db().get_edge_by_triple(10, 20, 5))->id, 3u);
  // A deletion in a newer segment hides the older segment's edge.
  must(db().delete_edge(3));
  flush();
  EXPECT_EQ(must(db().get_edge_by_triple(10, 20, 5))->id, 2u);
  must(db().compact());
  EXPECT_EQ(must(db().get_edge_by_triple(10, 20, 5))->id, 2u);
}

// Edges 1, 2 (and 3) share the triple (10, 20, 5), written as `layout`
// says ('a', 'b', 'c' write edge 1, 2, 3; 'A', 'C' invalidate edge 1, 3,
// which rewrites it into the memtable; 'f' flushes), with neighbouring
// triples around them. One of them is deleted, the deletion left in the
// memtable or flushed. The triple lookup must find `kept` as written and
// after a reopen: the edge the memtable last upserted there while it is
// live, else the live one with the highest id. An open with
// edge_uniqueness must then update it (single, batch and patch upserts
// alike) rather than add an edge. Once a flush has emptied the memtable,
// and as the live edges are deleted one by one, the highest live id answers,
// and none once all are gone.
struct SharedTripleCase {
  const char* layout;
  uint64_t gone;
  bool flush_delete;
  uint64_t kept;
};

void PrintTo(const SharedTripleCase& c, std::ostream* os) {
  *os << c.layout << ", edge " << c.gone << " deleted"
      << (c.flush_delete ? ", deletion flushed" : ", deletion in the memtable") << ", edge " << c.kept << " found";
}

class SharedTripleTest : public EngineFixture, public ::testing::WithParamInterface<SharedTripleCase> {
 protected:
  static constexpr uint64_t kFrom = 10;
  static constexpr uint64_t kTo = 20;
  static constexpr uint32_t kType = 5;

  // Ids of the neighbouring triples' edges, above the shared triple's.
  static constexpr uint64_t kBelowType = 6;
  static constexpr uint64_t kAboveTo = 7;
  static constexpr uint64_t kAboveType = 8;
  // A validity end that keeps an invalidated edge valid now.
  static constexpr int64_t kLateValidTo = 4'000'000'000'000;

  // Returns the ids of the layout's edges.
  std::vector<uint64_t> write_layout(const char* layout) {
    // Entries just below and above the triple in every index.
    apply_all({testing::put(testing::make_edge(kBelowType, kFrom, kTo, kType - 1)),
               testing::put(testing::make_edge(kAboveTo, kFrom, kTo + 1, kType)),
               testing::put(testing::make_edge(kAboveType, kFrom, kTo, kType + 1))});
    std::vector<uint64_t> ids;
    for (const char* step = layout; *step != '\0'; ++step) {
      if (*step == 'f') {
        flush();
      } else if (*step >= 'a' && *step <= 'c') {
        const uint64_t id = static_cast<uint64_t>(*step - 'a' + 1);
        apply(testing::put(testing::make_edge(id, kFrom, kTo, kType, static_cast<float>(id))));
        ids.push_back(id);
      } else {
        EXPECT_TRUE(must(db().invalidate_edge(static_cast<uint64_t>(*step - 'A' + 1), kLateValidTo)).has_value());
      }
    }
    return ids;
  }

  std::optional<uint64_t> found() {
    auto edge = must(db().get_edge_by_triple(kFrom, kTo, kType));
    if (!edge) return std::nullopt;
    EXPECT_EQ(edge->from_id, kFrom);
    EXPECT_EQ(edge->to_id, kTo);
    EXPECT_EQ(edge->type_id, kType);
    return edge->id;
  }

  // Edges of the triple a traversal lists (every one valid now).
  size_t listed() {
    NeighborQuery query;
    query.type_filter = TypeFilter{kType};
    size_t count = 0;
    for (const NeighborEntry& entry : must(db().neighbors(kFrom, query))) count += entry.node_id == kTo;
    return count;
  }

  EdgeInput input(float weight) { return EdgeInput{kFrom, kTo, kType, {}, weight, std::nullopt, std::nullopt}; }
};

TEST_P(SharedTripleTest, LookupFindsTheLiveEdge) {
  const SharedTripleCase& c = GetParam();
  std::vector<uint64_t> live = write_layout(c.layout);
  std::erase(live, c.gone);
  must(db().delete_edge(c.gone));
  if (c.flush_delete) flush();

  EXPECT_EQ(found(), c.kept) << "as written";
  EXPECT_EQ(listed(), live.size());
  open(testing::quiet_options());
  EXPECT_EQ(found(), c.kept) << "reopened";

  DbOptions unique = testing::quiet_options();
  unique.edge_uniqueness = true;
  open(unique);
  EXPECT_EQ(must(db().upsert_edge(kFrom, kTo, kType, {}, 7.0f, std::nullopt, std::nullopt)), c.kept);
  EXPECT_EQ(must(db().batch_upsert_edges({input(8.0f)})), std::vector<uint64_t>{c.kept});
  GraphPatch patch;
  patch.upsert_edges.push_back(input(9.0f));
  EXPECT_EQ(must(db().graph_patch(std::move(patch))).edge_ids, std::vector<uint64_t>{c.kept});
  EXPECT_EQ(listed(), live.size());
  EXPECT_EQ(must(db().get_edge_by_triple(kFrom, kTo, kType))->weight, 9.0f);

  // With the memtable flushed, the highest live id answers; a compaction
  // changes nothing.
  if (!db().memtable().is_empty()) flush();
  if (db().segments().size() >= 2) {
    must(db().compact());
    ASSERT_EQ(db().segments().size(), 1u);
  }
  std::sort(live.begin(), live.end());
  EXPECT_EQ(found(), live.back()) << "compacted";
  EXPECT_EQ(must(db().get_edge(c.kept))->weight, 9.0f);

  std::erase(live, c.kept);
  live.insert(live.begin(), c.kept);
  while (!live.empty()) {
    must(db().delete_edge(live.front()));
    live.erase(live.begin());
    EXPECT_EQ(found(), live.empty() ? std::nullopt : std::optional<uint64_t>(live.back())) << live.size() << " left";
  }
  open(testing::quiet_options());
  EXPECT_EQ(found(), std::nullopt) << "all deleted, reopened";
  EXPECT_EQ(must(db().get_edge_by_triple(kFrom, kTo, kType - 1))->id, kBelowType);
  EXPECT_EQ(must(db().get_edge_by_triple(kFrom, kTo + 1, kType))->id, kAboveTo);
  EXPECT_EQ(must(db().get_edge_by_triple(kFrom, kTo, kType + 1))->id, kAboveType);
}

std::vector<SharedTripleCase> shared_triple_cases() {
  // Two edges: both in the memtable, both in one segment, one in each of two
  // segments (both orders: the newer id may sit in the older segment), one
  // in a segment and one in the memtable (both orders); the other answers.
  const char* layouts[] = {"ab", "abf", "afbf", "bfaf", "afb", "bfa"};
  std::vector<SharedTripleCase> cases;
  for (const char* layout : layouts) {
    for (uint64_t gone : {1, 2}) {
      for (bool flush_delete : {false, true}) cases.push_back({layout, gone, flush_delete, 3 - gone});
    }
  }
  // Three edges in one segment, edges 3 then 1 rewritten into the memtable:
  // edge 1 answers until its own deletion or a flush.
  cases.push_back({"abcfCA", 3, false, 1});
  cases.push_back({"abcfCA", 2, false, 1});
  cases.push_back({"abcfCA", 1, false, 3});
  cases.push_back({"abcfCA", 3, true, 2});
  cases.push_back({"abcfCA", 2, true, 3});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Layouts, SharedTripleTest, ::testing::ValuesIn(shared_triple_cases()),
                         [](const ::testing::TestParamInfo<SharedTripleCase>& info) {
                           const SharedTripleCase& c = info.param;
                           return std::string(c.layout) + "_Delete" + std::to_string(c.gone) +
                                  (c.flush_delete ? "_Flushed" : "_InMemtable");
                         });

TEST_F(EngineReadsTest, PolicyHiddenNodesAreAbsentFromFilteredReadsOnly) {
  apply(testing::put(testing::make_node(1, 1, "light", 0.25f)));
  apply(testing::put(testing::make_node(2, 1, "heavy", 0.75f)));
  flush();
  apply(testing::put(testing::make_node(3, 1, "light-mem", 0.5f)));
  apply(testing::put(testing::make_edge(10, 2, 1)));
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));

  EXPECT_FALSE(must(db().get_node(1)).has_value());
  EXPECT_TRUE(must(db().get_node_unfiltered(1)).has_value());
  EXPECT_TRUE(must(db().get_node(2)).has_value());
  EXPECT_FALSE(must(db().get_node(3)).has_value());
  EXPECT_FALSE(must(db().get_node_by_key(1, "light")).has_value());
  EXPECT_TRUE(must(db().get_node_by_key_unfiltered(1, "light")).has_value());

  auto filtered = must(db().get_nodes({1, 2, 3, 4}));
  auto unfiltered = must(db().get_nodes_unfiltered({1, 2, 3, 4}));
  EXPECT_FALSE(filtered[0].has_value());
  EXPECT_TRUE(filtered[1].has_value());
  EXPECT_FALSE(filtered[2].has_value());
  EXPECT_TRUE(unfiltered[0].has_value());
  EXPECT_TRUE(unfiltered[2].has_value());
  EXPECT_FALSE(unfiltered[3].has_value());

  auto hidden = must(db().policy_hidden_ids({1, 2, 3, 4, 1}));
  EXPECT_EQ(hidden, (absl::flat_hash_set<uint64_t>{1, 3}));
  // Edges are never hidden.
  EXPECT_TRUE(must(db().get_edge(10)).has_value());
  EXPECT_TRUE(must(db().get_edges({10}))[0].has_value());
}

TEST_F(EngineReadsTest, ReadsWithoutPoliciesNeverReadTheClock) {
  apply(testing::put(testing::make_node(1, 1, "a")));
  testing::g_clock_reads = 0;
  (void)must(db().get_node(1));
  (void)must(db().get_nodes({1, 2}));
  (void)must(db().get_node_by_key(1, "a"));
  EXPECT_TRUE(must(db().policy_hidden_ids({1})).empty());
  EXPECT_FALSE(db().is_policy_hidden(*must(db().get_node_unfiltered(1))));
  EXPECT_EQ(testing::g_clock_reads.load(), 0);
}

}  // namespace
}  // namespace quillmere
