// Foreground compaction: the merge rules, the merged segment's bytes against a
// flush of the same live records, the progress reports, cancellation and the
// failure matrix.

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include "compaction_merge.h"
#include "engine_test_util.h"
#include "failpoint.h"
#include "segment_format.h"
#include "segment_test_util.h"
#include "segment_writer.h"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> segment_names(const std::string& db) {
  std::set<std::string> names;
  if (!fs::exists(db + "/segments")) return names;
  for (const auto& entry : fs::directory_iterator(db + "/segments")) names.insert(entry.path().filename().string());
  return names;
}

// The winners of every run, in order.
template <class Row>
std::vector<Row> concatenated(const std::vector<PageVector<Row>>& runs) {
  std::vector<Row> rows;
  for (const auto& run : runs) rows.insert(rows.end(), run.begin(), run.end());
  return rows;
}
std::vector<MergedNode> all_nodes(const MergeResult& merge) { return concatenated(merge.node_runs); }
std::vector<MergedEdge> all_edges(const MergeResult& merge) { return concatenated(merge.edge_runs); }

class Compaction : public EngineFixture {
 public:
  // Every read the merge can change, for the given ids.
  std::string snapshot(uint64_t max_node, uint64_t max_edge) {
    std::string out;
    for (uint64_t id = 1; id <= max_node; ++id) {
      auto node = must(db().get_node_unfiltered(id));
      if (!node) continue;
      out += "n" + std::to_string(id) + ":" + node->key + "/" + std::to_string(node->weight) + "/" +
             std::to_string(node->props.size()) + ";";
      NeighborQuery query;
      query.direction = Direction::Both;
      query.at_epoch = 0;
      for (const NeighborEntry& e : must(db().neighbors_unfiltered(id, query))) {
        out += "  " + std::to_string(e.edge_id) + "->" + std::to_string(e.node_id) + ";";
      }
    }
    for (uint64_t id = 1; id <= max_edge; ++id) {
      auto edge = must(db().get_edge(id));
      if (edge) out += "e" + std::to_string(id) + ":" + std::to_string(edge->from_id) + ">" +
                       std::to_string(edge->to_id) + ";";
    }
    return out;
  }
};

// ---- Merge rules ----------------------------------------------------------------------

TEST_F(Compaction, NewerInputWinsEvenWithAnOlderUpdateTime) {
  apply(put(make_node(1, 1, "a", 1.0f, /*updated_at=*/500, props1("v", 1))));
  flush();
  apply(put(make_node(1, 1, "a", 1.0f, /*updated_at=*/100, props1("v", 2))));
  flush();
  auto merge = must(compaction_merge(db().segments(), {}, {}, {}));
  const std::vector<MergedNode> nodes = all_nodes(merge);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].source_index, 0u);  // the newest input
  EXPECT_EQ(nodes[0].meta.updated_at, 100);
}

