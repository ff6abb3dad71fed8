// The prune operation: which nodes it selects (by a walk of every node or by
// type), the edges that go with them, the one logged batch, validation and
// read errors that leave the database untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <variant>
#include <vector>

#include "engine_test_util.h"
#include "file_util.h"
#include "segment_format.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::make_edge;
using testing::make_node;
using testing::must;
using testing::put;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int64_t kNow = 1'000'000'000;

class EnginePruneOpTest : public EngineFixture {
 public:
  // Node id -> whether get_node finds it; edge id -> whether get_edge does.
  std::set<uint64_t> present_nodes(uint64_t up_to) {
    std::set<uint64_t> out;
    for (uint64_t id = 1; id <= up_to; ++id) {
      if (must(db().get_node(id))) out.insert(id);
    }
    return out;
  }
  std::set<uint64_t> present_edges(uint64_t up_to) {
    std::set<uint64_t> out;
    for (uint64_t id = 1; id <= up_to; ++id) {
      if (must(db().get_edge(id))) out.insert(id);
    }
    return out;
  }
  // A fresh, empty database at the same path.
  void reset_database() {
    engine_.reset();
    must(remove_tree(path_));
    open(testing::quiet_options());
  }
  Result<PruneResult> prune(std::optional<int64_t> age, std::optional<float> weight,
                            std::optional<uint32_t> type = std::nullopt) {
    return db().prune(age, weight, type);
  }
};

// The graph every selection case starts from, in a segment and the memtable:
//   1 type 1 w 0.5 t 100 (segment)      2 type 1 w 2.0 t 100 (segment)
//   3 type 2 w 0.5 t now-1000           4 type 2 w NaN t 100
//   5 type 1: w 0.1 in the segment, w 3.0 at now in the memtable
//   6 type 1: w 3.0 in the segment, w 0.1 at now in the memtable
//   7 type 2 w -2 at now                8 type 1 w 0.5, deleted after the flush
// Edges: e1 1->2, e2 1->3, e3 3->3 (self-loop), e4 4->1 expired at 50,
// e5 2->6, e6 7->5, e7 8->2 (in the segment; gone with 8's delete).
constexpr uint64_t kNodes = 8;
constexpr uint64_t kEdges = 7;

void build_graph(EngineFixture& f) {
  f.apply(put(make_node(1, 1, "n1", 0.5f, 100)));
  f.apply(put(make_node(2, 1, "n2", 2.0f, 100)));
  f.apply(put(make_node(5, 1, "n5", 0.1f, 100)));
  f.apply(put(make_node(6, 1, "n6", 3.0f, 100)));
  f.apply(put(make_node(8, 1, "n8", 0.5f, 100)));
  f.apply(put(make_edge(1, 1, 2)));
  f.apply(put(make_edge(5, 2, 6)));
  f.apply(put(make_edge(7, 8, 2)));
  f.flush();
  f.apply(put(make_node(3, 2, "n3", 0.5f, kNow - 1000)));
  f.apply(put(make_node(4, 2, "n4", kNaN, 100)));
  f.apply(put(make_node(5, 1, "n5", 3.0f, kNow)));
  f.apply(put(make_node(6, 1, "n6", 0.1f, kNow)));
  f.apply(put(make_node(7, 2, "n7", -2.0f, kNow)));
  f.apply(put(make_edge(2, 1, 3)));
  f.apply(put(make_edge(3, 3, 3)));
  f.apply(put(make_edge(4, 4, 1, 1, 1.0f, 0, 50)));
  f.apply(put(make_edge(6, 7, 5)));
  must(f.db().delete_node(8));
}

struct SelectionCase {
  const char* name;
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<uint32_t> type_id;
  std::set<uint64_t> pruned_nodes;
  std::set<uint64_t> pruned_edges;
};

const SelectionCase kSelectionCases[] = {
    // NaN weights match, the newest version decides, an expired edge stays,
    // a self-loop and an edge between two pruned nodes go once.
    {"light", std::nullopt, 1.0f, std::nullopt, {1, 3, 4, 6, 7}, {1, 2, 3, 5, 6}},
    {"light of type 1", std::nullopt, 1.0f, 1, {1, 6}, {1, 2, 5}},
    {"light of type 2", std::nullopt, 1.0f, 2, {3, 4, 7}, {2, 3, 6}},
    {"light of an unknown type", std::nullopt, 1.0f, 9, {}, {}},
    // A negative limit is allowed; NaN still matches it.
    {"negative limit", std::nullopt, -1.0f, std::nullopt, {4, 7}, {6}},
    {"weight equal to the limit", std::nullopt, 2.0f, std::nullopt, {1, 2, 3, 4, 6, 7}, {1, 2, 3, 5, 6}},
    // Updated exactly at the cutoff does not match; one millisecond older does.
    {"age at the cutoff", 1000, std::nullopt, std::nullopt, {1, 2, 4}, {1, 2, 5}},
    {"age past the cutoff", 999, std::nullopt, std::nullopt, {1, 2, 3, 4}, {1, 2, 3, 5}},
    {"age and weight", 500, 1.0f, std::nullopt, {1, 3, 4}, {1, 2, 3}},
    {"age and weight of type 2", 500, 1.0f, 2, {3, 4}, {2, 3}},
    {"nothing old enough", 10 * kNow, std::nullopt, std::nullopt, {}, {}},
};

