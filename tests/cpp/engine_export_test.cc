// Adjacency export: which nodes are listed (types present, type filter,
// deleted and hidden nodes), which edges run between them (valid now, edge
// type filter, both ends exported), weights, and a damaged node type index.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "engine_test_util.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::make_edge;
using testing::make_node;
using testing::must;
using testing::put;

using Ids = std::vector<uint64_t>;
using NodeTypes = std::optional<std::vector<uint32_t>>;

class EngineExportTest : public EngineFixture {
 protected:
  AdjacencyExport export_all(NodeTypes node_types = std::nullopt, std::optional<TypeFilter> edge_types = std::nullopt,
                             bool weights = true) {
    return must(db().export_adjacency(node_types, edge_types, weights));
  }
  // Nodes 1 and 2 of type 1, node 3 of type 2, node 4 of type 3, and their
  // edges: a pair of parallel edges 1 to 2, a self-loop on 1, 2 to 3, 3 to 1,
  // an edge to a node never written, one that has ended, one not yet begun.
  void build() {
    apply_all({put(make_node(1, 1, "a")), put(make_node(2, 1, "b")), put(make_node(3, 2, "c")),
               put(make_node(4, 3, "d")), put(make_edge(10, 1, 2, 5, 0.5f)), put(make_edge(11, 1, 2, 6, 0.25f)),
               put(make_edge(12, 1, 1, 5, 2.0f)), put(make_edge(13, 2, 3, 5)), put(make_edge(14, 3, 1, 6)),
               put(make_edge(15, 1, 99, 5)), put(make_edge(16, 2, 1, 5, 1.0f, 0, 500)),
               put(make_edge(17, 3, 2, 5, 1.0f, testing::g_clock_ms + 1))});
  }
};

struct Flat {
  uint64_t from, to;
  uint32_t type;
  float weight;
  bool operator==(const Flat&) const = default;
};

std::vector<Flat> flat(const AdjacencyExport& x) {
  std::vector<Flat> out;
  for (const ExportEdge& e : x.edges) out.push_back({e.from_id, e.to_id, e.type_id, e.weight});
  return out;
}

TEST_F(EngineExportTest, AnEmptyDatabaseExportsNothing) {
  const AdjacencyExport x = export_all();
  EXPECT_TRUE(x.node_ids.empty() && x.edges.empty());
}

TEST_F(EngineExportTest, ListsNodesOfThePresentTypesAndTheEdgesValidNowBetweenThem) {
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "segment" : "memtable");
    if (flushed) {
      flush();
    } else {
      build();
    }
    const AdjacencyExport x = export_all();
    EXPECT_EQ(x.node_ids, (Ids{1, 2, 3, 4}));
    const std::vector<Flat> all = {{1, 1, 5, 2.0f}, {1, 2, 5, 0.5f}, {1, 2, 6, 0.25f}, {2, 3, 5, 1.0f}, {3, 1, 6, 1.0f}};
    std::vector<Flat> got = flat(x);
    // Within one source the neighbour list's order: sort for the comparison,
    // but keep the sources ascending as exported.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].from, got[i].from);
    std::sort(got.begin(), got.end(), [](const Flat& a, const Flat& b) {
      return std::tie(a.from, a.to, a.type) < std::tie(b.from, b.to, b.type);
    });
    EXPECT_EQ(got, all);
  }
}

TEST_F(EngineExportTest, FiltersChooseNodesAndEdges) {
  build();
  flush();
  apply(put(make_node(5, 4, "e")));  // a type only the memtable holds
  EXPECT_EQ(export_all().node_ids, (Ids{1, 2, 3, 4, 5}));
  const AdjacencyExport ones = export_all(std::vector<uint32_t>{1, 77});
  EXPECT_EQ(ones.node_ids, (Ids{1, 2}));
  EXPECT_EQ(ones.edges.size(), 3u);  // the self-loop and the two parallel edges
  EXPECT_EQ(export_all(std::vector<uint32_t>{4}).node_ids, Ids{5});
  const AdjacencyExport none = export_all(std::vector<uint32_t>{});
  EXPECT_TRUE(none.node_ids.empty() && none.edges.empty());
  EXPECT_TRUE(export_all(std::vector<uint32_t>{77}).node_ids.empty());
  const AdjacencyExport no_edges = export_all(std::nullopt, TypeFilter{});
  EXPECT_EQ(no_edges.node_ids.size(), 5u);
  EXPECT_TRUE(no_edges.edges.empty());
  EXPECT_EQ(flat(export_all(std::nullopt, TypeFilter{6})), (std::vector<Flat>{{1, 2, 6, 0.25f}, {3, 1, 6, 1.0f}}));
  for (const ExportEdge& e : export_all(std::nullopt, std::nullopt, false).edges) EXPECT_EQ(e.weight, 0.0f);
}

TEST_F(EngineExportTest, DeletedAndHiddenNodesAreLeftOut) {
  build();
  flush();
  must(db().delete_node(2));
  apply(put(make_node(3, 2, "c", 0.1f)));
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  const AdjacencyExport x = export_all();
  EXPECT_EQ(x.node_ids, (Ids{1, 4}));
  EXPECT_EQ(flat(x), (std::vector<Flat>{{1, 1, 5, 2.0f}}));
}

TEST_F(EngineExportTest, ANodeTypeIndexShorterThanItsCountFailsAtTheFirstMissingEntry) {
  build();
  flush();
  engine_.reset();
  const std::string index = path_ + "/segments/seg_0001/node_type_index.dat";
  std::fstream file(index, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.is_open());
  file.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(file.tellg());
  const uint64_t huge = uint64_t{1} << 60;
  file.seekp(0);
  file.write(reinterpret_cast<const char*>(&huge), sizeof huge);  // little-endian host
  file.close();
  open(testing::quiet_options());
  auto x = db().export_adjacency(std::nullopt, std::nullopt, true);
  ASSERT_FALSE(x.has_value());
  uint64_t first_missing = 8;
  while (first_missing + 4 <= size) first_missing += 16;
  EXPECT_EQ(x.error().fmt(), "corrupt record: u32 read at offset " + std::to_string(first_missing) +
                                 " exceeds data length " + std::to_string(size));
}

}  // namespace
}  // namespace quillmere