TEST_F(Compaction, DeletionsAndPoliciesDropNodesAndTheirEdges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  apply_all({put(make_node(1, 1, "keep")), put(make_node(2, 1, "gone")), put(make_node(3, 1, "light", 0.1f)),
             put(make_node(4, 1, "nan", nan)), put(make_node(5, 2, "old", 9.0f, /*updated_at=*/10)),
             put(make_edge(1, 1, 2)),    // meets a deleted node: dropped, not counted
             put(make_edge(2, 1, 3)),    // meets a pruned node: counted
             put(make_edge(3, 3, 4)),    // both ends pruned: counted once
             put(make_edge(4, 1, 99)),   // far end has no record anywhere: kept
             put(make_edge(5, 1, 5)),    // kept: node 5 is exactly at the age cutoff
             put(make_edge(6, 1, 1))});  // self-loop between survivors
  flush();
  apply_all({del_node(2), put(make_node(6, 1, "x"))});
  flush();
  // updated_at 10 equals now - max_age: not older than the cutoff.
  std::vector<PrunePolicy> policies = {PrunePolicy{std::nullopt, 0.5f, std::nullopt},
                                       PrunePolicy{g_clock_ms - 10, std::nullopt, 2u}};
  IdSet deleted_nodes = {2};
  auto merge = must(compaction_merge(db().segments(), policies, deleted_nodes, {}));
  std::vector<uint64_t> nodes, edges;
  for (const auto& n : all_nodes(merge)) nodes.push_back(n.meta.node_id);
  for (const auto& e : all_edges(merge)) edges.push_back(e.meta.edge_id);
  EXPECT_EQ(nodes, (std::vector<uint64_t>{1, 5, 6}));
  EXPECT_EQ(edges, (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(merge.pruned_nodes, (IdSet{3, 4}));
  EXPECT_EQ(merge.edges_auto_pruned, 2u);

  // One millisecond older than the cutoff is pruned.
  policies[1].max_age_ms = g_clock_ms - 11;
  merge = must(compaction_merge(db().segments(), policies, deleted_nodes, {}));
  EXPECT_TRUE(merge.pruned_nodes.contains(5));
  EXPECT_EQ(merge.edges_auto_pruned, 3u);
}

// The format lists meta entries by ascending id; entries out of order are
// merged all the same (by the set of ids seen, not the k-way walk).
TEST_F(Compaction, MetaEntriesOutOfOrderMergeTheSame) {
  apply_all({put(make_node(1, 1, "a", 1.0f, 100, props1("v", 1))), put(make_node(2, 1, "b")),
             put(make_edge(1, 1, 2)), put(make_edge(2, 2, 1))});
  flush();
  apply_all({put(make_node(1, 1, "a", 1.0f, 100, props1("v", 2))), put(make_edge(3, 1, 1))});
  flush();
  const auto expected = must(compaction_merge(db().segments(), {}, {}, {}));
  for (const char* name : {"node_meta.dat", "edge_meta.dat"}) {
    const std::string file = path_ + "/segments/seg_0001/" + name;
    std::string bytes = read_file(file);
    const size_t size = std::string_view(name) == "node_meta.dat" ? 52 : 72;
    std::string first = bytes.substr(8, size);
    bytes.replace(8, size, bytes.substr(8 + size, size));
    bytes.replace(8 + size, size, first);
    write_file(file, bytes);
  }
  open(quiet_options());
  const auto merged = must(compaction_merge(db().segments(), {}, {}, {}));
  const std::vector<MergedNode> nodes = all_nodes(merged), want_nodes = all_nodes(expected);
  const std::vector<MergedEdge> edges = all_edges(merged), want_edges = all_edges(expected);
  ASSERT_EQ(nodes.size(), want_nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].meta.node_id, want_nodes[i].meta.node_id);
    EXPECT_EQ(nodes[i].source_index, want_nodes[i].source_index);
  }
  ASSERT_EQ(edges.size(), 3u);
  for (size_t i = 0; i < edges.size(); ++i) {
    EXPECT_EQ(edges[i].meta.edge_id, want_edges[i].meta.edge_id);
    EXPECT_EQ(edges[i].source_index, want_edges[i].source_index);
  }
  EXPECT_EQ(nodes[0].source_index, 0u);  // node 1: the newer version
}