TEST_F(EnginePruneOpTest, SelectsByNewestVersionAndDeletesEdgesValidNow) {
  for (const SelectionCase& c : kSelectionCases) {
    SCOPED_TRACE(c.name);
    reset_database();
    build_graph(*this);
    const std::set<uint64_t> nodes_before = present_nodes(kNodes);
    const std::set<uint64_t> edges_before = present_edges(kEdges);
    std::vector<std::optional<EdgeRecord>> edge_records;
    for (uint64_t id = 0; id <= kEdges; ++id) edge_records.push_back(must(db().get_edge(id)));
    const size_t logged_before = logged().size();

    const PruneResult result = must(prune(c.max_age_ms, c.max_weight, c.type_id));
    EXPECT_EQ(result.nodes_pruned, c.pruned_nodes.size());
    EXPECT_EQ(result.edges_pruned, c.pruned_edges.size());

    std::set<uint64_t> want_nodes = nodes_before;
    for (uint64_t id : c.pruned_nodes) want_nodes.erase(id);
    std::set<uint64_t> want_edges = edges_before;
    for (uint64_t id : c.pruned_edges) want_edges.erase(id);
    EXPECT_EQ(present_nodes(kNodes), want_nodes);
    EXPECT_EQ(present_edges(kEdges), want_edges);

    // One batch of deletions at now, each edge before its endpoints.
    const std::vector<WalOp> ops = logged();
    ASSERT_EQ(ops.size() - logged_before, c.pruned_nodes.size() + c.pruned_edges.size());
    std::set<uint64_t> deleted_edges;
    std::set<uint64_t> deleted_nodes;
    for (size_t i = logged_before; i < ops.size(); ++i) {
      if (const auto* edge = std::get_if<DeleteEdgeOp>(&ops[i])) {
        EXPECT_EQ(edge->timestamp, kNow);
        EXPECT_TRUE(deleted_edges.insert(edge->id).second) << "edge " << edge->id << " deleted twice";
        ASSERT_LE(edge->id, kEdges);
        const EdgeRecord& record = *edge_records[edge->id];
        EXPECT_FALSE(deleted_nodes.contains(record.from_id) || deleted_nodes.contains(record.to_id))
            << "edge " << edge->id << " deleted after its endpoint";
        continue;
      }
      const auto& node = std::get<DeleteNodeOp>(ops[i]);
      EXPECT_EQ(node.timestamp, kNow);
      deleted_nodes.insert(node.id);
    }
    EXPECT_EQ(deleted_nodes, c.pruned_nodes);
    EXPECT_EQ(deleted_edges, c.pruned_edges);

    // The deletions are ordinary logged writes: they survive a reopen.
    open(testing::quiet_options());
    EXPECT_EQ(present_nodes(kNodes), want_nodes);
    EXPECT_EQ(present_edges(kEdges), want_edges);
  }
}

