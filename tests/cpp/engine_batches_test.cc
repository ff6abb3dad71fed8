// Batch upserts and graph patches: identity within a batch and against the
// database as it stood before the call, the order of a patch's operations,
// failures that apply nothing, and empty batches.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "engine_test_util.h"
#include "file_util.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::must;
using testing::props1;

// Builds a node entry with empty properties and weight 1 unless the caller gives them.
NodeInput node_in(uint32_t type_id, std::string key, Props props = {}, float weight = 1.0f) {
  return NodeInput{type_id, std::move(key), std::move(props), weight};
}

// Builds an edge entry of type 1 with empty properties and weight 1, leaving its two optional
// fields unset.
EdgeInput edge_in(uint64_t from, uint64_t to, uint32_t type_id = 1, Props props = {}, float weight = 1.0f) {
  return EdgeInput{from, to, type_id, std::move(props), weight, std::nullopt, std::nullopt};
}

class EngineBatchesTest : public EngineFixture {
 public:
  // Size of the fixture database's log file, used to show whether a call appended anything.
  uint64_t wal_size() {
    struct stat st {};
    EXPECT_EQ(::stat(join_path(db().path(), "data.wal").c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  }
  // Opens a new, empty database in a directory of its own.
  void open_fresh(const DbOptions& options) {
    // The current engine is dropped before the next database is opened.
    engine_.reset();
    // Each call numbers a new directory (fresh1, fresh2, ...), so every case in a loop starts from
    // an empty database.
    auto opened = Engine::open(tmp_.file("fresh" + std::to_string(++fresh_count_)), options);
    ASSERT_TRUE(opened) << opened.error().fmt();
    engine_ = std::move(*opened);
  }
  int fresh_count_ = 0;
  // Reopens through the fixture's open with edge_uniqueness turned on.
  void reopen_with_edge_uniqueness() {
    DbOptions options = testing::quiet_options();
    options.edge_uniqueness = true;
    open(options);
  }
};

TEST_F(EngineBatchesTest, RepeatedNodeKeysShareOneIdAndTheLastEntryWins) {
  testing::g_clock_ms = 1000;
  const uint64_t stored = must(db().upsert_node(1, "a", props1("x", 1), 0.5f));
  flush();  // identity must come through the segment
  testing::g_clock_ms = 2000;
  const std::vector<uint64_t> ids = must(db().batch_upsert_nodes(
      {node_in(1, "a", props1("y", 2), 0.25f), node_in(1, "b", props1("b", 1)), node_in(1, "a", props1("z", 3), 0.75f),
       node_in(2, "a"), node_in(1, "b", props1("b", 2), 2.0f)}));
  const uint64_t b = stored + 1;
  // Identity is per type and key: "a" matches the stored node, the first "b" takes the next id,
  // and (2, "a") is a different node and takes b + 1.
  EXPECT_EQ(ids, (std::vector<uint64_t>{stored, b, stored, b + 1, b}));

  auto a = must(db().get_node(stored));
  ASSERT_TRUE(a);
  // The batch's last "a" entry supplies weight, properties and update time, while the creation
  // time stays the stored node's.
  EXPECT_EQ(a->created_at, 1000);
  EXPECT_EQ(a->updated_at, 2000);
  EXPECT_EQ(a->weight, 0.75f);
  EXPECT_TRUE(props_eq(a->props, props1("z", 3)));
  auto new_b = must(db().get_node(b));
  ASSERT_TRUE(new_b);
  EXPECT_EQ(new_b->created_at, 2000);
  EXPECT_EQ(new_b->weight, 2.0f);
  EXPECT_TRUE(props_eq(new_b->props, props1("b", 2)));
  EXPECT_EQ(logged().size(), 5u) << "every entry is logged, repeats included";
}

TEST_F(EngineBatchesTest, EdgeIdentityWithAndWithoutUniqueness) {
  struct Case {
    bool uniqueness;
    // Ids relative to the stored edge's id (which is 1).
    std::vector<uint64_t> expected;
  };
  // Without uniqueness every entry takes a new id, 2 to 5; with it, the two (5, 6, type 1) entries
  // share 2, (1, 2, type 1) matches the stored edge 1, and type 2 makes (5, 6) a new edge, 3.
  const std::vector<Case> cases = {
      {false, {2, 3, 4, 5}},
      {true, {2, 2, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uniqueness);
    DbOptions options = testing::quiet_options();
    options.edge_uniqueness = c.uniqueness;
    open_fresh(options);
    testing::g_clock_ms = 1000;
    ASSERT_EQ(must(db().upsert_edge(1, 2, 1, props1("v", 0), 1.0f, std::nullopt, std::nullopt)), 1u);
    flush();
    testing::g_clock_ms = 2000;
    const std::vector<uint64_t> ids = must(db().batch_upsert_edges(
        {edge_in(5, 6), edge_in(5, 6, 1, props1("v", 2)), edge_in(1, 2, 1, props1("v", 3)), edge_in(5, 6, 2)}));
    EXPECT_EQ(ids, c.expected);
    if (c.uniqueness) {
      auto kept = must(db().get_edge(1));
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->created_at, 1000);
      EXPECT_EQ(kept->valid_from, 1000) << "valid_from defaults to the stored creation";
      // Id 2 carries the properties of the last entry that mapped to it.
      EXPECT_TRUE(props_eq(must(db().get_edge(2))->props, props1("v", 2)));
    }
  }
}

// An oversized key anywhere in a batch fails it whole; the ids taken for its
// entries stay taken.
TEST_F(EngineBatchesTest, OversizedKeyAnywhereAppliesNothingAndConsumesTheIds) {
  // The oversized key is placed at each of the three positions in turn.
  for (size_t bad = 0; bad < 3; ++bad) {
    SCOPED_TRACE(bad);
    open_fresh(testing::quiet_options());
    const uint64_t first = must(db().upsert_node(1, "first", {}, 1.0f));
    const uint64_t wal_before = wal_size();
    std::vector<NodeInput> batch = {node_in(1, "k0"), node_in(1, "k1"), node_in(1, "k2")};
    batch[bad].key = std::string(MAX_KEY_LEN + 1, 'k');
    auto failed = db().batch_upsert_nodes(std::move(batch));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Serialization);
    // A failed batch appends nothing to the log and leaves only "first" in the memtable.
    EXPECT_EQ(wal_size(), wal_before);
    EXPECT_EQ(db().memtable().nodes().size(), 1u);
    for (const char* key : {"k0", "k1", "k2"}) EXPECT_FALSE(must(db().get_node_by_key(1, key))) << key;
    // The three failed entries used first + 1 to first + 3, so the next node gets first + 4.
    EXPECT_EQ(must(db().upsert_node(1, "next", {}, 1.0f)), first + 4);
  }
}

TEST_F(EngineBatchesTest, EmptyBatchesLogNothingAndStillRunTheLogChecks) {
  EXPECT_TRUE(must(db().batch_upsert_nodes({})).empty());
  EXPECT_TRUE(must(db().batch_upsert_edges({})).empty());
  PatchResult none = must(db().graph_patch({}));
  EXPECT_TRUE(none.node_ids.empty() && none.edge_ids.empty());
  // All three empty calls leave the log at its header alone.
  EXPECT_EQ(wal_size(), WAL_HEADER_LEN);

  // Under a standing group-commit sync error, empty batches fail like any write.
  static std::atomic<int> failures_left;
  failures_left = 0;
  DbOptions options = testing::quiet_options();
  options.wal_sync_mode = WalSyncMode::group({1, 4u << 20, 16u << 20});
  options.wal_file_ops.sync = [](int fd) -> Status {
    // fetch_sub returns the old value, so the first five syncs after the count is set fail with
    // EIO and later ones really sync.
    if (failures_left.fetch_sub(1) > 0) return fail(EngineError::io(EIO));
    return fsync_fd(fd);
  };
  open(options);
  // Set only after open, so the database opens with syncs that succeed.
  failures_left = 5;
  must(db().upsert_node(1, "pending", {}, 1.0f));
  // Waits up to about ten seconds, in 1 ms steps, for the background group sync to fail and leave
  // a standing error.
  for (int i = 0; i < 10'000 && !db().wal_standing_error(); ++i) usleep(1000);
  ASSERT_TRUE(db().wal_standing_error());
  // Each empty call must report the standing error even though it has nothing to log.
  for (const Status& status :
       {to_status(db().batch_upsert_nodes({})), to_status(db().batch_upsert_edges({})), to_status(db().graph_patch({}))}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::WalSyncFailed);
  }
}

// One operation is logged as before, without a batch marker: a node delete
// that cascades over no edge, and a batch of one node.
TEST_F(EngineBatchesTest, OneOperationIsLoggedWithoutAMarker) {
  const uint64_t before = wal_size();
  must(db().delete_node(42));
  // The log grows by one record of the size a single node delete takes, with no marker record in
  // front of it.
  EXPECT_EQ(wal_size(), before + WAL_RECORD_HEADER_LEN + 17);
  std::string single;
  const uint64_t id = must(db().batch_upsert_nodes({node_in(1, "solo", props1("v", 1))}))[0];
  // Encodes the same upsert on its own to learn its framed length; the log growing by exactly that
  // length shows there is no marker.
  ASSERT_TRUE(append_wal_record(UpsertNodeOp{*must(db().get_node(id))}, single));
  EXPECT_EQ(wal_size(), before + WAL_RECORD_HEADER_LEN + 17 + single.size());
  EXPECT_EQ(logged().size(), 2u);
}

TEST_F(EngineBatchesTest, PatchLogsItsPartsInOrderAndAnswersForUpsertsOnly) {
  testing::g_clock_ms = 1000;
  const uint64_t hub = must(db().upsert_node(1, "hub", {}, 1.0f));
  const uint64_t spoke = must(db().upsert_edge(hub, 100, 1, {}, 1.0f, std::nullopt, std::nullopt));
  const uint64_t other = must(db().upsert_edge(200, 201, 1, {}, 1.0f, std::nullopt, std::nullopt));
  flush();
  testing::g_clock_ms = 2000;
  GraphPatch patch;
  patch.upsert_nodes = {node_in(1, "n1"), node_in(1, "hub", props1("v", 1))};
  patch.upsert_edges = {edge_in(hub, 300)};
  patch.invalidate_edges = {{other, 1500}, {999, 1}};  // 999 was never written
  patch.delete_edge_ids = {spoke, 77};
  patch.delete_node_ids = {hub};
  PatchResult result = must(db().graph_patch(std::move(patch)));
  // "n1" takes a new id, while "hub" matches the stored node by key.
  EXPECT_EQ(result.node_ids, (std::vector<uint64_t>{hub + 1, hub}));
  // Only the patch's edge upserts answer with ids; invalidations and deletes add nothing to the
  // result.
  EXPECT_EQ(result.edge_ids, (std::vector<uint64_t>{other + 1}));

  const std::vector<WalOp> ops = logged();
  // Logged order: two node upserts, one edge upsert, one invalidation, two edge deletes, then the
  // node delete's cascade edge delete and the node delete itself.
  ASSERT_EQ(ops.size(), 8u);
  EXPECT_EQ(std::get<UpsertNodeOp>(ops[0]).node.key, "n1");
  EXPECT_EQ(std::get<UpsertNodeOp>(ops[1]).node.id, hub);
  EXPECT_EQ(std::get<UpsertEdgeOp>(ops[2]).edge.to_id, 300u);
  EXPECT_EQ(std::get<UpsertEdgeOp>(ops[3]).edge.id, other) << "one invalidation: the unknown id logs nothing";
  EXPECT_EQ(std::get<UpsertEdgeOp>(ops[3]).edge.valid_to, 1500);
  EXPECT_EQ(std::get<DeleteEdgeOp>(ops[4]).id, spoke);
  EXPECT_EQ(std::get<DeleteEdgeOp>(ops[5]).id, 77u);
  // The cascade sees the stored edge only (deleted twice, harmlessly), not
  // the edge the patch itself adds.
  EXPECT_EQ(std::get<DeleteEdgeOp>(ops[6]).id, spoke);
  EXPECT_EQ(std::get<DeleteNodeOp>(ops[7]).id, hub);
  // Every logged operation carries the patch's single clock reading, 2000: the update time for
  // upserts and the timestamp for deletes.
  for (const WalOp& op : ops) {
    std::visit(
        [](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, UpsertNodeOp>) EXPECT_EQ(o.node.updated_at, 2000);
          else if constexpr (std::is_same_v<T, UpsertEdgeOp>) EXPECT_EQ(o.edge.updated_at, 2000);
          else EXPECT_EQ(o.timestamp, 2000);
        },
        op);
  }

