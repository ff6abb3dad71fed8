// Adjacency reads of a segment: group order, type filters, self-loops,
// deletions inside the delta chain, batches by merge walk and by binary
// search, and prefer_merge_scan's bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "coding.h"
#include "file_util.h"
#include "segment_reader.h"
#include "segment_test_util.h"
#include "segment_writer.h"
#include "support/neighbors.h"

namespace quillmere {
namespace {

using testing::ByteBuilder;
using testing::edge_ids;
using testing::TempDir;

// Creates the segment directory, writes the memtable into it and opens it. Failures are recorded
// with EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
// returns a value.
SegmentReader write_and_open(const TempDir& tmp, const std::string& name, const Memtable& memtable) {
  const std::string dir = tmp.file(name);
  EXPECT_TRUE(create_dir_all(dir).has_value());
  auto counts = write_segment(dir, memtable);
  EXPECT_TRUE(counts.has_value()) << counts.error().fmt();
  auto reader = SegmentReader::open(dir, 1);
  EXPECT_TRUE(reader.has_value()) << reader.error().fmt();
  return std::move(*reader);
}

// Builds an edge op with empty properties and zero for the two following arguments. By default the
// edge is valid from 0, open-ended, with weight 1.0.
WalOp edge(uint64_t id, uint64_t from, uint64_t to, uint32_t type, int64_t valid_from = 0,
           int64_t valid_to = VALID_FOREVER, float weight = 1.0f) {
  return testing::edge_op(id, from, to, type, {}, 0, 0, weight, valid_from, valid_to);
}

class AdjacencyTest : public ::testing::Test {
 protected:
  // The segment is written once per test into tmp_. reader_ is optional so that it can be emplaced
  // only after the file exists.
  void SetUp() override {
    Memtable memtable;
    // Node 1: type-5 edges with small ids, type-3 edges (one a self-loop)
    // with larger ids; one incoming type-5 edge from node 6.
    testing::apply_all(memtable, {edge(1, 1, 2, 5), edge(2, 1, 3, 5), edge(10, 1, 4, 3), edge(11, 1, 1, 3),
                                  edge(20, 6, 1, 5)});
    reader_.emplace(write_and_open(tmp_, "seg", memtable));
  }
  // Returns an empty vector when the read fails, so the mismatch is reported next to the recorded
  // error instead of dereferencing a failed result.
  std::vector<uint64_t> ids_of(uint64_t node, Direction direction, const TypeFilter* filter = nullptr) {
    auto list = reader_->neighbors(node, direction, filter);
    EXPECT_TRUE(list.has_value()) << list.error().fmt();
    return list ? edge_ids(*list) : std::vector<uint64_t>{};
  }

