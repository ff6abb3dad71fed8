// Single-record writes: identity of nodes and edges through the memtable and
// the segments, defaults, the delete cascade, invalidation, id allocation and
// the flushes around each write.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <sys/stat.h>

#include "engine_test_util.h"
#include "file_util.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::must;

class EngineWritesTest : public EngineFixture {
 public:
  // Reads the log's size from the file system so a test can prove that a call wrote nothing to it.
  // A failed stat is reported as a test failure, and the zeroed struct then gives 0.
  uint64_t wal_size() {
    struct stat st {};
    EXPECT_EQ(::stat(join_path(path_, "data.wal").c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  }
  // Upserts an edge with no properties and weight 1. Bounds left as nullopt are chosen by the
  // engine. Returns the new or reused edge id and fails the test on error.
  uint64_t add_edge(uint64_t from, uint64_t to, std::optional<int64_t> valid_from = std::nullopt,
                    std::optional<int64_t> valid_to = std::nullopt, uint32_t type = 1) {
    return must(db().upsert_edge(from, to, type, {}, 1.0f, valid_from, valid_to));
  }
};

// Largest uint64_t. Deleting this id pushes an id counter to the top of the space.
constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

// A node is found by type and key. The second upsert reaches the record in the segment and keeps
// its id and created_at (1000), while updated_at (2000), weight and props come from the new write.
TEST_F(EngineWritesTest, NodeIdentityThroughASegment) {
  testing::g_clock_ms = 1000;
  const uint64_t id = must(db().upsert_node(1, "a", testing::props1("x", 1), 0.5f));
  flush();
  testing::g_clock_ms = 2000;
  EXPECT_EQ(must(db().upsert_node(1, "a", testing::props1("y", 2), 0.75f)), id);
  auto node = must(db().get_node(id));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->created_at, 1000);
  EXPECT_EQ(node->updated_at, 2000);
  EXPECT_EQ(node->weight, 0.75f);
  EXPECT_TRUE(props_eq(node->props, testing::props1("y", 2)));  // replaced, not merged

  // The same key under type 2 is a different node, and after a flush it still resolves to its own
  // id.
  const uint64_t other_type = must(db().upsert_node(2, "a", {}, 1.0f));
  EXPECT_NE(other_type, id);
  flush();
  EXPECT_EQ(must(db().upsert_node(2, "a", {}, 1.0f)), other_type);
}

// The tombstone in the newer segment hides the flushed node, so the key resolves to nothing and
// the upsert allocates a fresh id.
TEST_F(EngineWritesTest, NodeIdentityThroughADeletionInANewerSegment) {
  const uint64_t id = must(db().upsert_node(1, "k", {}, 1.0f));
  flush();
  must(db().delete_node(id));
  flush();
  const uint64_t reborn = must(db().upsert_node(1, "k", {}, 1.0f));
  EXPECT_NE(reborn, id);
  EXPECT_EQ(must(db().get_node_by_key(1, "k"))->id, reborn);
  EXPECT_FALSE(must(db().get_node(id)).has_value());
}

// A new node takes both timestamps from one clock read.
TEST_F(EngineWritesTest, NewNodesStampOneTime) {
  testing::g_clock_ms = 4242;
  const uint64_t id = must(db().upsert_node(1, "t", {}, 1.0f));
  auto node = must(db().get_node(id));
  EXPECT_EQ(node->created_at, 4242);
  EXPECT_EQ(node->updated_at, 4242);
}

// Without uniqueness, every upsert of the same endpoints and type takes the next edge id. The
// counter carries on across the flush, so a, a + 1, then a + 2.
TEST_F(EngineWritesTest, EdgesWithoutUniquenessAreAlwaysNew) {
  const uint64_t a = add_edge(1, 2);
  const uint64_t b = add_edge(1, 2);
  EXPECT_EQ(b, a + 1);
  flush();
  EXPECT_EQ(add_edge(1, 2), b + 1);
  // Edges may name nodes that do not exist.
  EXPECT_FALSE(must(db().get_node(1)).has_value());
}

// With uniqueness, endpoints plus type name one edge, even across a flush and an invalidation. The
// later write keeps the id and created_at and resets unspecified bounds, which undoes the
// invalidation at 1500.
TEST_F(EngineWritesTest, EdgeUniquenessKeepsIdAndCreationAndResetsDefaults) {
  DbOptions options = testing::quiet_options();
  options.edge_uniqueness = true;
  open(options);
  testing::g_clock_ms = 1000;
  const uint64_t id = add_edge(1, 2, 500, 5000);
  auto edge = must(db().get_edge(id));
  EXPECT_EQ(edge->valid_from, 500);
  EXPECT_EQ(edge->valid_to, 5000);
  flush();

  testing::g_clock_ms = 2000;
  must(db().invalidate_edge(id, 1500));
  testing::g_clock_ms = 3000;
  EXPECT_EQ(add_edge(1, 2), id);
  edge = must(db().get_edge(id));
  EXPECT_EQ(edge->created_at, 1000);
  EXPECT_EQ(edge->updated_at, 3000);
  EXPECT_EQ(edge->valid_from, 1000);  // the creation time, not the stored valid_from
  EXPECT_EQ(edge->valid_to, VALID_FOREVER);
  // Type 9 is part of the identity, so this allocates a new edge.
  EXPECT_NE(add_edge(1, 2, std::nullopt, std::nullopt, 9), id);  // another type, another edge
}

// With no bounds given, valid_from is the clock at creation (7000) and valid_to is VALID_FOREVER.
// Given bounds are stored as passed, negative ones included.
TEST_F(EngineWritesTest, EdgeDefaultsWithoutUniqueness) {
  testing::g_clock_ms = 7000;
  auto edge = must(db().get_edge(add_edge(1, 2)));
  EXPECT_EQ(edge->created_at, 7000);
  EXPECT_EQ(edge->valid_from, 7000);
  EXPECT_EQ(edge->valid_to, VALID_FOREVER);
  edge = must(db().get_edge(add_edge(1, 2, -5, 3)));
  EXPECT_EQ(edge->valid_from, -5);
  EXPECT_EQ(edge->valid_to, 3);
}

// The cascade deletes the edges valid at the moment of the delete, in both
// directions and from every source, a self-loop once, and nothing else.
TEST_F(EngineWritesTest, DeleteNodeCascadesOverEdgesValidNow) {
  testing::g_clock_ms = 10'000;
  const uint64_t node = must(db().upsert_node(1, "hub", {}, 1.0f));
  const uint64_t out_now = add_edge(node, 50);
  const uint64_t in_now = add_edge(51, node);
  // Ended at 9,000, before the delete at 10,000, so the cascade must skip it.
  const uint64_t past = add_edge(node, 52, 0, 9'000);
  // The first three edges now live only in the segment, so the cascade has to find edges there as
  // well as in the memtable.
  flush();
  const uint64_t future = add_edge(node, 53, 20'000, std::nullopt);
  const uint64_t loop = add_edge(node, node);
  // valid_to 10,001 is after the delete time, so this edge is still valid at 10,000.
  const uint64_t mem_now = add_edge(54, node, 0, 10'001);
  const uint64_t ends_now = add_edge(node, 55, 0, 10'000);  // valid_to == now: not valid
  // Counts the four edge upserts logged since the flush; the cascade's operations follow them.
  const size_t before = logged().size();

  testing::g_clock_ms = 10'000;
  must(db().delete_node(node));
  const std::vector<WalOp> ops = logged();
  // Four edge deletes and one node delete. The self-loop touches the node at both ends but is
  // deleted only once.
  ASSERT_EQ(ops.size(), before + 5);
  std::multiset<uint64_t> deleted_edges;
  // Stops before the last op, so every cascade delete must be logged ahead of the node delete.
  for (size_t i = before; i + 1 < ops.size(); ++i) {
    const auto* del = std::get_if<DeleteEdgeOp>(&ops[i]);
    ASSERT_NE(del, nullptr);
    EXPECT_EQ(del->timestamp, 10'000);
    deleted_edges.insert(del->id);
  }
  // A multiset, so a self-loop deleted twice would show up as a duplicate.
  EXPECT_EQ(deleted_edges, (std::multiset<uint64_t>{out_now, in_now, loop, mem_now}));
  const auto* last = std::get_if<DeleteNodeOp>(&ops.back());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, node);
  EXPECT_EQ(last->timestamp, 10'000);

  // Kept edges still read back with the deleted node as their source; the cascade leaves them
  // alone.
  for (uint64_t kept : {past, future, ends_now}) {
    auto edge = must(db().get_edge(kept));
    ASSERT_TRUE(edge.has_value());
    EXPECT_TRUE(edge->from_id == node);
  }
  EXPECT_FALSE(must(db().get_node(node)).has_value());
  // The memtable holds tombstones for the node and for in_now, an edge that exists only in the
  // segment.
  EXPECT_TRUE(db().memtable().is_node_deleted(node));
  EXPECT_TRUE(db().memtable().is_edge_deleted(in_now));
}

// Deletes of ids never written still log tombstones. Node 8 has no edges, so the log holds just
// the edge delete and then the node delete.
TEST_F(EngineWritesTest, DeletesOfUnknownIdsAreRecorded) {
  must(db().delete_edge(7));
  must(db().delete_node(8));
  EXPECT_TRUE(db().memtable().is_edge_deleted(7));
  EXPECT_TRUE(db().memtable().is_node_deleted(8));
  const auto ops = logged();
  ASSERT_EQ(ops.size(), 2u);  // no cascade for a node without edges
  EXPECT_TRUE(std::holds_alternative<DeleteNodeOp>(ops[1]));
}

// A delete of an id not yet handed out moves the counter past it; otherwise
// the id would later be given to a new record that the flushed tombstone
// hides for good.
TEST_F(EngineWritesTest, DeleteAboveTheCounterRaisesIt) {
  must(db().upsert_node(1, "a", {}, 1.0f));
  // One node created, so the counter stands at 2.
  ASSERT_EQ(db().next_node_id(), 2u);
  must(db().delete_node(5));
  must(db().delete_edge(9));
  // Deleting node 5 moves the node counter to 6, and deleting edge 9 moves the edge counter to 10.
  EXPECT_EQ(db().next_node_id(), 6u);
  EXPECT_EQ(db().next_edge_id(), 10u);
  flush();
  // New records take the ids just past the deleted ones, 6 and 10.
  const uint64_t node = must(db().upsert_node(1, "b", {}, 1.0f));
  const uint64_t edge = add_edge(1, 2);
  EXPECT_EQ(node, 6u);
  EXPECT_EQ(edge, 10u);
  flush();
  // After reopening, reads come from the segments. The flushed tombstones for 5 and 9 must not
  // hide the records at 6 and 10.
  open(testing::quiet_options());
  EXPECT_TRUE(must(db().get_node(node)).has_value());
  EXPECT_TRUE(must(db().get_edge(edge)).has_value());
  EXPECT_TRUE(must(db().get_node_by_key(1, "b")).has_value());
  // Traversals drop neighbours that any segment records as deleted.
  must(db().upsert_edge(1, node, 1, {}, 1.0f, std::nullopt, std::nullopt));
  // Default query. Node 6 must appear among node 1's neighbours.
  NeighborQuery q;
  auto list = must(db().neighbors(1, q));
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const NeighborEntry& e) { return e.node_id == node; }));
}

TEST_F(EngineWritesTest, ExhaustedIdSpaceFailsBeforeLogging) {
  const uint64_t existing = must(db().upsert_node(1, "a", {}, 1.0f));
  // After these deletes the node counter sits at kMaxId, with no new id left to hand out.
  must(db().delete_node(kMaxId));
  must(db().delete_edge(kMaxId));
  EXPECT_EQ(db().next_node_id(), kMaxId);
  const size_t before = logged().size();

  // Both id allocations fail with invalid-operation errors before anything is logged, which the
  // unchanged log length confirms.
  auto node = db().upsert_node(1, "new", {}, 1.0f);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().fmt(), "invalid operation: node id space exhausted");
  auto edge = db().upsert_edge(1, 2, 1, {}, 1.0f, std::nullopt, std::nullopt);
  ASSERT_FALSE(edge.has_value());
  EXPECT_EQ(edge.error().fmt(), "invalid operation: edge id space exhausted");
  EXPECT_EQ(logged().size(), before);
  // Writes that need no new id still work.
  EXPECT_EQ(must(db().upsert_node(1, "a", {}, 2.0f)), existing);
}

// Invalidating an unknown edge returns an empty optional and leaves the log file the same size.
TEST_F(EngineWritesTest, InvalidateEdge) {
  const size_t empty_wal = wal_size();
  EXPECT_FALSE(must(db().invalidate_edge(99, 5)).has_value());
  EXPECT_EQ(wal_size(), empty_wal);

  testing::g_clock_ms = 1000;
  const uint64_t id = must(db().upsert_edge(1, 2, 4, testing::props1("p", 1), 0.5f, 100, std::nullopt));
  flush();
  testing::g_clock_ms = 2000;
  // A valid_to earlier than valid_from (50 against 100) is accepted. Only valid_to and updated_at
  // change; every other field keeps its stored value.
  auto changed = must(db().invalidate_edge(id, 50));  // before valid_from: accepted
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->valid_to, 50);
  EXPECT_EQ(changed->updated_at, 2000);
  EXPECT_EQ(changed->created_at, 1000);
  EXPECT_EQ(changed->valid_from, 100);
  EXPECT_EQ(changed->weight, 0.5f);
  EXPECT_EQ(changed->type_id, 4u);
  EXPECT_TRUE(props_eq(changed->props, testing::props1("p", 1)));
  // The memtable version now shadows the flushed one.
  EXPECT_EQ(must(db().get_edge(id))->valid_to, 50);

  // A deleted edge cannot be invalidated, and the failed call logs nothing.
  must(db().delete_edge(id));
  const uint64_t size = wal_size();
  EXPECT_FALSE(must(db().invalidate_edge(id, 5)).has_value());
  EXPECT_EQ(wal_size(), size);
}

// With a threshold of 1, every write is flushed at once. Three upserts give three segments, and
// the node delete, which has no edges to cascade over, gives the fourth.
TEST_F(EngineWritesTest, ThresholdOfOneFlushesAfterEveryWrite) {
  DbOptions options = testing::quiet_options();
  options.memtable_flush_threshold = 1;
  open(options);
  for (int i = 0; i < 3; ++i) {
    must(db().upsert_node(1, "k" + std::to_string(i), {}, 1.0f));
    EXPECT_TRUE(db().memtable().is_empty());
    EXPECT_EQ(db().segments().size(), static_cast<size_t>(i + 1));
  }
  must(db().delete_node(1));
  EXPECT_TRUE(db().memtable().is_empty());
  EXPECT_EQ(db().segments().size(), 4u);
}

// Both thresholds are 0, so 50 upserts stay in the memtable and no segment is written.
TEST_F(EngineWritesTest, ZeroThresholdsNeverFlush) {
  for (int i = 0; i < 50; ++i) must(db().upsert_node(1, "k" + std::to_string(i), {}, 1.0f));
  EXPECT_TRUE(db().segments().empty());
  EXPECT_EQ(db().memtable().nodes().size(), 50u);
}

// With a cap of 1 byte, the first write into an empty memtable does not flush. The second write
// flushes the first record before it is applied, so the segment holds "a" and the memtable holds
// only "b".
TEST_F(EngineWritesTest, HardCapFlushesBeforeTheWrite) {
  DbOptions options = testing::quiet_options();
  options.memtable_hard_cap_bytes = 1;
  open(options);
  const uint64_t first = must(db().upsert_node(1, "a", {}, 1.0f));
  EXPECT_TRUE(db().segments().empty());
  const uint64_t second = must(db().upsert_node(1, "b", {}, 1.0f));
  ASSERT_EQ(db().segments().size(), 1u);
  EXPECT_EQ(db().memtable().nodes().size(), 1u);
  EXPECT_NE(db().memtable().get_node(second), nullptr);
  EXPECT_EQ(db().memtable().get_node(first), nullptr);
}

// Records of 10 kB, 300 of them: either limit at 1 MB must flush at least
// twice, whatever path writes them, since each record is charged at least
// the size of its property.
TEST_F(EngineWritesTest, LargePropertiesCountTowardBothLimits) {
  constexpr int kRecords = 300;
  constexpr int kBatch = 30;
  constexpr uint64_t kLimit = 1'000'000;
  constexpr size_t kValueBytes = 10'000;
  // One property holding a 10,000-byte string, shared by every node and edge written below.
  const Props large = make_props({PropEntry{"v", PropValue::make_string(std::string(kValueBytes, 'v'))}});
  auto node_in = [&](int i) { return NodeInput{1, "n" + std::to_string(i), large, 1.0f}; };
  auto edge_in = [&](int i) {
    const auto from = static_cast<uint64_t>(i);
    // Edges form a chain from i to i + 1, so endpoints may be nodes that were never written.
    return EdgeInput{from, from + 1, 1, large, 1.0f, std::nullopt, std::nullopt};
  };
  // Each writes records [first, first + kBatch).
  struct Case {
    const char* path;
    std::function<void(int first)> write;
  };
  // Five write paths. Each call writes kBatch records, except patches, which write kBatch nodes
  // plus kBatch edges.
  const Case cases[] = {
      {"single nodes",
       [&](int first) {
         for (int i = first; i < first + kBatch; ++i) {
           NodeInput in = node_in(i);
           must(db().upsert_node(in.type_id, in.key, in.props, in.weight));
         }
       }},
      {"single edges",
       [&](int first) {
         for (int i = first; i < first + kBatch; ++i) {
           EdgeInput in = edge_in(i);
           must(db().upsert_edge(in.from_id, in.to_id, in.type_id, in.props, in.weight, std::nullopt, std::nullopt));
         }
       }},
      {"node batches",
       [&](int first) {
         std::vector<NodeInput> nodes;
         for (int i = first; i < first + kBatch; ++i) nodes.push_back(node_in(i));
         must(db().batch_upsert_nodes(std::move(nodes)));
       }},
      {"edge batches",
       [&](int first) {
         std::vector<EdgeInput> edges;
         for (int i = first; i < first + kBatch; ++i) edges.push_back(edge_in(i));
         must(db().batch_upsert_edges(std::move(edges)));
       }},
      {"patches",
       [&](int first) {
         GraphPatch patch;
         for (int i = first; i < first + kBatch; ++i) {
           patch.upsert_nodes.push_back(node_in(i));
           patch.upsert_edges.push_back(edge_in(i));
         }
         must(db().graph_patch(std::move(patch)));
       }},
  };
  for (bool hard_cap : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (hard_cap ? ", hard cap" : ", threshold"));
      // The engine is closed before its directory is removed, so each case starts from an empty
      // database.
      engine_.reset();
      std::filesystem::remove_all(path_);
      DbOptions options = testing::quiet_options();
      (hard_cap ? options.memtable_hard_cap_bytes : options.memtable_flush_threshold) = kLimit;
      open(options);
      // Ten calls of 30 records carry at least 3 MB of values, so a 1 MB limit must be crossed at
      // least twice.
      for (int first = 0; first < kRecords; first += kBatch) c.write(first);
      // The bound works out to 1,000,000 + 2 × 30 × 2 × 10,000 = 2,200,000 bytes.
      EXPECT_GE(db().segments().size(), 2u);
      // The threshold flushes after a write reaches it, the hard cap before
      // the next write: one write's records past the limit at most.
      EXPECT_LT(db().memtable().estimated_bytes(), kLimit + 2 * kBatch * 2 * kValueBytes);
    }
  }
}