// Enough entries for the merge to run in several id ranges at once, over
// inputs that overlap unevenly: every id still comes once, in order, from the
// newest input that holds it.
TEST_F(Compaction, MergesInIdRangesTakeEachIdFromTheNewestInput) {
  struct Span {
    uint64_t first, last, step;
  };
  const Span spans[] = {{1, 70'000, 1}, {30'000, 62'000, 2}, {55'000, 112'000, 1}};  // oldest first
  std::map<uint64_t, uint64_t> newest;  // edge id -> source index (newest input first)
  for (size_t s = 0; s < std::size(spans); ++s) {
    std::vector<WalOp> ops;
    for (uint64_t id = spans[s].first; id <= spans[s].last; id += spans[s].step) {
      ops.push_back(put(make_edge(id, id, id + 1)));
      newest[id] = std::size(spans) - 1 - s;
    }
    apply_all(std::move(ops));
    flush();
  }
  const MergeResult merge = must(compaction_merge(db().segments(), {}, {}, {}));
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(merge.edge_runs.size(), 1u);
  }
  const std::vector<MergedEdge> edges = all_edges(merge);
  ASSERT_EQ(edges.size(), newest.size());
  size_t i = 0;
  for (const auto& [id, source] : newest) {
    ASSERT_EQ(edges[i].meta.edge_id, id) << "at " << i;
    ASSERT_EQ(edges[i].source_index, source) << "edge " << id;
    ++i;
  }
}

TEST_F(Compaction, MetaFilesShorterThanTheirCountFailWithTheReadMessage) {
  apply_all({put(make_node(1, 1, "a")), put(make_node(2, 1, "b"))});
  flush();
  apply(put(make_node(3, 1, "c")));
  flush();
  // The older segment's node_meta.dat loses half of its second entry.
  const std::string file = path_ + "/segments/seg_0001/node_meta.dat";
  std::string bytes = read_file(file);
  bytes.resize(8 + 52 + 4);
  write_file(file, bytes);
  open(quiet_options());
  auto merged = db().compact();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().fmt(), "corrupt record: u64 read at offset 60 exceeds data length 64");
  // Nothing was left behind and the reserved id went back.
  EXPECT_EQ(segment_names(path_), (std::set<std::string>{"seg_0001", "seg_0002"}));
  EXPECT_EQ(db().next_segment_id(), 3u);
  EXPECT_EQ(db().segments().size(), 2u);
}

TEST_F(Compaction, AMissingPropertyHashFileFailsOnlyWhenPairsAreNeeded) {
  apply(put(make_node(1, 1, "a", 1.0f, 100, props1("p", 1))));
  flush();
  apply(put(make_node(2, 1, "b")));
  flush();
  fs::remove(path_ + "/segments/seg_0002/node_prop_hashes.dat");  // no pairs needed there
  open(quiet_options());
  ASSERT_TRUE(must(db().compact()).has_value());
  apply(put(make_node(4, 1, "d")));
  flush();
  fs::remove(path_ + "/segments/seg_0003/node_prop_hashes.dat");  // node 1's pairs are gone
  open(quiet_options());
  auto merged = db().compact();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().fmt(), "corrupt record: node 1 prop hash pair at offset 0 exceeds source length 0");
}

// ---- Output bytes ------------------------------------------------------------------------