  EXPECT_FALSE(must(db().get_node(hub))) << "upserted and deleted by one patch: deleted";
  EXPECT_TRUE(must(db().get_node(hub + 1)));
  auto added = must(db().get_edge(other + 1));
  ASSERT_TRUE(added) << "an edge the patch adds stays, naming the deleted node";
  EXPECT_EQ(added->from_id, hub);
}

// The uniqueness setting makes the rewrite of (1, 2, type 1) land on the stored edge's id, and (3,
// 4) takes the next id.
TEST_F(EngineBatchesTest, PatchInvalidationsSeeTheStoredEdgeOnly) {
  reopen_with_edge_uniqueness();
  testing::g_clock_ms = 1000;
  // valid_from is set explicitly to 10, so the test can see whether the invalidation brings back
  // the stored version's value.
  const uint64_t stored = must(db().upsert_edge(1, 2, 1, props1("v", 1), 0.5f, 10, std::nullopt));
  testing::g_clock_ms = 2000;
  GraphPatch patch;
  EdgeInput rewrite = edge_in(1, 2, 1, props1("v", 2), 0.25f);
  patch.upsert_edges = {rewrite, edge_in(3, 4)};
  const uint64_t fresh = stored + 1;
  patch.invalidate_edges = {{stored, 5000}, {fresh, 6000}};  // `fresh` exists only in this patch
  PatchResult result = must(db().graph_patch(std::move(patch)));
  EXPECT_EQ(result.edge_ids, (std::vector<uint64_t>{stored, fresh}));

  // The invalidation is built from the stored version and logged after the
  // upsert, so the stored properties, weight and valid_from come back.
  auto edge = must(db().get_edge(stored));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->valid_to, 5000);
  EXPECT_EQ(edge->valid_from, 10);
  EXPECT_EQ(edge->weight, 0.5f);
  EXPECT_TRUE(props_eq(edge->props, props1("v", 1)));
  // `fresh` did not exist before the patch, so its invalidation is dropped and the edge stays
  // valid forever.
  EXPECT_EQ(must(db().get_edge(fresh))->valid_to, VALID_FOREVER);
}

