// Bytes values through the write path: the bytes the log takes, the value
// hashes the memtable keeps for large values, and the hashes a flush writes
// (node_prop_hashes.dat and prop_index.dat), each against the stored form
// written out from its definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "file_util.h"
#include "memtable.h"
#include "props.h"
#include "records.h"
#include "segment_reader.h"
#include "segment_writer.h"
#include "support/bytes.h"
#include "support/stored_bytes.h"
#include "support/temp_dir.h"
#include "wal_codec.h"

namespace quillmere {
namespace {

using testing::hex;
using testing::reference_bytes_value;
using testing::TempDir;

Bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

NodeRecord node(uint64_t id, Props props, uint32_t type_id = 1) {
  NodeRecord n;
  n.id = id;
  n.type_id = type_id;
  n.key = "n" + std::to_string(id);
  n.props = std::move(props);
  n.created_at = 10;
  n.updated_at = 20;
  return n;
}

std::vector<uint64_t> value_hashes(const Props& props) {
  std::vector<uint64_t> hashes;
  for (const PropEntry& entry : props) hashes.push_back(entry.value.value_hash());
  return hashes;
}

std::vector<uint64_t> kept(const Memtable& memtable, uint64_t id) {
  const std::span<const uint64_t> hashes = memtable.kept_value_hashes(id);
  return {hashes.begin(), hashes.end()};
}

uint64_t read_u64(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

TEST(BytesWritePath, TheLogTakesTheReferenceForm) {
  const Bytes bytes = random_bytes(70000, 1);  // an array32 header
  const WalOp op = UpsertNodeOp{node(5, make_props({{"blob", PropValue(bytes)}}))};
  std::string payload;
  ASSERT_TRUE(encode_wal_op(op, payload));
  const std::string props = "\x81\xa4" "blob" + reference_bytes_value(bytes);
  ASSERT_GT(payload.size(), props.size() + 4);
  // The payload ends with the props' length (u32) and their bytes.
  EXPECT_TRUE(payload.ends_with(props));
  const std::string_view length = std::string_view(payload).substr(payload.size() - props.size() - 4, 4);
  EXPECT_EQ(hex(length), hex(std::string{static_cast<char>(props.size() & 0xff),
                                         static_cast<char>((props.size() >> 8) & 0xff),
                                         static_cast<char>((props.size() >> 16) & 0xff), '\0'}));
}

// Which nodes keep their hashes, and that the kept ones follow the record
// through replacements and deletions, by the single and the batched apply.
TEST(BytesWritePath, MemtableKeepsTheHashesOfLargeValuesOnly) {
  PropArray many(KEPT_HASH_MIN_ITEMS, PropValue::make_int(1));
  PropArray fewer(KEPT_HASH_MIN_ITEMS - 1, PropValue::make_int(1));
  struct Case {
    const char* label;
    PropValue value;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"bytes at the threshold", PropValue(random_bytes(KEPT_HASH_MIN_BYTES, 2)), true},
      {"bytes below it", PropValue(random_bytes(KEPT_HASH_MIN_BYTES - 1, 3)), false},
      {"string at the threshold", PropValue::make_string(std::string(KEPT_HASH_MIN_BYTES, 'x')), true},
      {"string below it", PropValue::make_string(std::string(KEPT_HASH_MIN_BYTES - 1, 'x')), false},
      {"array of many items", PropValue(many), true},
      {"array of fewer", PropValue(fewer), false},
      {"int", PropValue::make_int(7), false},
  };
  for (bool batched : {false, true}) {
    Memtable memtable;
    std::vector<WalOp> ops;
    for (size_t i = 0; i < cases.size(); ++i) {
      ops.push_back(UpsertNodeOp{node(i + 1, make_props({{"a", PropValue::make_int(1)}, {"v", cases[i].value}}))});
    }
    if (batched) {
      memtable.apply_batch(std::span<const WalOp>(ops));
    } else {
      for (const WalOp& op : ops) memtable.apply(op);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      const Props& props = std::get<UpsertNodeOp>(ops[i]).node.props;
      EXPECT_EQ(kept(memtable, i + 1), cases[i].kept ? value_hashes(props) : std::vector<uint64_t>{})
          << cases[i].label << (batched ? ", batched" : "");
    }
  }

  Memtable memtable;
  const PropValue big(random_bytes(4000, 4));
  const PropValue small(Bytes{1, 2, 3});
  memtable.apply(UpsertNodeOp{node(1, make_props({{"v", big}}))});
  EXPECT_EQ(kept(memtable, 1), std::vector<uint64_t>{big.value_hash()});
  // Replaced by a small value: nothing kept, the index moves to the new value.
  memtable.apply(UpsertNodeOp{node(1, make_props({{"v", small}}))});
  EXPECT_TRUE(kept(memtable, 1).empty());
  EXPECT_TRUE(memtable.find_nodes_by_prop(1, "v", big).empty());
  EXPECT_EQ(memtable.find_nodes_by_prop(1, "v", small), std::vector<uint64_t>{1});
  // Large again, then replaced by another large value under another type.
  memtable.apply(UpsertNodeOp{node(1, make_props({{"v", big}}))});
  const PropValue other(random_bytes(5000, 5));
  memtable.apply(UpsertNodeOp{node(1, make_props({{"v", other}, {"w", small}}), 2)});
  EXPECT_EQ(kept(memtable, 1), (std::vector<uint64_t>{other.value_hash(), small.value_hash()}));
  EXPECT_TRUE(memtable.find_nodes_by_prop(1, "v", big).empty());
  EXPECT_EQ(memtable.find_nodes_by_prop(2, "v", other), std::vector<uint64_t>{1});
  // Deleted: nothing kept, nothing indexed.
  memtable.apply(DeleteNodeOp{1, 30});
  EXPECT_TRUE(kept(memtable, 1).empty());
  EXPECT_TRUE(memtable.find_nodes_by_prop(2, "v", other).empty());
  EXPECT_TRUE(memtable.prop_index().empty());
  memtable.verify_estimate();
}

// A caller that has the value's hash (the engine, which needs it for the
// segments too) passes it down, and the memtable looks the value up by that
// hash rather than hashing the value again.
TEST(BytesWritePath, MemtableFindTakesTheCallersHash) {
  Memtable memtable;
  const PropValue big(random_bytes(10000, 6));
  memtable.apply(UpsertNodeOp{node(1, make_props({{"v", big}}))});
  EXPECT_EQ(memtable.find_nodes_by_prop(1, "v", big, big.value_hash()), std::vector<uint64_t>{1});
  EXPECT_TRUE(memtable.find_nodes_by_prop(1, "v", big, big.value_hash() ^ 1).empty());
  EXPECT_EQ(memtable.find_nodes_by_prop(1, "v", big), std::vector<uint64_t>{1});
}

// A flush writes, for every node in id order, (name hash, value hash) pairs
// equal to the hashes of the reference forms, whether the memtable kept the
// value hashes or not, and prop_index.dat finds each node by its value.
TEST(BytesWritePath, FlushWritesTheHashesOfTheReferenceForm) {
  struct Expected {
    uint64_t id;
    std::vector<std::pair<std::string, std::string>> props;  // name, reference encoding of the value
  };
  std::vector<WalOp> ops;
  std::vector<Expected> expected;
  // Enough nodes for the bulk apply and for the flush's parallel parts.
  constexpr uint64_t kNodes = 40000;
  for (uint64_t id = 1; id <= kNodes; ++id) {
    const size_t size = id % 3 == 0 ? 700 + id % 50 : id % 40;  // kept and not
    const Bytes bytes = random_bytes(size, id);
    const Bytes tail = {static_cast<uint8_t>(id), 0x80};
    ops.push_back(UpsertNodeOp{node(id, make_props({{"blob", PropValue(bytes)}, {"tail", PropValue(tail)}}))});
    expected.push_back({id, {{"blob", reference_bytes_value(bytes)}, {"tail", reference_bytes_value(tail)}}});
  }
  Memtable memtable;
  memtable.apply_batch(std::move(ops));
  // Rewritten one by one: replacements drop and keep hashes as they go.
  for (uint64_t id = 1; id <= 300; ++id) {
    const Bytes bytes = random_bytes(id % 2 == 0 ? 900 : 9, id + kNodes);
    memtable.apply(UpsertNodeOp{node(id, make_props({{"blob", PropValue(bytes)}}))});
    expected[id - 1].props = {{"blob", reference_bytes_value(bytes)}};
  }

  // The bulk apply kept the hashes of its large values too.
  EXPECT_EQ(kept(memtable, 303).size(), 2u);
  EXPECT_EQ(kept(memtable, 303)[1], fnv1a64(expected[302].props[1].second));
  EXPECT_TRUE(kept(memtable, 301).empty());

  TempDir tmp;
  const std::string dir = tmp.file("seg");
  ASSERT_TRUE(create_dir_all(dir));
  ASSERT_TRUE(write_segment(dir, memtable));
  auto reader = SegmentReader::open(dir, 1);
  ASSERT_TRUE(reader.has_value()) << reader.error().fmt();

  const std::string_view pairs = reader->node_prop_hashes_data();
  size_t at = 0;
  for (const Expected& node : expected) {
    for (const auto& [name, value] : node.props) {
      ASSERT_LE(at + 16, pairs.size());
      ASSERT_EQ(read_u64(pairs, at), fnv1a64(name)) << node.id;
      ASSERT_EQ(read_u64(pairs, at + 8), fnv1a64(value)) << node.id << " " << name;
      at += 16;
    }
  }
  EXPECT_EQ(at, pairs.size());
  for (uint64_t id : {uint64_t{2}, uint64_t{3}, uint64_t{301}, uint64_t{302}, uint64_t{303}, kNodes}) {
    for (const auto& [name, value] : expected[id - 1].props) {
      auto found = reader->find_by_prop(1, fnv1a64(name), fnv1a64(value));
      ASSERT_TRUE(found.has_value()) << found.error().fmt();
      EXPECT_TRUE(std::find(found->begin(), found->end(), id) != found->end()) << id << " " << name;
    }
  }
}

}  // namespace
}  // namespace quillmere