// A random history over three flushes, compacted, gives the same files as one
// flush of the live records it leaves (triples with equal keys aside).
// Node ids 1..60 times the parameter: dense ids, and ids spread too widely
// for the writer's counting by node.
class CompactionOutput : public Compaction, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(CompactionOutput, EqualsAFlushOfTheLiveRecords) {
  const uint64_t spread = GetParam();
  std::mt19937_64 rng(42);
  std::map<uint64_t, NodeRecord> nodes;
  std::map<uint64_t, EdgeRecord> edges;
  std::set<uint64_t> retired;  // deleted node ids are never written again
  uint64_t next_edge = 1;
  for (int round = 0; round < 3; ++round) {
    std::vector<WalOp> ops;
    for (int i = 0; i < 120; ++i) {
      const uint64_t r = rng() % 10;
      const uint64_t id = (1 + rng() % 60) * spread;
      const uint64_t from = (1 + rng() % 60) * spread;
      const uint64_t to = (1 + rng() % 60) * spread;
      if (retired.contains(id) || retired.contains(from) || retired.contains(to)) continue;
      if (r < 4) {
        Props props = rng() % 3 ? props1("p" + std::to_string(rng() % 4), static_cast<int64_t>(rng() % 5)) : Props{};
        NodeRecord node = make_node(id, 1 + rng() % 3, "k" + std::to_string(id), float(rng() % 7) / 3, rng() % 900,
                                    std::move(props));
        nodes[id] = node;
        ops.push_back(put(std::move(node)));
      } else if (r < 8) {
        EdgeRecord edge = make_edge(next_edge++, from, to, 1 + rng() % 2, 1.0f,
                                    -static_cast<int64_t>(rng() % 3), rng() % 2 ? VALID_FOREVER : -1);
        edges[edge.id] = edge;
        ops.push_back(put(std::move(edge)));
      } else if (r < 9 && !edges.empty()) {
        auto it = std::next(edges.begin(), rng() % edges.size());
        ops.push_back(del_edge(it->first));
        edges.erase(it);
      } else if (nodes.contains(id)) {
        ops.push_back(del_node(id));
        nodes.erase(id);
        retired.insert(id);
        std::erase_if(edges, [&](const auto& e) { return e.second.from_id == id || e.second.to_id == id; });
      }
    }
    apply_all(std::move(ops));
    flush();
  }
  auto stats = must(db().compact());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->nodes_kept, nodes.size());
  EXPECT_EQ(stats->edges_kept, edges.size());

  TempDir other;
  auto fresh = must(Engine::open(other.path(), quiet_options()));
  std::vector<WalOp> live;
  for (const auto& [id, node] : nodes) live.push_back(put(node));
  for (const auto& [id, edge] : edges) live.push_back(put(edge));
  must(fresh->append_and_apply_batch(std::move(live)));
  ASSERT_TRUE(must(fresh->flush()));
  const std::string compacted = segment_dir(path_, stats->output_segment_id);
  const std::string flushed = segment_dir(other.path(), 1);
  for (const char* name : kSegmentFiles) {
    EXPECT_EQ(hex(read_file(compacted + "/" + name)), hex(read_file(flushed + "/" + name))) << name;
  }
  EXPECT_EQ(read_file(compacted + "/tombstones.dat"), std::string(8, '\0'));
}

INSTANTIATE_TEST_SUITE_P(NodeIds, CompactionOutput, ::testing::Values(uint64_t{1}, uint64_t{1'000'003}));

// The edge files a compaction streams, handed over in blocks ending at each
// place in the table (the rest in one last block), are the bytes of the
// builders that take every row at once; groups and types run on across block
// ends.
TEST(StreamedEdgeFiles, EqualTheWholeFilesWhereverTheBlocksEnd) {
  // Groups (node, type): (1, 1) with five edges, (1, 2) with two, (2, 1)
  // with one, (3, 1) with two.
  PageVector<AdjacencyRow> adjacency;
  const std::vector<std::pair<uint64_t, uint32_t>> groups = {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1},
                                                             {1, 2}, {1, 2}, {2, 1}, {3, 1}, {3, 1}};
  for (size_t i = 0; i < groups.size(); ++i) {
    adjacency.push_back({groups[i].first, groups[i].second, 10 + 3 * i, 100 + i % 4, 0.5f * i, -1, VALID_FOREVER});
  }
  PageVector<EdgeTripleRow> triples;
  PageVector<TypedId> typed;
  for (const AdjacencyRow& r : adjacency) {
    triples.push_back({r.node_id, r.neighbor_id, r.type_id, r.edge_id});
    typed.push_back({r.type_id, r.edge_id});
  }
  TempDir whole;
  // The builders leave their rows in file order.
  must(write_adjacency(whole.path(), ADJ_OUT_PREFIX, adjacency));
  must(write_edge_triple_index(whole.path(), triples));
  must(write_type_index(whole.path(), EDGE_TYPE_INDEX_PREFIX, typed));
  const std::vector<TypeCount> type_counts = {{1, 8}, {2, 2}};
  std::vector<uint64_t> typed_ids;
  for (const TypedId& row : typed) typed_ids.push_back(row.id);

  const std::vector<std::vector<size_t>> block_ends = {
      {}, {1}, {2}, {4}, {5}, {6}, {7}, {0, 5}, {3, 6, 8}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}};
  for (const std::vector<size_t>& ends : block_ends) {
    SCOPED_TRACE(::testing::PrintToString(ends));
    TempDir streamed;
    auto adjacency_writer = must(AdjacencyFileWriter::create(streamed.path(), ADJ_OUT_PREFIX, 4));
    auto triple_writer = must(EdgeTripleFileWriter::create(streamed.path(), triples.size()));
    auto type_writer = must(TypeIndexFileWriter::create(streamed.path(), EDGE_TYPE_INDEX_PREFIX, type_counts));
    size_t begin = 0;
    std::vector<size_t> cuts = ends;
    cuts.push_back(adjacency.size());
    for (size_t end : cuts) {
      must(adjacency_writer.add(std::span<const AdjacencyRow>(adjacency).subspan(begin, end - begin)));
      must(triple_writer.add(std::span<const EdgeTripleRow>(triples).subspan(begin, end - begin)));
      must(type_writer.add(std::span<const uint64_t>(typed_ids).subspan(begin, end - begin)));
      begin = end;
    }
    must(adjacency_writer.finish());
    must(triple_writer.finish());
    must(type_writer.finish());
    for (const char* name : {"adj_out.idx", "adj_out.dat", "edge_triple_index.dat", "edge_type_index.dat"}) {
      EXPECT_EQ(hex(read_file(streamed.path() + "/" + name)), hex(read_file(whole.path() + "/" + name))) << name;
    }
  }
}