TEST_F(EnginePruneOpTest, WithoutAnAgeOrWeightLimitNothingHappens) {
  build_graph(*this);
  const size_t logged_before = logged().size();
  EXPECT_EQ(must(prune(std::nullopt, std::nullopt, 1)), PruneResult{});
  EXPECT_EQ(must(prune(std::nullopt, std::nullopt, std::nullopt)), PruneResult{});
  EXPECT_EQ(logged().size(), logged_before);
  EXPECT_EQ(present_nodes(kNodes), (std::set<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(EnginePruneOpTest, InvalidLimitsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::optional<int64_t> max_age_ms;
    std::optional<float> max_weight;
    std::optional<uint32_t> type_id;
    const char* message;
  } cases[] = {
      {0, 1.0f, std::nullopt, "max_age_ms must be positive"},
      {-1, std::nullopt, std::nullopt, "max_age_ms must be positive"},
      {0, kNaN, std::nullopt, "max_age_ms must be positive"},
      {std::nullopt, kNaN, std::nullopt, "max_weight must not be NaN"},
      {1, kNaN, 1, "max_weight must not be NaN"},
  };
  // A memtable over its hard cap: any step past validation would flush it.
  DbOptions options = testing::quiet_options();
  options.memtable_hard_cap_bytes = 1;
  open(options);
  apply(put(make_node(1, 1, "n1", 0.5f, 100)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Result<PruneResult> result = prune(c.max_age_ms, c.max_weight, c.type_id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_TRUE(db().segments().empty());
  EXPECT_EQ(logged().size(), 1u);
  EXPECT_TRUE(must(db().get_node(1)).has_value());
}

TEST_F(EnginePruneOpTest, UnreadableSegmentRecordEndsTheWalkBeforeAnythingIsLogged) {
  apply(put(make_node(1, 1, "n1", 0.5f, 100)));
  apply(put(make_node(2, 1, "n2", 0.5f, 100)));
  flush();
  apply(put(make_node(3, 1, "n3", 0.5f, 100)));
  engine_.reset();
  // Point the id table's second entry (node 2) far past the end of nodes.dat.
  {
    std::fstream nodes(join_path(segment_dir(path_, 1), NODES_FILE), std::ios::in | std::ios::out | std::ios::binary);
    nodes.seekp(COUNT_HEADER_SIZE + ID_TABLE_ENTRY_SIZE + 8);
    const char far[8] = {0, 0, 0, 0, 0, 1, 0, 0};
    nodes.write(far, sizeof far);
  }
  open(testing::quiet_options());
  const Result<PruneResult> result = prune(std::nullopt, 1.0f);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::CorruptRecord);
  EXPECT_TRUE(logged().size() == 1 && must(db().get_node(3)).has_value());
  EXPECT_TRUE(must(db().get_node(1)).has_value());
}

TEST_F(EnginePruneOpTest, DeletesAcrossSegmentsAndTheMemtableInOneBatch) {
  // Three layers of one node: the walk meets it once, by its newest version.
  apply(put(make_node(1, 1, "n1", 0.5f, 100)));
  apply(put(make_node(2, 1, "n2", 5.0f, 100)));
  flush();
  apply(put(make_node(1, 1, "n1", 5.0f, 200)));
  apply(put(make_node(3, 1, "n3", 0.5f, 100)));
  apply(put(make_edge(1, 2, 3)));
  flush();
  apply(put(make_node(1, 1, "n1", 0.25f, 300)));
  const PruneResult result = must(prune(std::nullopt, 1.0f));
  EXPECT_EQ(result, (PruneResult{2, 1}));
  EXPECT_EQ(present_nodes(3), std::set<uint64_t>{2});
  EXPECT_TRUE(present_edges(1).empty());
  EXPECT_EQ(logged().size(), 1u + 3u);
}

// Random histories of node versions, deletions and flushes: prune by type
// and by the walk both delete exactly the live nodes whose newest version
// matches.
TEST_F(EnginePruneOpTest, BothSelectionsMatchAModelOfNewestVersions) {
  const float weights[] = {0.25f, 1.0f, 4.0f, kNaN};
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    reset_database();
    std::mt19937 rng(seed);
    struct Version {
      uint32_t type_id;
      float weight;
    };
    std::map<uint64_t, Version> live;
    std::set<uint64_t> deleted;  // ids are never handed out again
    for (int step = 0; step < 120; ++step) {
      const uint64_t id = 1 + rng() % 40;
      const unsigned action = rng() % 10;
      if (deleted.contains(id)) continue;
      if (action == 0) {
        must(db().delete_node(id));
        live.erase(id);
        deleted.insert(id);
      } else if (action == 1) {
        must(db().flush());
      } else {
        const Version v{1 + static_cast<uint32_t>(rng() % 3), weights[rng() % 4]};
        apply(put(make_node(id, v.type_id, "n" + std::to_string(id), v.weight, 100)));
        live[id] = v;
      }
    }
    const std::optional<uint32_t> type =
        seed % 2 ? std::optional<uint32_t>(1 + seed % 3) : std::optional<uint32_t>();
    const float limit = 1.0f;
    std::set<uint64_t> want;
    for (const auto& [id, v] : live) {
      if ((!type || v.type_id == *type) && !(v.weight > limit)) want.insert(id);
    }
    const PruneResult result = must(prune(std::nullopt, limit, type));
    EXPECT_EQ(result.nodes_pruned, want.size());
    std::set<uint64_t> gone;
    for (const auto& [id, v] : live) {
      if (!must(db().get_node(id))) gone.insert(id);
    }
    EXPECT_EQ(gone, want);
  }
}

}  // namespace
}  // namespace quillmere