// The cascade for `two` sees only stored edges, so the edge added in the same patch survives the
// delete of its endpoint.
TEST_F(EngineBatchesTest, PatchAddingAnEdgeToANodeItDeletesKeepsTheEdge) {
  const uint64_t one = must(db().upsert_node(1, "one", {}, 1.0f));
  const uint64_t two = must(db().upsert_node(1, "two", {}, 1.0f));
  GraphPatch patch;
  patch.upsert_edges = {edge_in(one, two)};
  patch.delete_node_ids = {two};
  PatchResult result = must(db().graph_patch(std::move(patch)));
  ASSERT_EQ(result.edge_ids.size(), 1u);
  EXPECT_TRUE(must(db().get_edge(result.edge_ids[0])));
  EXPECT_FALSE(must(db().get_node(two)));
  EXPECT_TRUE(must(db().get_node(one)));
}

// With a threshold of 1, the two-node batch is applied in full, then flushed to one segment, and
// the log is back to its header.
TEST_F(EngineBatchesTest, ABatchAtTheThresholdIsFlushedAfterItIsApplied) {
  DbOptions options = testing::quiet_options();
  options.memtable_flush_threshold = 1;
  open(options);
  const std::vector<uint64_t> ids = must(db().batch_upsert_nodes({node_in(1, "a"), node_in(1, "b")}));
  EXPECT_EQ(db().memtable().nodes().size(), 0u);
  EXPECT_EQ(db().segments().size(), 1u);
  for (uint64_t id : ids) EXPECT_TRUE(must(db().get_node(id)));
  EXPECT_EQ(wal_size(), WAL_HEADER_LEN);
}