TEST_F(Compaction, EverythingDeletedGivesAnEmptySegment) {
  apply_all({put(make_node(1, 1, "a", 1.0f, 100, props1("p", 1))), put(make_edge(1, 1, 1))});
  flush();
  apply_all({del_edge(1), del_node(1)});
  flush();
  auto stats = must(db().compact());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->nodes_kept + stats->edges_kept, 0u);
  const std::string dir = segment_dir(path_, stats->output_segment_id);
  for (const char* name : kSegmentFiles) {
    const std::string_view file = name;
    const size_t expected = file == "format.ver" ? 8
                            : file == "node_prop_hashes.dat" || file == "adj_out.dat" || file == "adj_in.dat"
                                ? 0
                                : 8;
    EXPECT_EQ(read_file(dir + "/" + name).size(), expected) << name;
  }
  EXPECT_FALSE(must(db().get_node(1)));
  EXPECT_FALSE(must(db().get_edge(1)));
}

// ---- The operation --------------------------------------------------------------------------

struct Recorder {
  std::vector<CompactionProgress> reports;
  size_t cancel_at = SIZE_MAX;
  bool throw_instead = false;
  ProgressCallback callback() {
    return [this](const CompactionProgress& p) {
      reports.push_back(p);
      if (reports.size() - 1 == cancel_at) {
        if (throw_instead) throw std::runtime_error("callback failed");
        return false;
      }
      return true;
    };
  }
};

using P = CompactionPhase;

TEST_F(Compaction, ReportsTwoSegmentsWithoutDeletions) {
  apply_all({put(make_node(1, 1, "a")), put(make_node(2, 1, "b")), put(make_edge(1, 1, 2))});
  flush();
  apply_all({put(make_node(1, 1, "a", 2.0f)), put(make_edge(2, 2, 1))});
  flush();
  Recorder recorder;
  auto stats = must(db().compact_with_progress(recorder.callback()));
  ASSERT_TRUE(stats);
  EXPECT_EQ(recorder.reports, (std::vector<CompactionProgress>{{P::CollectingTombstones, 2, 2, 0, 0},
                                                                {P::MergingNodes, 0, 2, 0, 3},
                                                                {P::MergingNodes, 2, 2, 3, 3},
                                                                {P::MergingEdges, 2, 2, 2, 2},
                                                                {P::WritingOutput, 0, 1, 0, 5}}));
  EXPECT_EQ(stats->segments_merged, 2u);
  EXPECT_EQ(stats->nodes_kept, 2u);
  EXPECT_EQ(stats->nodes_removed, 1u);  // node 1 was in both
  EXPECT_EQ(stats->edges_kept, 2u);
  EXPECT_EQ(stats->output_segment_id, 3u);
  EXPECT_EQ(db().segments().size(), 1u);
  EXPECT_EQ(db().manifest().segments.size(), 1u);
  EXPECT_EQ(segment_names(path_), (std::set<std::string>{"seg_0003"}));
  EXPECT_EQ(db().last_compaction_ms(), g_clock_ms.load());
}