// The estimate is a function of the records held, so a replay of the log
// reaches the one the writes reached: large and small properties, replacing
// upserts that grow and shrink records, deletions, invalidations.
TEST_F(EngineWritesTest, ReplayReachesTheEstimateOfTheWrites) {
  constexpr int kNodes = 20;
  const std::string large(10'000, 'v');
  auto props_of = [&](int i, bool big) {
    const PropValue value = big ? PropValue::make_string(large + std::to_string(i)) : PropValue::make_int(i);
    return make_props({PropEntry{"v", value}});
  };
  std::vector<uint64_t> nodes;
  for (int i = 0; i < kNodes; ++i) {
    // Even-numbered nodes start with the large property.
    nodes.push_back(must(db().upsert_node(1, "n" + std::to_string(i), props_of(i, i % 2 == 0), 1.0f)));
  }
  std::vector<uint64_t> edges;
  for (int i = 0; i < kNodes; ++i) {
    // Edges form a ring. Those with i divisible by 3 (0, 3, …, 18, seven of them) get the large
    // property.
    edges.push_back(must(db().upsert_edge(nodes[i], nodes[(i + 1) % kNodes], 1, props_of(i, i % 3 == 0), 1.0f,
                                          std::nullopt, std::nullopt)));
  }
  // Replacing upserts: every node's property swaps size, by a batch.
  std::vector<NodeInput> swapped;
  for (int i = 0; i < kNodes; ++i) {
    // Odd-numbered nodes become large and even ones small.
    swapped.push_back(NodeInput{1, "n" + std::to_string(i), props_of(i, i % 2 == 1), 1.0f});
  }
  must(db().batch_upsert_nodes(std::move(swapped)));
  must(db().delete_edge(edges[0]));
  // Node 5 and its ring edges 4 and 5 go. Both edges are small, so one large node is lost.
  must(db().delete_node(nodes[5]));
  // Invalidation keeps the edge, and its large property still counts.
  ASSERT_TRUE(must(db().invalidate_edge(edges[9], 5'000'000'000'000)).has_value());
  GraphPatch patch;
  patch.upsert_edges.push_back(EdgeInput{nodes[1], nodes[7], 2, props_of(99, true), 1.0f, std::nullopt, std::nullopt});
  // Node 8 (now small) and its small edges 7 and 8 are removed. Edge 0's earlier delete and this
  // new large edge leave seven large edges.
  patch.delete_node_ids.push_back(nodes[8]);
  must(db().graph_patch(std::move(patch)));

  const uint64_t reached = db().memtable().estimated_bytes();
  // Nine nodes and seven edges still carry 10 kB.
  EXPECT_GE(reached, 16 * large.size());
  // The running estimate must match one recomputed over every held record.
  EXPECT_EQ(db().memtable().estimated_bytes_full_walk(), reached);
  // Nothing was flushed, so reopening rebuilds the memtable from the log and must reach the same
  // estimate.
  open(testing::quiet_options());
  EXPECT_EQ(db().memtable().estimated_bytes(), reached);
  EXPECT_EQ(db().memtable().estimated_bytes_full_walk(), reached);
}

TEST_F(EngineWritesTest, OversizedKeyFailsAndBurnsItsId) {
  const uint64_t first = must(db().upsert_node(1, "a", {}, 1.0f));
  const size_t before = logged().size();
  // A 65,536-byte key fails to serialize. Nothing is logged and the memtable keeps its one node,
  // but the id taken for the write is not reused, so the next node gets first + 2.
  auto failed = db().upsert_node(1, std::string(65536, 'k'), {}, 1.0f);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(logged().size(), before);
  EXPECT_EQ(db().memtable().nodes().size(), 1u);
  EXPECT_EQ(must(db().upsert_node(1, "b", {}, 1.0f)), first + 2);
  // The longest allowed key is accepted.
  EXPECT_EQ(must(db().upsert_node(1, std::string(65535, 'k'), {}, 1.0f)), first + 3);
}

}  // namespace
}  // namespace quillmere