  TempDir tmp_;
  std::optional<SegmentReader> reader_;
};

// Groups are ordered by edge type and, within a group, by edge id. Type 3 (ids 10, 11) comes
// before type 5 (ids 1, 2). Edge 20 points into node 1, so it is absent here.
TEST_F(AdjacencyTest, LowerTypeGroupComesFirst) {
  auto list = *reader_->neighbors(1, Direction::Outgoing, nullptr);
  EXPECT_EQ(edge_ids(list), std::vector<uint64_t>({10, 11, 1, 2}));
  EXPECT_EQ(list[0].node_id, 4u);
  EXPECT_EQ(list[0].edge_type_id, 3u);
  EXPECT_EQ(list[2].node_id, 2u);
  EXPECT_EQ(list[2].edge_type_id, 5u);
}

// An empty filter passes nothing, while a null filter passes every type. The order of types inside
// a filter does not change the output: {5, 3} still yields type 3 first. Node 99 has no edges at
// all.
TEST_F(AdjacencyTest, TypeFilters) {
  const TypeFilter none;
  const TypeFilter seven = {7};
  const TypeFilter five = {5};
  const TypeFilter both_types = {5, 3};
  EXPECT_EQ(ids_of(1, Direction::Outgoing, nullptr), std::vector<uint64_t>({10, 11, 1, 2}));
  EXPECT_TRUE(ids_of(1, Direction::Outgoing, &none).empty());
  EXPECT_TRUE(ids_of(1, Direction::Outgoing, &seven).empty());
  EXPECT_EQ(ids_of(1, Direction::Outgoing, &five), std::vector<uint64_t>({1, 2}));
  EXPECT_EQ(ids_of(1, Direction::Outgoing, &both_types), std::vector<uint64_t>({10, 11, 1, 2}));
  EXPECT_TRUE(ids_of(99, Direction::Both).empty());
}

// Self-loop 11 is both outgoing and incoming. With Both it appears once, at its outgoing position,
// and incoming entries follow the outgoing ones, so 20 is last.
TEST_F(AdjacencyTest, SelfLoopListedOnceWithBoth) {
  EXPECT_EQ(ids_of(1, Direction::Both), std::vector<uint64_t>({10, 11, 1, 2, 20}));
  EXPECT_EQ(ids_of(1, Direction::Incoming), std::vector<uint64_t>({11, 20}));
  const auto both = *reader_->neighbors(1, Direction::Both, nullptr);
  EXPECT_EQ(both[1].node_id, 1u);  // the outgoing entry of the loop stays
}

// Four ascending ids in one group make each entry a delta from the one before it.
TEST(Adjacency, DeletedEntriesKeepTheDeltaChain) {
  TempDir tmp;
  Memtable memtable;
  testing::apply_all(memtable, {edge(100, 7, 8, 1), edge(105, 7, 9, 1), edge(130, 7, 10, 1), edge(300, 7, 11, 1)});
  const std::string dir = tmp.file("seg");
  ASSERT_TRUE(create_dir_all(dir).has_value());
  ASSERT_TRUE(write_segment(dir, memtable).has_value());
  // Edge 100 (the group's first entry) and node 10 deleted in this segment.
  testing::write_file(dir + "/tombstones.dat", ByteBuilder().u64(2).u8(0).u64(10).i64(0).u8(1).u64(100).i64(0).bytes());
  // The tombstone file lists node 10 and edge 100. Skipping the group's first entry must not break
  // the delta chain: 105 and 300 still decode to their true ids, and 130 drops out because its far
  // node 10 is deleted.
  SegmentReader reader = *SegmentReader::open(dir, 1);
  const auto list = *reader.neighbors(7, Direction::Outgoing, nullptr);
  EXPECT_EQ(edge_ids(list), std::vector<uint64_t>({105, 300}));
  // Reading node 11 at position 1 shows the neighbour field was decoded after the skipped entries.
  EXPECT_EQ(list[1].node_id, 11u);
  // Node 8's only incoming edge is the deleted 100.
  EXPECT_TRUE(reader.neighbors(8, Direction::Incoming, nullptr)->empty());

  // In a batch, a node whose passing group is all deleted still gets a list;
  // one whose only group fails the filter gets no key.
  NeighborMap map;
  const std::vector<uint64_t> ids = {8, 9, 10};
  ASSERT_TRUE(reader.neighbors_batch(Direction::Incoming, ids, nullptr, map).has_value());
  // Node 10 is itself deleted but still gets a key. Only the far node decides whether edge 130 is
  // dropped from node 10's list.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_TRUE(map.at(8).empty());
  EXPECT_EQ(edge_ids(map.at(9)), std::vector<uint64_t>({105}));
  EXPECT_EQ(edge_ids(map.at(10)), std::vector<uint64_t>({130}));  // its far node 7 is live
  map.clear();
  // All edges here are type 1, so with type 2 no group passes and no id gets a key. This differs
  // from node 8, which has an empty list.
  const TypeFilter other = {2};
  ASSERT_TRUE(reader.neighbors_batch(Direction::Incoming, ids, &other, map).has_value());
  EXPECT_TRUE(map.empty());
}

TEST(Adjacency, ValidityCodesReadBack) {
  TempDir tmp;
  Memtable memtable;
  // Covers a negative start, a validity ending at 0, INT64_MIN, -1 as an end, and a plain closed
  // range, each of which must survive the round trip.
  testing::apply_all(memtable, {edge(1, 1, 2, 1, -1, VALID_FOREVER, 0.5f), edge(2, 1, 2, 1, 3, 0),
                                edge(3, 1, 2, 1, INT64_MIN, -1), edge(4, 1, 2, 1, 7, 8)});
  SegmentReader reader = write_and_open(tmp, "seg", memtable);
  const auto list = *reader.neighbors(1, Direction::Outgoing, nullptr);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].valid_from, -1);
  EXPECT_EQ(list[0].valid_to, VALID_FOREVER);
  EXPECT_EQ(list[0].weight, 0.5f);
  EXPECT_EQ(list[1].valid_to, 0);
  EXPECT_EQ(list[2].valid_from, INT64_MIN);
  // -1 must come back as itself, not open-ended.
  EXPECT_EQ(list[2].valid_to, -1);
  EXPECT_EQ(list[3].valid_to, 8);

  // Files written before -1 had a code of its own stored it as 2^64 - 1;
  // such an entry still reads as -2 (delta 3, neighbour 2, weight 1.0,
  // valid_from 0, valid_to code 2^64 - 1).
  const std::string old_entry = ByteBuilder().hex("03 02 00 00 80 3f 00 ff ff ff ff ff ff ff ff ff 01").bytes();
  // Decodes one entry at offset 0 with edge type 1 and both IdSets empty. The entry layout is:
  // delta varint, neighbour varint, f32 weight, valid_from varint, valid_to varint.
  const IdSet none;
  std::vector<NeighborEntry> out;
  ASSERT_TRUE(decode_adjacency_group(old_entry, 0, 1, 1, none, none, out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].valid_to, -2);
}