TEST_F(Compaction, ReportsEachSegmentWhenSomeHaveDeletions) {
  apply_all({put(make_node(1, 1, "a")), del_node(7)});  // only the oldest has a deletion
  flush();
  apply(put(make_node(2, 1, "b")));
  flush();
  apply(put(make_node(3, 1, "c")));
  Recorder recorder;
  ASSERT_TRUE(must(db().compact_with_progress(recorder.callback())));  // the memtable becomes the third
  ASSERT_GE(recorder.reports.size(), 3u);
  EXPECT_EQ(recorder.reports[0], (CompactionProgress{P::CollectingTombstones, 1, 3, 0, 0}));
  EXPECT_EQ(recorder.reports[1], (CompactionProgress{P::CollectingTombstones, 2, 3, 0, 0}));
  EXPECT_EQ(recorder.reports[2], (CompactionProgress{P::CollectingTombstones, 3, 3, 0, 0}));
  EXPECT_EQ(recorder.reports.size(), 7u);
}

TEST_F(Compaction, OneSegmentIsLeftAloneWithItsMemtable) {
  apply(put(make_node(1, 1, "a")));
  flush();
  apply(put(make_node(2, 1, "b")));
  Recorder recorder;
  EXPECT_FALSE(must(db().compact_with_progress(recorder.callback())));
  EXPECT_TRUE(recorder.reports.empty());
  EXPECT_FALSE(db().memtable().is_empty());
  EXPECT_FALSE(db().last_compaction_ms());
}

// Cancelling at the first and at the last report, by false or by a throw,
// leaves the segments as they were, no directory behind, and the reserved id
// for the next flush.
TEST_F(Compaction, CancellationUndoesEverything) {
  struct Case {
    size_t cancel_at;
    bool throw_instead;
  };
  for (const Case& c : {Case{0, false}, Case{4, false}, Case{0, true}, Case{4, true}}) {
    SCOPED_TRACE(::testing::Message() << c.cancel_at << (c.throw_instead ? " throw" : " false"));
    open(quiet_options());
    const uint64_t next = db().next_segment_id();
    apply(put(make_node(next, 1, "n" + std::to_string(next))));
    flush();
    apply(put(make_node(next + 1, 1, "n" + std::to_string(next + 1))));
    flush();
    const std::set<std::string> before = segment_names(path_);
    const size_t segments = db().segments().size();
    const std::string reads = snapshot(100, 0);
    Recorder recorder;
    recorder.cancel_at = c.cancel_at;
    recorder.throw_instead = c.throw_instead;
    if (c.throw_instead) {
      EXPECT_THROW((void)db().compact_with_progress(recorder.callback()), std::runtime_error);
    } else {
      auto result = db().compact_with_progress(recorder.callback());
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().fmt(), "compaction cancelled by callback");
    }
    EXPECT_EQ(recorder.reports.size(), c.cancel_at + 1);
    EXPECT_EQ(segment_names(path_), before);
    EXPECT_EQ(snapshot(100, 0), reads);
    EXPECT_EQ(db().segments().size(), segments);
    apply(put(make_node(next + 5, 1, "later" + std::to_string(next))));
    EXPECT_EQ(must(db().flush())->id, next + 2);  // the cancelled compaction's id
    ASSERT_TRUE(must(db().compact()));
  }
}

