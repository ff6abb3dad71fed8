// The raw fast paths of the segment reader's lookups give exactly what the
// bounds-checked reads give: adjacency entries decoded raw away from the end
// of the data and checked near it (every truncation and byte flip compared
// with a field-by-field checked decoder), and searches of tables large enough
// to fetch ahead (adjacency index, id table, key index). The triple index's
// walk over equal triples lists every edge of a triple, ascending, whether
// it reads the table raw or, in a truncated file, through the checked reads.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <filesystem>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "coding.h"
#include "file_util.h"
#include "memtable.h"
#include "segment_format.h"
#include "segment_reader.h"
#include "segment_writer.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

using testing::TempDir;

SegmentReader write_and_open(const TempDir& tmp, const Memtable& memtable) {
  const std::string dir = tmp.file("seg");
  EXPECT_TRUE(create_dir_all(dir).has_value());
  auto counts = write_segment(dir, memtable);
  EXPECT_TRUE(counts.has_value()) << counts.error().fmt();
  auto reader = SegmentReader::open(dir, 1);
  EXPECT_TRUE(reader.has_value()) << reader.error().fmt();
  return std::move(*reader);
}

// The group decoding as a plain sequence of checked reads, field by field:
// the reference the decoder must match, result and error alike.
Result<std::vector<NeighborEntry>> checked_group(std::string_view data, uint64_t pos, uint32_t count,
                                                 uint32_t type_id) {
  std::vector<NeighborEntry> out;
  uint64_t edge_id = 0;
  for (uint32_t k = 0; k < count; ++k) {
    QM_ASSIGN_OR_RETURN(Varint delta, read_varint_at(data, pos));
    pos += delta.length;
    QM_ASSIGN_OR_RETURN(Varint neighbor, read_varint_at(data, pos));
    pos += neighbor.length;
    QM_ASSIGN_OR_RETURN(float weight, read_f32_at(data, pos));
    pos += 4;
    QM_ASSIGN_OR_RETURN(Varint valid_from, read_varint_at(data, pos));
    pos += valid_from.length;
    QM_ASSIGN_OR_RETURN(Varint valid_to, read_varint_at(data, pos));
    pos += valid_to.length;
    edge_id += delta.value;
    out.push_back(NeighborEntry{neighbor.value, edge_id, type_id, weight, static_cast<int64_t>(valid_from.value),
                                decode_valid_to(valid_to.value)});
  }
  return out;
}

bool same_entries(const std::vector<NeighborEntry>& a, const std::vector<NeighborEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].node_id != b[i].node_id || a[i].edge_id != b[i].edge_id || a[i].edge_type_id != b[i].edge_type_id ||
        std::bit_cast<uint32_t>(a[i].weight) != std::bit_cast<uint32_t>(b[i].weight) ||
        a[i].valid_from != b[i].valid_from || a[i].valid_to != b[i].valid_to) {
      return false;
    }
  }
  return true;
}

// Decodes `count` entries at `pos` both ways and expects the same outcome.
void expect_as_checked(std::string_view data, uint64_t pos, uint32_t count, const std::string& label) {
  const IdSet none;
  std::vector<NeighborEntry> got;
  const Status status = decode_adjacency_group(data, pos, count, 7, none, none, got);
  const auto want = checked_group(data, pos, count, 7);
  ASSERT_EQ(status.has_value(), want.has_value()) << label;
  if (want) {
    EXPECT_TRUE(same_entries(got, *want)) << label;
  } else {
    EXPECT_EQ(status.error().fmt(), want.error().fmt()) << label;
  }
}

// Entries whose varints take from 1 to 10 bytes, so that some end within
// MAX_VARINT_LEN bytes of the end of the data.
std::string mixed_entries(uint32_t count) {
  std::mt19937_64 rng(5);
  std::string data;
  for (uint32_t k = 0; k < count; ++k) {
    const int bits = static_cast<int>(rng() % 65);
    const uint64_t mask = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    put_varint64(data, rng() & mask & 0xffff);  // edge id delta
    put_varint64(data, rng() & mask);           // neighbour
    put_f32(data, static_cast<float>(rng() % 1000) / 8.0f);
    put_varint64(data, rng() & mask);           // valid_from
    put_varint64(data, k % 3 == 0 ? 0 : rng() & mask);  // valid_to code
  }
  return data;
}

TEST(SegmentLookup, GroupDecodingMatchesCheckedReadsUnderTruncation) {
  constexpr uint32_t kCount = 40;
  const std::string data = mixed_entries(kCount);
  expect_as_checked(data, 0, kCount, "whole");
  for (size_t len = 0; len < data.size(); ++len) {
    expect_as_checked(std::string_view(data).substr(0, len), 0, kCount, "truncated to " + std::to_string(len));
  }
}

