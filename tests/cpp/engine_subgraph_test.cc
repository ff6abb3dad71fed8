// Breadth-first subgraph extraction: levels and depth limits, directions,
// type filters, validity at a time, and the nodes a walk must not list or
// walk (absent, deleted, hidden), in the memtable and in segments.

#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::make_edge;
using testing::make_node;
using testing::must;
using testing::put;

class EngineSubgraphTest : public EngineFixture {
 protected:
  Subgraph walk(uint64_t start, uint32_t depth, Direction direction = Direction::Outgoing,
                std::optional<TypeFilter> filter = std::nullopt, std::optional<int64_t> at = std::nullopt) {
    return must(db().extract_subgraph(start, depth, direction, filter, at));
  }
  void nodes(std::initializer_list<uint64_t> ids) {
    for (uint64_t id : ids) apply(put(make_node(id, 1, "n" + std::to_string(id))));
  }
};

std::vector<uint64_t> node_ids(const Subgraph& g) {
  std::vector<uint64_t> ids;
  for (const NodeRecord& n : g.nodes) ids.push_back(n.id);
  return ids;
}

std::vector<uint64_t> edge_ids(const Subgraph& g) {
  std::vector<uint64_t> ids;
  for (const EdgeRecord& e : g.edges) ids.push_back(e.id);
  return ids;
}

using Ids = std::vector<uint64_t>;

// A to B to C to D (edges 1, 2, 3), in the memtable or after a flush.
TEST_F(EngineSubgraphTest, DepthCountsLevelsInMemtableAndSegments) {
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "segment" : "memtable");
    open(testing::quiet_options());
    if (!flushed) {
      nodes({1, 2, 3, 4});
      apply(put(make_edge(1, 1, 2)));
      apply(put(make_edge(2, 2, 3)));
      apply(put(make_edge(3, 3, 4)));
    } else {
      flush();
    }
    EXPECT_EQ(node_ids(walk(1, 0)), Ids{1});
    EXPECT_EQ(edge_ids(walk(1, 0)), Ids{});
    EXPECT_EQ(node_ids(walk(1, 1)), (Ids{1, 2}));
    const Subgraph two = walk(1, 2);
    EXPECT_EQ(node_ids(two), (Ids{1, 2, 3}));
    EXPECT_EQ(edge_ids(two), (Ids{1, 2}));
    EXPECT_EQ(node_ids(walk(1, 100)), (Ids{1, 2, 3, 4}));
    // Walked backwards, the records are the stored ones.
    const Subgraph back = walk(4, 2, Direction::Incoming);
    EXPECT_EQ(node_ids(back), (Ids{4, 3, 2}));
    ASSERT_EQ(back.edges.size(), 2u);
    EXPECT_EQ(back.edges[0].from_id, 3u);
    EXPECT_EQ(back.edges[0].to_id, 4u);
    EXPECT_EQ(node_ids(walk(2, 1, Direction::Both)), (Ids{2, 3, 1}));
  }
}

TEST_F(EngineSubgraphTest, EdgesOfALevelAreCrossedOnceEvenBetweenKnownNodes) {
  nodes({1, 2, 3});
  apply(put(make_edge(10, 1, 2)));
  apply(put(make_edge(11, 1, 3)));
  apply(put(make_edge(12, 2, 3)));
  apply(put(make_edge(13, 1, 1)));  // self-loop on the start node
  const Subgraph one = walk(1, 1, Direction::Both);
  EXPECT_EQ(node_ids(one), (Ids{1, 2, 3}));
  EXPECT_EQ(edge_ids(one), (Ids{10, 11, 13}));
  const Subgraph two = walk(1, 2, Direction::Both);
  EXPECT_EQ(node_ids(two), (Ids{1, 2, 3}));
  EXPECT_EQ(edge_ids(two), (Ids{10, 11, 13, 12}));
}

TEST_F(EngineSubgraphTest, AbsentDeletedAndHiddenStartNodesGiveNothing) {
  nodes({1, 2});
  apply(put(make_edge(1, 1, 2)));
  apply(put(make_node(3, 1, "light", 0.1f)));
  apply(put(make_edge(2, 3, 1)));
  must(db().delete_node(2));
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  for (uint64_t start : {2u, 3u, 99u}) {
    const Subgraph g = walk(start, 2, Direction::Both);
    EXPECT_TRUE(g.nodes.empty() && g.edges.empty()) << start;
  }
  // From 1: the edge to the deleted node went with it, the one from the
  // hidden node is dropped with its far node.
  const Subgraph g = walk(1, 2, Direction::Both);
  EXPECT_EQ(node_ids(g), Ids{1});
  EXPECT_EQ(edge_ids(g), Ids{});
}

TEST_F(EngineSubgraphTest, AnEdgeToANodeNeverWrittenIsReturnedButNotWalked) {
  nodes({1, 2});
  apply(put(make_edge(1, 1, 50)));  // node 50 was never written
  apply(put(make_edge(2, 1, 2)));
  apply(put(make_edge(3, 50, 2)));
  flush();
  const Subgraph g = walk(1, 3, Direction::Outgoing);
  EXPECT_EQ(node_ids(g), (Ids{1, 2}));
  EXPECT_EQ(edge_ids(g), (Ids{1, 2}));
}

TEST_F(EngineSubgraphTest, TypeFiltersAndTimeChooseTheEdges) {
  nodes({1, 2, 3});
  apply(put(make_edge(1, 1, 2, /*type_id=*/1)));
  apply(put(make_edge(2, 1, 3, /*type_id=*/2, 1.0f, /*valid_from=*/100, /*valid_to=*/200)));
  EXPECT_EQ(edge_ids(walk(1, 2, Direction::Outgoing, TypeFilter{})), Ids{});
  EXPECT_EQ(node_ids(walk(1, 2, Direction::Outgoing, TypeFilter{})), Ids{1});
  EXPECT_EQ(edge_ids(walk(1, 2, Direction::Outgoing, TypeFilter{1})), Ids{1});
  EXPECT_EQ(edge_ids(walk(1, 2)), Ids{1});  // now, edge 2 has ended
  EXPECT_EQ(edge_ids(walk(1, 2, Direction::Outgoing, TypeFilter{2}, 150)), (Ids{2}));
  EXPECT_EQ(edge_ids(walk(1, 2, Direction::Outgoing, TypeFilter{2, 1}, 100)), (Ids{1, 2}));
  EXPECT_EQ(edge_ids(walk(1, 2, Direction::Outgoing, std::nullopt, 200)), Ids{1});
}

TEST_F(EngineSubgraphTest, NodesAndEdgesCarryTheirNewestVersions) {
  nodes({1, 2});
  apply(put(make_edge(1, 1, 2, 1, 0.5f)));
  flush();
  apply(put(make_node(2, 1, "renamed")));
  apply(put(make_edge(1, 1, 2, 1, 0.75f)));
  const Subgraph g = walk(1, 1);
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[1].key, "renamed");
  ASSERT_EQ(g.edges.size(), 1u);
  EXPECT_EQ(g.edges[0].weight, 0.75f);
}

}  // namespace
}  // namespace quillmere