#ifdef QM_FAILPOINTS
std::string g_stuck_dir;  // recreated where the undo checks for leftovers
void recreate_stuck_dir(const char* name) {
  if (std::string_view(name) != "compaction_before_id_given_back") return;
  fs::create_directories(g_stuck_dir);
  write_file(g_stuck_dir + "/nodes.dat", "left over");
}

// A directory the undo could not remove (here: the output under its final
// name, as after a rename whose fsync failed) keeps its id taken: reusing it
// would make every later flush fail to rename onto the leftover.
TEST_F(Compaction, AnIdWhoseDirectoryStaysIsNotGivenBack) {
  apply(put(make_node(1, 1, "a")));
  flush();
  apply(put(make_node(2, 1, "b")));
  flush();
  g_stuck_dir = segment_dir(path_, 3);
  set_failpoint_hook(recreate_stuck_dir);
  Recorder recorder;
  recorder.cancel_at = 0;
  auto result = db().compact_with_progress(recorder.callback());
  set_failpoint_hook(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(db().next_segment_id(), 4u);
  apply(put(make_node(3, 1, "c")));
  EXPECT_EQ(must(db().flush())->id, 4u);
  ASSERT_TRUE(must(db().compact()));
  EXPECT_EQ(db().segments().front()->id(), 5u);
  open(quiet_options());  // the unlisted leftover goes at open
  EXPECT_FALSE(fs::exists(g_stuck_dir));
}
#endif

TEST_F(Compaction, AFailedManifestWriteKeepsTheOldStateAndTheOutputDirectory) {
  apply_all({put(make_node(1, 1, "a")), put(make_edge(1, 1, 1))});
  flush();
  apply(put(make_node(2, 1, "b")));
  flush();
  const std::string reads = snapshot(3, 2);
  fs::create_directory(path_ + "/manifest.tmp");  // the manifest write cannot create its file
  auto result = db().compact();
  ASSERT_FALSE(result);
  EXPECT_EQ(db().segments().size(), 2u);
  EXPECT_EQ(db().manifest().segments.size(), 2u);
  EXPECT_EQ(snapshot(3, 2), reads);
  EXPECT_TRUE(fs::exists(path_ + "/segments/seg_0003"));  // stays: the new manifest may be in place
  EXPECT_EQ(db().next_segment_id(), 4u);
  fs::remove(path_ + "/manifest.tmp");
  open(quiet_options());
  EXPECT_EQ(snapshot(3, 2), reads);
  EXPECT_EQ(segment_names(path_), (std::set<std::string>{"seg_0001", "seg_0002"}));  // unlisted output removed
  ASSERT_TRUE(must(db().compact()));
  open(quiet_options());
  EXPECT_EQ(snapshot(3, 2), reads);
}

TEST_F(Compaction, AutomaticCountingRestartsAfterACompaction) {
  DbOptions options = quiet_options();
  options.compact_after_n_flushes = 3;
  open(options);
  apply(put(make_node(1, 1, "a")));
  flush();
  apply(put(make_node(2, 1, "b")));
  ASSERT_TRUE(must(db().compact()) == std::nullopt);  // one segment: nothing
  apply(put(make_node(3, 1, "c")));
  flush();
  apply(put(make_node(7, 1, "g")));
  ASSERT_TRUE(must(db().compact()));  // its own flush is not counted
  apply(put(make_node(4, 1, "d")));
  flush();
  apply(put(make_node(5, 1, "e")));
  flush();
  EXPECT_FALSE(db().background_compaction_pending());  // two flushes counted since
  apply(put(make_node(6, 1, "f")));
  flush();
  EXPECT_TRUE(db().background_compaction_pending());
}

}  // namespace
}  // namespace quillmere::testing