// The edge type of every decoded entry comes from the argument (4 here), not from the bytes.
TEST(Adjacency, GroupDecodingChecks) {
  const IdSet none;
  std::vector<NeighborEntry> out;
  // Ten-byte varint whose last byte is 0x01: bit 63.
  const std::string high = ByteBuilder().hex("ff ff ff ff ff ff ff ff ff 01 02 00 00 80 3f 00 00").bytes();
  ASSERT_TRUE(decode_adjacency_group(high, 0, 1, 4, none, none, out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].edge_id, UINT64_MAX);
  EXPECT_EQ(out[0].edge_type_id, 4u);

  // Ten bytes that all carry the continuation bit need an eleventh, which is refused before
  // anything is decoded.
  const std::string too_long = ByteBuilder().hex("ff ff ff ff ff ff ff ff ff 80 01 02 00 00 80 3f 00 00").bytes();
  auto error = decode_adjacency_group(too_long, 0, 1, 4, none, none, out);
  ASSERT_FALSE(error.has_value());
  // fmt() prefixes the error kind; the cases below compare message() alone.
  EXPECT_EQ(error.error().fmt(), "corrupt record: varint too long");

  struct Case {
    std::string bytes;
    uint64_t offset;
    uint32_t count;
    std::string message;
  } cases[] = {
      {ByteBuilder().hex("01 02 00 00 80").bytes(), 0, 1, "f32 read at offset 2 exceeds data length 5"},
      {ByteBuilder().hex("01 02 00 00 80 3f 00").bytes(), 0, 1, "varint read at offset 7 exceeds data length 7"},
      {ByteBuilder().hex("01 02 00 00 80 3f 80").bytes(), 0, 1, "varint read at offset 6 exceeds data length 7"},
      {ByteBuilder().hex("01 02 00 00 80 3f 00 00").bytes(), 0, 2, "varint read at offset 8 exceeds data length 8"},
      {"", UINT64_MAX, UINT32_MAX, "varint read at offset 18446744073709551615 exceeds data length 0"},
  };
  // Worked failures. With 5 bytes, the 4-byte weight at offset 2 overruns. With 7 bytes, the
  // valid_to varint at 7 is missing. A valid_from byte of 0x80 continues past the end, and the
  // error names the varint's start, 6. A count of 2 asks for a second delta at 8 after one full
  // 8-byte entry. Offset UINT64_MAX is reported as given, without wrapping.
  for (const Case& c : cases) {
    out.clear();
    auto result = decode_adjacency_group(c.bytes, c.offset, c.count, 1, none, none, out);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// A 256-entry table (24-byte entries after the count) whose key i is i.
std::string table_of(uint64_t n) {
  // Each entry is a u64 key followed by u32, u64, u32, 24 bytes in all, after an 8-byte count.
  ByteBuilder b;
  b.u64(n);
  for (uint64_t i = 0; i < n; ++i) b.u64(i).u32(0).u64(0).u32(0);
  return b.bytes();
}

// Arguments are table, entry count, entry size, number of ids d, first id and last id. Every bound
// listed fits 4·d·L: for d = 3 that is 4·3·8 = 96. A merge walk is chosen only when the span of
// table keys between first and last is below the bound. Fewer than three ids, or a one-entry
// table, always binary-searches.
TEST(PreferMergeScan, Bounds) {
  const std::string table = table_of(256);  // L = 8
  struct Case {
    uint64_t n, d, first, last;
    bool merge;
  } cases[] = {
      {256, 3, 0, 199, false},  // span 200 vs bound 96
      {256, 20, 0, 255, true},  // span 256 vs bound 640
      {256, 4, 0, 126, true},   // span 127 < 128
      {256, 4, 0, 127, false},  // span 128 = bound 128
      {256, 2, 0, 1, false},    // two ids: binary searches
      {1, 50, 0, 0, false},     // one entry: binary searches
      {256, 3, 300, 400, true}, // ids past the table: span 0, h = d
      {256, uint64_t{1} << 62, 0, 255, true},  // the bound saturates instead of wrapping
  };
  for (const Case& c : cases) {
    auto merge = prefer_merge_scan(table, c.n, ADJACENCY_INDEX_ENTRY_SIZE, c.d, c.first, c.last);
    ASSERT_TRUE(merge.has_value());
    EXPECT_EQ(*merge, c.merge) << c.d << " " << c.first << " " << c.last;
  }
  // The keys are read with checks: a count the table does not hold fails.
  auto short_table = prefer_merge_scan(table, 1000, ADJACENCY_INDEX_ENTRY_SIZE, 10, 0, 9);
  ASSERT_FALSE(short_table.has_value());
  EXPECT_EQ(short_table.error().kind(), ErrorKind::CorruptRecord);
}

// A seeded graph of 400 nodes with out-degree 0 to 3 and types 0 to 2. For each direction, with
// and without a filter, a batch read must match per-id adjacency_of reads, and both batch
// strategies must be reached.
TEST(Adjacency, BatchMatchesSingleReadsInBothModes) {
  TempDir tmp;
  Memtable memtable;
  std::mt19937_64 rng(7);
  uint64_t edge_id = 1;
  for (uint64_t node = 1; node <= 400; ++node) {
    const int degree = static_cast<int>(rng() % 4);
    for (int k = 0; k < degree; ++k) {
      memtable.apply(edge(edge_id++, node, 1 + rng() % 400, static_cast<uint32_t>(rng() % 3)));
    }
  }
  SegmentReader reader = write_and_open(tmp, "seg", memtable);
  std::vector<uint64_t> dense;
  // Ids 0 and 401 to 420 have no adjacency, which checks that batches skip absent ids in both
  // modes.
  for (uint64_t id = 0; id <= 420; ++id) dense.push_back(id);
  const std::vector<uint64_t> sparse = {3, 150, 399};
  const std::vector<uint64_t> medium = {2, 40, 41, 42, 90, 91, 250, 251, 252, 253, 254, 398, 399, 400};
  const TypeFilter filter = {0, 2};
  for (Direction direction : {Direction::Outgoing, Direction::Incoming}) {
    const std::string_view index = direction == Direction::Outgoing ? reader.adj_out_index() : reader.adj_in_index();
    const std::string_view data = direction == Direction::Outgoing ? reader.adj_out_data() : reader.adj_in_data();
    // The entry count is the index's first u64.
    const uint64_t n = *read_u64_at(index, 0);
    bool saw_merge = false;
    bool saw_search = false;
    // std::as_const gives all three pointers the same const type for the initializer list.
    for (const std::vector<uint64_t>* ids : {&std::as_const(dense), &sparse, &medium}) {
      const bool merge = *prefer_merge_scan(index, n, ADJACENCY_INDEX_ENTRY_SIZE, ids->size(), ids->front(),
                                            ids->back());
      (merge ? saw_merge : saw_search) = true;
      for (const TypeFilter* f : {static_cast<const TypeFilter*>(nullptr), &filter}) {
        NeighborMap map;
        ASSERT_TRUE(reader.neighbors_batch(direction, *ids, f, map).has_value());
        for (uint64_t id : *ids) {
          std::vector<NeighborEntry> single;
          ASSERT_TRUE(reader.adjacency_of(index, data, id, f, single).has_value());
          auto it = map.find(id);
          // An id with no entries may be missing from the map or mapped to an empty list, as
          // DeletedEntriesKeepTheDeltaChain showed.
          if (single.empty()) {
            EXPECT_TRUE(it == map.end() || it->second.empty());
          } else {
            ASSERT_NE(it, map.end()) << id;
            EXPECT_EQ(edge_ids(it->second), edge_ids(single)) << id;
          }
        }
      }
    }
    EXPECT_TRUE(saw_merge);
    EXPECT_TRUE(saw_search);
  }
}

TEST(Adjacency, DamagedIndexIsAnError) {
  TempDir tmp;
  Memtable memtable;
  testing::apply_all(memtable, {edge(1, 1, 2, 5), edge(2, 3, 4, 5)});
  const std::string dir = tmp.file("seg");
  ASSERT_TRUE(create_dir_all(dir).has_value());
  ASSERT_TRUE(write_segment(dir, memtable).has_value());
  // Two source nodes give an index of 8 + 2·24 = 56 bytes.
  std::string index = testing::read_file(dir + "/adj_out.idx");
  index[0] = 9;  // count 9, two entries present
  testing::write_file(dir + "/adj_out.idx", index);
  SegmentReader reader = *SegmentReader::open(dir, 1);
  auto result = reader.neighbors(3, Direction::Outgoing, nullptr);
  ASSERT_FALSE(result.has_value());
  // The lookup for node 3 probes the middle of 9 claimed entries, index 4. Its key sits at 8 +
  // 4·24 = 104, beyond the 56 bytes.
  EXPECT_EQ(result.error().fmt(), "corrupt record: u64 read at offset 104 exceeds data length 56");
  // Still usable, and nothing partial leaks out.
  EXPECT_EQ(reader.neighbors(1, Direction::Incoming, nullptr)->size(), 0u);
}

}  // namespace
}  // namespace quillmere