// A bulk load's batches are large enough for the memtable's bulk path; what
// they wrote must read the same from the memtable, after a reopen replays
// the log, and from a segment.
TEST_F(EngineBatchesTest, LargeBatchesReadTheSameFromMemtableLogAndSegment) {
  // 100 entries over the memtable's threshold, so both batches take the bulk path.
  const uint64_t count = Memtable::PARALLEL_APPLY_MIN_OPS + 100;
  std::vector<NodeInput> nodes;
  for (uint64_t i = 0; i < count; ++i) {
    // Even i gives type 1 and odd i gives type 2; property r cycles 0 to 9.
    nodes.push_back(node_in(1 + i % 2, "n" + std::to_string(i), props1("r", static_cast<int64_t>(i % 10))));
  }
  const std::vector<uint64_t> node_ids = must(db().batch_upsert_nodes(std::move(nodes)));
  std::vector<EdgeInput> edges;
  // Edges of type 3 run from one of the first 50 nodes to node (i * 7) % count, one edge per i.
  for (uint64_t i = 0; i < count; ++i) edges.push_back(edge_in(node_ids[i % 50], node_ids[(i * 7) % count], 3));
  must(db().batch_upsert_edges(std::move(edges)));

  // Gathers one list of answers: ids for every 211th key, neighbor counts for the first 60 nodes,
  // then counts from find_nodes, nodes_by_type(2) and edges_by_type(3).
  auto answers = [&] {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < count; i += 211) {
      out.push_back(must(db().get_node_by_key(1 + i % 2, "n" + std::to_string(i)))->id);
    }
    NeighborQuery both;
    both.direction = Direction::Both;
    for (uint64_t i = 0; i < 60; ++i) out.push_back(must(db().neighbors(node_ids[i], both)).size());
    out.push_back(must(db().find_nodes(1, "r", PropValue::make_int(4))).size());
    out.push_back(must(db().nodes_by_type(2)).size());
    out.push_back(must(db().edges_by_type(3)).size());
    return out;
  };
  const std::vector<uint64_t> in_memtable = answers();
  uint64_t ranked_four = 0;
  // Counts type-1 nodes (even i) whose r is 4, that is i ending in 4, to check find_nodes.
  for (uint64_t i = 0; i < count; ++i) ranked_four += i % 2 == 0 && i % 10 == 4;
  // The third entry from the end holds the find_nodes count; the last holds the edge count, one
  // per i.
  EXPECT_EQ(in_memtable[in_memtable.size() - 3], ranked_four);
  EXPECT_EQ(in_memtable.back(), count);
  // Reopening without a flush makes the answers come from replaying the log; the flush below moves
  // them into a segment.
  open(testing::quiet_options());
  EXPECT_EQ(answers(), in_memtable);
  flush();
  EXPECT_EQ(answers(), in_memtable);
}

}  // namespace
}  // namespace quillmere