TEST(SegmentLookup, GroupDecodingMatchesCheckedReadsUnderByteFlips) {
  constexpr uint32_t kCount = 40;
  const std::string data = mixed_entries(kCount);
  std::mt19937_64 rng(9);
  for (size_t at = 0; at < data.size(); ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x80}, uint8_t{0xff}, static_cast<uint8_t>(rng())}) {
      std::string bad = data;
      bad[at] = static_cast<char>(value);
      expect_as_checked(bad, 0, kCount, "byte " + std::to_string(at) + " = " + std::to_string(value));
    }
  }
}

TEST(SegmentLookup, TooLongVarintFarFromTheEndIsTheSameError) {
  // Ten continuation bytes followed by plenty of data: the raw path meets the
  // over-long varint and must report it as the checked reader does.
  std::string data(10, '\xff');
  data.append(64, '\0');
  const IdSet none;
  std::vector<NeighborEntry> out;
  const Status status = decode_adjacency_group(data, 0, 1, 1, none, none, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().fmt(), "corrupt record: varint too long");
  // A tenth byte of 0x01 is bit 63, also on the raw path.
  std::string high(9, '\xff');
  high += '\x01';
  high += std::string(64, '\0');
  out.clear();
  ASSERT_TRUE(decode_adjacency_group(high, 0, 1, 1, none, none, out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].edge_id, UINT64_MAX);
}

// Enough groups for the adjacency index to be searched with fetching ahead:
// node i (1..kNodes) has one outgoing edge of type i % 3 to node
// kNodes + i % 50, and an even node one more of type 5.
TEST(SegmentLookup, LargeAdjacencyIndexFindsEveryNode) {
  constexpr uint64_t kNodes = 15000;  // > 256 KiB of 24-byte index entries
  Memtable memtable;
  uint64_t edge_id = 1;
  for (uint64_t i = 1; i <= kNodes; ++i) {
    EdgeRecord edge;
    edge.id = edge_id++;
    edge.from_id = i;
    edge.to_id = kNodes + i % 50;
    edge.type_id = static_cast<uint32_t>(i % 3);
    edge.weight = 1.0f;
    memtable.apply(UpsertEdgeOp{edge});
    if (i % 2 == 0) {
      edge.id = edge_id++;
      edge.type_id = 5;
      memtable.apply(UpsertEdgeOp{edge});
    }
  }
  TempDir tmp;
  const SegmentReader reader = write_and_open(tmp, memtable);
  ASSERT_GE(reader.adj_out_index().size(), uint64_t{256} << 10);
  for (uint64_t i = 1; i <= kNodes; ++i) {
    auto list = reader.neighbors(i, Direction::Outgoing, nullptr);
    ASSERT_TRUE(list.has_value()) << list.error().fmt();
    ASSERT_EQ(list->size(), i % 2 == 0 ? 2u : 1u) << i;
    EXPECT_EQ((*list)[0].node_id, kNodes + i % 50);
    EXPECT_EQ((*list)[0].edge_type_id, static_cast<uint32_t>(i % 3));  // lower type ids first
    if (i % 2 == 0) {
      EXPECT_EQ((*list)[1].edge_type_id, 5u);
    }
  }
  for (uint64_t absent : {uint64_t{0}, kNodes + 51, UINT64_MAX}) {
    EXPECT_TRUE(reader.neighbors(absent, Direction::Outgoing, nullptr)->empty()) << absent;
  }
}

// Long keys make key_index.dat and nodes.dat large enough for their
// searches to fetch ahead; every key and id is found, absent ones are not.
TEST(SegmentLookup, LargeKeyIndexAndIdTableFindEveryNode) {
  constexpr uint64_t kNodes = 1500;
  const auto key_of = [](uint64_t i) { return std::to_string(i * 7919 % 100003) + std::string(3000, 'k'); };
  Memtable memtable;
  for (uint64_t i = 1; i <= kNodes; ++i) {
    NodeRecord node;
    node.id = 2 * i;  // odd ids absent
    node.type_id = static_cast<uint32_t>(i % 4);
    node.key = key_of(i);
    memtable.apply(UpsertNodeOp{std::move(node)});
  }
  TempDir tmp;
  const SegmentReader reader = write_and_open(tmp, memtable);
  ASSERT_GE(reader.key_index_data().size(), uint64_t{4} << 20);
  ASSERT_GE(reader.nodes_data().size(), uint64_t{4} << 20);
  for (uint64_t i = 1; i <= kNodes; ++i) {
    auto found = reader.find_node_by_key(static_cast<uint32_t>(i % 4), key_of(i));
    ASSERT_TRUE(found.has_value()) << found.error().fmt();
    ASSERT_TRUE(found->has_value()) << i;
    EXPECT_EQ(**found, 2 * i);
    EXPECT_FALSE(reader.find_node_by_key(static_cast<uint32_t>(i % 4 + 4), key_of(i))->has_value());
    EXPECT_FALSE(reader.find_node_by_key(static_cast<uint32_t>(i % 4), key_of(i) + "x")->has_value());
    auto offset = reader.node_offset(2 * i);
    ASSERT_TRUE(offset.has_value()) << offset.error().fmt();
    EXPECT_TRUE(offset->has_value()) << i;
    EXPECT_FALSE(reader.node_offset(2 * i + 1)->has_value());
  }
}

using TripleKey = std::tuple<uint64_t, uint64_t, uint32_t>;

// Edges over few (from, to, type) triples, so that most triples are shared,
// written in an order unrelated to their ids; with their expected lists.
Memtable shared_triples(uint64_t edges, std::map<TripleKey, std::vector<uint64_t>>& want) {
  Memtable memtable;
  std::mt19937_64 rng(17);
  std::vector<uint64_t> ids(edges);
  for (uint64_t i = 0; i < edges; ++i) ids[i] = 3 * i + 5;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (uint64_t id : ids) {
    EdgeRecord edge;
    edge.id = id;
    edge.from_id = 1 + rng() % 6;
    edge.to_id = 1 + rng() % 6;
    edge.type_id = static_cast<uint32_t>(rng() % 3);
    want[{edge.from_id, edge.to_id, edge.type_id}].push_back(id);
    memtable.apply(UpsertEdgeOp{std::move(edge)});
  }
  for (auto& [triple, list] : want) std::sort(list.begin(), list.end());
  return memtable;
}

Result<std::vector<uint64_t>> ids_by_triple(const SegmentReader& reader, const TripleKey& triple) {
  std::vector<uint64_t> ids;
  QM_RETURN_IF_ERROR(
      reader.append_edge_ids_by_triple(std::get<0>(triple), std::get<1>(triple), std::get<2>(triple), ids));
  return ids;
}

TEST(SegmentLookup, TripleIndexListsEveryEdgeOfATripleAscending) {
  std::map<TripleKey, std::vector<uint64_t>> want;
  const Memtable memtable = shared_triples(3000, want);
  TempDir tmp;
  const SegmentReader reader = write_and_open(tmp, memtable);
  EXPECT_EQ(reader.highest_edge_id(), std::optional<uint64_t>(3 * 2999 + 5));
  for (uint64_t from = 0; from <= 7; ++from) {
    for (uint64_t to = 0; to <= 7; ++to) {
      for (uint32_t type = 0; type <= 3; ++type) {
        const TripleKey triple{from, to, type};
        auto got = ids_by_triple(reader, triple);
        ASSERT_TRUE(got.has_value()) << got.error().fmt();
        auto it = want.find(triple);
        EXPECT_EQ(*got, it == want.end() ? std::vector<uint64_t>{} : it->second) << from << " " << to << " " << type;
      }
    }
  }
}

TEST(SegmentLookup, TruncatedTripleIndexAnswersWholeOrFails) {
  std::map<TripleKey, std::vector<uint64_t>> want;
  const Memtable memtable = shared_triples(24, want);
  TempDir tmp;
  const std::string path = tmp.file("seg") + "/" + EDGE_TRIPLE_INDEX_FILE;
  uint64_t size = 0;
  {
    const SegmentReader reader = write_and_open(tmp, memtable);
    size = reader.edge_triple_index_data().size();
  }
  ASSERT_GT(size, COUNT_HEADER_SIZE);
  for (uint64_t length = size - 1; length + 1 > 0; --length) {
    std::filesystem::resize_file(path, length);
    auto reader = SegmentReader::open(tmp.file("seg"), 1);
    ASSERT_TRUE(reader.has_value()) << reader.error().fmt();
    for (const auto& [triple, ids] : want) {
      auto got = ids_by_triple(*reader, triple);
      if (got.has_value()) {
        // Every entry the search and the walk read was there, so the answer
        // is whole; a file shorter than its count finds nothing.
        EXPECT_EQ(*got, length < COUNT_HEADER_SIZE ? std::vector<uint64_t>{} : ids) << length;
      } else {
        EXPECT_EQ(got.error().kind(), ErrorKind::CorruptRecord) << length;
      }
    }
  }
}

}  // namespace
}  // namespace quillmere
