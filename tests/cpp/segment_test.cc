// Segment directory format, flush writer and reader: golden bytes of every
// file, determinism, the reader's checks and lookups.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include "coding.h"
#include "file_util.h"
#include "mapped_file.h"
#include "segment_format.h"
#include "segment_reader.h"
#include "segment_test_util.h"
#include "segment_writer.h"

namespace quillmere {
namespace {

using testing::ByteBuilder;
using testing::kSegmentFiles;
using testing::TempDir;

// Reads each file named in kSegmentFiles into a map keyed by that name, so that two segment
// directories can be compared file by file.
std::map<std::string, std::string> read_segment_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const char* name : kSegmentFiles) files[name] = testing::read_file(dir + "/" + name);
  return files;
}

// Writes `memtable` into dir/<name> and returns that directory.
std::string write_memtable(const TempDir& tmp, const std::string& name, const Memtable& memtable) {
  // Failures are only recorded with EXPECT, so the path comes back even when writing failed, and
  // the test's later reads of the directory then fail on their own.
  const std::string dir = tmp.file(name);
  EXPECT_TRUE(create_dir_all(dir).has_value());
  auto counts = write_segment(dir, memtable);
  EXPECT_TRUE(counts.has_value()) << counts.error().fmt();
  return dir;
}

// Applies free_order first and fixed_tail after it. SameBytesWhateverTheInsertionOrder shuffles
// only free_order and keeps fixed_tail last, so any memtable built this way must produce the same
// bytes as this one.
Memtable golden_memtable() {
  Memtable memtable;
  const auto ops = testing::golden_fixture_ops();
  testing::apply_all(memtable, ops.free_order);
  testing::apply_all(memtable, ops.fixed_tail);
  return memtable;
}

// Opens the segment under the reader id `id` (1 unless given). A failure is recorded against the
// running test instead of being returned to the caller.
SegmentReader open_ok(const std::string& dir, uint64_t id = 1) {
  auto reader = SegmentReader::open(dir, id);
  if (!reader) ADD_FAILURE() << reader.error().fmt();
  return std::move(*reader);
}

// Every edge id the segment lists under a triple, ascending.
std::vector<uint64_t> triple_ids(const SegmentReader& reader, uint64_t from_id, uint64_t to_id, uint32_t type_id) {
  // The reader appends to a caller-owned vector. Sorting afterwards makes comparisons independent
  // of append order. On error, whatever was appended so far is still returned after the failure is
  // recorded.
  std::vector<uint64_t> ids;
  if (Status listed = reader.append_edge_ids_by_triple(from_id, to_id, type_id, ids); !listed) {
    ADD_FAILURE() << listed.error().fmt();
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- Names and codes ---------------------------------------------------------------

TEST(SegmentFormat, DirectoryNames) {
  // Numbers are zero-padded to at least four digits and printed in full when wider: 42 gives
  // seg_0042 and 10000 gives seg_10000. Full paths place the name under <db>/segments.
  EXPECT_EQ(segment_dir_name(42), "seg_0042");
  EXPECT_EQ(segment_dir_name(7), "seg_0007");
  EXPECT_EQ(segment_dir_name(10000), "seg_10000");
  EXPECT_EQ(segment_tmp_dir_name(42), "seg_0042.tmp");
  EXPECT_EQ(segment_dir("/db", 7), "/db/segments/seg_0007");
  EXPECT_EQ(segment_tmp_dir("/db", 10000), "/db/segments/seg_10000.tmp");
}

// Apart from the open end (code 0) and -1, each valid_to is stored as valid_to + 1 in wrapping
// unsigned arithmetic. So 5 gives 6, -2 wraps to 2^64 - 1, and INT64_MIN gives 2^63 + 1.
TEST(SegmentFormat, ValidToCodes) {
  struct Case {
    int64_t valid_to;
    uint64_t code;
    int64_t reads_back;
  } cases[] = {
      {VALID_FOREVER, 0, VALID_FOREVER},
      {0, 1, 0},
      {5, 6, 5},
      {-2, UINT64_MAX, -2},
      // -1 + 1 would be the open-end code; -1 takes the unused code 2^63.
      {-1, uint64_t{1} << 63, -1},
      {INT64_MIN, uint64_t{1} << 63 | 1, INT64_MIN},
      {INT64_MAX - 1, INT64_MAX, INT64_MAX - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_valid_to(c.valid_to), c.code) << c.valid_to;
    EXPECT_EQ(decode_valid_to(c.code), c.reads_back) << c.valid_to;
  }
  // Files written before -1 had its own code stored it as 2^64 - 1: those
  // entries keep reading as -2.
  EXPECT_EQ(decode_valid_to(UINT64_MAX), -2);
}

// The key length is stored as a u16 (see the .u16(1) prefixes in the golden nodes.dat), so 65535
// bytes is the longest key that fits.
TEST(SegmentFormat, KeyLengthLimit) {
  NodeRecord node;
  node.key.assign(65535, 'k');
  std::string buffer;
  ASSERT_TRUE(encode_node_record(node, buffer).has_value());
  // 30 fixed bytes (u32 type, u16 key length, two i64, f32, u32 props length) plus the key, plus
  // one byte 0x80 for the empty props map. The same sum gives node 2's 32-byte golden record.
  EXPECT_EQ(buffer.size(), 30u + 65535u + 1u);
  EXPECT_EQ(*node_record_size(node), buffer.size());
  // At 65536 bytes the encoder and the size function must both refuse, with equal errors, so that
  // a size computed ahead never promises a record the encoder will not write.
  node.key.push_back('k');
  const Status encoded = encode_node_record(node, buffer);
  const Result<uint64_t> sized = node_record_size(node);
  ASSERT_FALSE(encoded.has_value());
  ASSERT_FALSE(sized.has_value());
  EXPECT_EQ(encoded.error().fmt(), "serialization error: node key exceeds maximum length of 65535 bytes");
  EXPECT_EQ(sized.error(), encoded.error());
}

TEST(SegmentFormat, RecordsRoundTrip) {
  NodeRecord node;
  node.id = 77;
  node.type_id = 3;
  // "héllo" contains a two-byte UTF-8 character, so the key round-trips through the reader's UTF-8
  // check.
  node.key = "héllo";
  node.props = testing::one_prop("p", PropValue::make_float(1.5));
  node.created_at = -5;
  node.updated_at = 9;
  node.weight = 0.75f;
  std::string buffer;
  ASSERT_TRUE(encode_node_record(node, buffer).has_value());
  EXPECT_EQ(*node_record_size(node), buffer.size());
  // Records do not contain their own id (the id table holds it), so decoding takes the id as an
  // argument. The edge decoded below with 5 reports id 5.
  auto decoded = decode_node_record(buffer, 0, 77);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().fmt();
  EXPECT_EQ(decoded->key, node.key);
  EXPECT_TRUE(props_eq(decoded->props, node.props));
  EXPECT_EQ(decoded->created_at, -5);
  EXPECT_EQ(decoded->weight, 0.75f);

  EdgeRecord edge;
  edge.from_id = 1;
  edge.to_id = 2;
  edge.type_id = 9;
  // -1 is the value that needs a special code inside adjacency entries. Here it goes through the
  // record format, which stores plain i64.
  edge.valid_from = -1;
  edge.valid_to = -1;
  ASSERT_TRUE(encode_edge_record(edge, buffer).has_value());
  EXPECT_EQ(*edge_record_size(edge), buffer.size());
  auto edge_back = decode_edge_record(buffer, 0, 5);
  ASSERT_TRUE(edge_back.has_value());
  EXPECT_EQ(edge_back->id, 5u);
  EXPECT_EQ(edge_back->valid_to, -1);  // records keep -1 exactly
}

// ---- Golden bytes of the flush writer --------------------------------------------------

// Every file of the golden fixture, laid out by hand.
std::map<std::string, std::string> golden_files() {
  // Each props blob is a one-entry map from name to a one-entry map of value kind to value. The
  // value hashes below are taken over that inner map alone: props_n with its first three bytes
  // removed.
  const std::string props_n = ByteBuilder().hex("81 a1 6e 81 a3 49 6e 74 05").bytes();  // {"n": Int 5}
  const std::string props_s = ByteBuilder().hex("81 a1 73 81 a6 53 74 72 69 6e 67 a1 78").bytes();  // {"s": "x"}
  const std::string props_w = ByteBuilder().hex("81 a1 77 81 a4 42 6f 6f 6c c3").bytes();  // {"w": true}
  const std::string props_empty = ByteBuilder().hex("80").bytes();
  // Name hashes are FNV-1a 64 of the bare name. They are computed by the test's own hash function,
  // not by the engine's.
  const uint64_t name_n = testing::test_fnv1a64("n");
  const uint64_t name_s = testing::test_fnv1a64("s");
  const uint64_t value_5 = testing::test_fnv1a64(ByteBuilder().hex("81 a3 49 6e 74 05").bytes());
  const uint64_t value_x = testing::test_fnv1a64(ByteBuilder().hex("81 a6 53 74 72 69 6e 67 a1 78").bytes());
  const int64_t forever = VALID_FOREVER;
  std::map<std::string, std::string> f;

  // Four magic bytes, then the format version 5 as a little-endian u32, eight bytes in all. The
  // magic and version are what the reader checks in FormatVersionChecks.
  f["format.ver"] = ByteBuilder().hex("45 47 52 4d 05 00 00 00").bytes();

  // Records: node 1 (40 bytes) at 56, node 2 (32) at 96, node 3 (44) at 128.
  f["nodes.dat"] = ByteBuilder()
                       .u64(3).u64(1).u64(56).u64(2).u64(96).u64(3).u64(128)
                       .u32(1).u16(1).str("a").i64(100).i64(200).f32(1.0f).u32(9).str(props_n)
                       .u32(1).u16(1).str("b").i64(101).i64(201).f32(0.5f).u32(1).str(props_empty)
                       .u32(2).u16(1).str("a").i64(102).i64(150).f32(2.0f).u32(13).str(props_s)
                       .bytes();
  // Records: edge 10 (61) at 72, 11 (70) at 133, 12 (61) at 203, 13 (61) at 264.
  f["edges.dat"] = ByteBuilder()
                       .u64(4).u64(10).u64(72).u64(11).u64(133).u64(12).u64(203).u64(13).u64(264)
                       .u64(1).u64(2).u32(7).i64(1000).i64(1001).f32(1.0f).i64(0).i64(forever).u32(1).str(props_empty)
                       .u64(1).u64(2).u32(7).i64(1002).i64(1003).f32(0.25f).i64(5).i64(0).u32(10).str(props_w)
                       .u64(1).u64(1).u32(3).i64(1004).i64(1005).f32(1.0f).i64(-1).i64(-1).u32(1).str(props_empty)
                       .u64(2).u64(4).u32(7).i64(1006).i64(1007).f32(1.0f).i64(0).i64(forever).u32(1).str(props_empty)
                       .bytes();

  // Self-loop entry: delta 12, neighbour 1, weight 1.0, valid_from -1 (ten
  // bytes), valid_to -1 stored as code 2^63 (ten bytes), 26 bytes.
  const std::string loop_entry =
      ByteBuilder().hex("0c 01 00 00 80 3f ff ff ff ff ff ff ff ff ff 01 80 80 80 80 80 80 80 80 80 01").bytes();
  // A count, then 24-byte entries (u64 node, u32 edge type, u64 offset into adj_out.dat, u32 entry
  // count), sorted by node then type. Node 1 type 3 sits at 0 (the 26-byte loop), node 1 type 7 at
  // 26, and node 2 at 26 + 8 + 8 = 42.
  f["adj_out.idx"] = ByteBuilder()
                         .u64(3)
                         .u64(1).u32(3).u64(0).u32(1)
                         .u64(1).u32(7).u64(26).u32(2)
                         .u64(2).u32(7).u64(42).u32(1)
                         .bytes();
  // Each entry holds a varint edge-id delta, a varint neighbour, an f32 weight, a varint
  // valid_from and a varint valid_to code. The delta restarts in each group: edge 11 follows 10 as
  // 01, while edge 13 opens its own group as 0d. Edge 11's valid_to 0 is stored as code 01.
  f["adj_out.dat"] = ByteBuilder()
                         .str(loop_entry)
                         .hex("0a 02 00 00 80 3f 00 00")  // edge 10 -> 2, open end
                         .hex("01 02 00 00 80 3e 05 01")  // edge 11 (delta 1) -> 2, 0.25, [5, 0)
                         .hex("0d 04 00 00 80 3f 00 00")  // edge 13 -> 4
                         .bytes();
  // Node 4's own lists went with its deletion.
  f["adj_in.idx"] = ByteBuilder()
                        .u64(2)
                        .u64(1).u32(3).u64(0).u32(1)
                        .u64(2).u32(7).u64(26).u32(2)
                        .bytes();
  // Incoming lists are keyed by target, so the neighbour byte is the source, 01 for both edges
  // from node 1. Edge 13 appears only in adj_out, because its target is the deleted node 4.
  f["adj_in.dat"] = ByteBuilder()
                        .str(loop_entry)
                        .hex("0a 01 00 00 80 3f 00 00")
                        .hex("01 01 00 00 80 3e 05 01")
                        .bytes();

  // A count, one u64 offset per entry, then entries of u32 type, u64 node id, u16 length and key.
  // Each 1-byte key makes an entry 15 bytes: 8 + 3 * 8 = 32, then 47, then 62. Entries are ordered
  // by type and then key.
  f["key_index.dat"] = ByteBuilder()
                           .u64(3).u64(32).u64(47).u64(62)
                           .u32(1).u64(1).u16(1).str("a")
                           .u32(1).u64(2).u16(1).str("b")
                           .u32(2).u64(3).u16(1).str("a")
                           .bytes();
  // A count, 16-byte entries (u32 type, u64 offset, u32 id count), then the id arrays. Type 1's
  // ids start at 8 + 2 * 16 = 40, and type 2's start two ids later, at 56.
  f["node_type_index.dat"] = ByteBuilder()
                                 .u64(2)
                                 .u32(1).u64(40).u32(2)
                                 .u32(2).u64(56).u32(1)
                                 .u64(1).u64(2).u64(3)
                                 .bytes();
  // Same layout as node_type_index.dat. Type 7's three edges start at 48, after type 3's single
  // edge 12.
  f["edge_type_index.dat"] = ByteBuilder()
                                 .u64(2)
                                 .u32(3).u64(40).u32(1)
                                 .u32(7).u64(48).u32(3)
                                 .u64(12).u64(10).u64(11).u64(13)
                                 .bytes();
  // A count, 32-byte entries (u32 type, u64 name hash, u64 value hash, u64 offset, u32 count),
  // then the id arrays at 8 + 2 * 32 = 72 and 80. Node 2 has no properties and so has no entry.
  f["prop_index.dat"] = ByteBuilder()
                            .u64(2)
                            .u32(1).u64(name_n).u64(value_5).u64(72).u32(1)
                            .u32(2).u64(name_s).u64(value_x).u64(80).u32(1)
                            .u64(1).u64(3)
                            .bytes();
  // One 28-byte entry per edge (u64 from, u64 to, u32 type, u64 edge id), sorted by the triple and
  // then by id. Edges 10 and 11 share the triple (1, 2, 7) and sit next to each other.
  f["edge_triple_index.dat"] = ByteBuilder()
                                   .u64(4)
                                   .u64(1).u64(1).u32(3).u64(12)
                                   .u64(1).u64(2).u32(7).u64(10)
                                   .u64(1).u64(2).u32(7).u64(11)
                                   .u64(2).u64(4).u32(7).u64(13)
                                   .bytes();
  // 20-byte entries of u32 type, i64 time and u64 node id, sorted by type then time. The times are
  // the nodes' updated_at values, so node 3 (150) comes after both type-1 nodes.
  f["timestamp_index.dat"] = ByteBuilder()
                                 .u64(3)
                                 .u32(1).i64(200).u64(1)
                                 .u32(1).i64(201).u64(2)
                                 .u32(2).i64(150).u64(3)
                                 .bytes();
  // A count, then 17-byte entries of u8 kind (0 for a node, 1 for an edge), u64 id and i64 value.
  // Edge 99 has no record in this segment, yet its deletion is still written.
  f["tombstones.dat"] = ByteBuilder().u64(2).u8(0).u64(4).i64(300).u8(1).u64(99).i64(400).bytes();
  // One entry per node in id order, with the record offset and length from nodes.dat.
  // prop_hash_offset is a byte offset into node_prop_hashes.dat: node 1 at 0 with one pair, then
  // nodes 2 and 3 both at 16, since node 2 lists none.
  f["node_meta.dat"] = ByteBuilder()
                           .u64(3)
                           .u64(1).u64(56).u32(40).u32(1).i64(200).f32(1.0f).u16(1).u64(0).u32(1).u16(0)
                           .u64(2).u64(96).u32(32).u32(1).i64(201).f32(0.5f).u16(1).u64(16).u32(0).u16(0)
                           .u64(3).u64(128).u32(44).u32(2).i64(150).f32(2.0f).u16(1).u64(16).u32(1).u16(0)
                           .bytes();
  // 16-byte pairs of (name hash, value hash), node by node in id order. This file has no count
  // header.
  f["node_prop_hashes.dat"] = ByteBuilder().u64(name_n).u64(value_5).u64(name_s).u64(value_x).bytes();
  // One entry per edge: id, record offset and length in edges.dat, endpoints, type, the record's
  // second timestamp and weight. valid_from and valid_to are plain i64 here, so forever and -1
  // appear as they are, not as adjacency codes.
  f["edge_meta.dat"] =
      ByteBuilder()
          .u64(4)
          .u64(10).u64(72).u32(61).u64(1).u64(2).u32(7).i64(1001).f32(1.0f).i64(0).i64(forever).u32(0)
          .u64(11).u64(133).u32(70).u64(1).u64(2).u32(7).i64(1003).f32(0.25f).i64(5).i64(0).u32(0)
          .u64(12).u64(203).u32(61).u64(1).u64(1).u32(3).i64(1005).f32(1.0f).i64(-1).i64(-1).u32(0)
          .u64(13).u64(264).u32(61).u64(2).u64(4).u32(7).i64(1007).f32(1.0f).i64(0).i64(forever).u32(0)
          .bytes();
  // Seventeen files in all, which the golden test asserts before comparing.
  return f;
}

// Hex dumps are compared so that a mismatch prints readable bytes. actual.at throws if a golden
// file is missing from kSegmentFiles.
TEST(SegmentWriter, GoldenBytesOfEveryFile) {
  TempDir tmp;
  Memtable memtable = golden_memtable();
  const std::string dir = tmp.file("seg_0001.tmp");
  ASSERT_TRUE(create_dir_all(dir).has_value());
  auto counts = write_segment(dir, memtable);
  ASSERT_TRUE(counts.has_value()) << counts.error().fmt();
  // Three nodes and four edges remain: node 4 and edge 99 leave only tombstones.
  EXPECT_EQ(counts->node_count, 3u);
  EXPECT_EQ(counts->edge_count, 4u);
  const auto expected = golden_files();
  const auto actual = read_segment_files(dir);
  ASSERT_EQ(expected.size(), 17u);
  for (const auto& [name, bytes] : expected) {
    EXPECT_EQ(testing::hex_dump(actual.at(name)), testing::hex_dump(bytes)) << name;
  }
}

// The shuffle seed is fixed, so each round is reproducible. Each round writes its own directory,
// and the raw bytes of every file are compared with the reference.
TEST(SegmentWriter, SameBytesWhateverTheInsertionOrder) {
  TempDir tmp;
  const auto reference = read_segment_files(write_memtable(tmp, "reference", golden_memtable()));
  auto ops = testing::golden_fixture_ops();
  std::mt19937 rng(12345);
  for (int round = 0; round < 8; ++round) {
    std::shuffle(ops.free_order.begin(), ops.free_order.end(), rng);
    Memtable fresh;
    testing::apply_all(fresh, ops.free_order);
    testing::apply_all(fresh, ops.fixed_tail);
    const auto files = read_segment_files(write_memtable(tmp, "round" + std::to_string(round), fresh));
    for (const auto& [name, bytes] : reference) EXPECT_EQ(files.at(name), bytes) << name << " round " << round;
  }
}

// The deletions are applied as edge 8, node 5, node 3. The expected tombstones come out as nodes
// before edges and ids ascending, so the file does not depend on apply order.
TEST(SegmentWriter, OnlyDeletionsGiveZeroCountFiles) {
  TempDir tmp;
  Memtable memtable;
  memtable.apply(DeleteEdgeOp{8, 20});
  memtable.apply(DeleteNodeOp{5, 10});
  memtable.apply(DeleteNodeOp{3, 11});
  const auto files = read_segment_files(write_memtable(tmp, "seg", memtable));
  // Files with a count header hold only a zero u64 count. The three files without a header are
  // empty.
  const std::string zero_count(8, '\0');
  for (const char* name : {"nodes.dat", "edges.dat", "node_meta.dat", "edge_meta.dat", "key_index.dat",
                           "node_type_index.dat", "edge_type_index.dat", "prop_index.dat", "edge_triple_index.dat",
                           "timestamp_index.dat", "adj_out.idx", "adj_in.idx"}) {
    EXPECT_EQ(files.at(name), zero_count) << name;
  }
  for (const char* name : {"node_prop_hashes.dat", "adj_out.dat", "adj_in.dat"}) EXPECT_EQ(files.at(name), "") << name;
  EXPECT_EQ(files.at("tombstones.dat"),
            ByteBuilder().u64(3).u8(0).u64(3).i64(11).u8(0).u64(5).i64(10).u8(1).u64(8).i64(20).bytes());
}

// Ids 1, 128 and 256 give deltas 1, 127 and 128. 127 is the largest one-byte varint, so the third
// delta needs two bytes, 80 01.
TEST(SegmentWriter, EdgeIdGapsOf127And128) {
  TempDir tmp;
  Memtable memtable;
  for (uint64_t id : {1, 128, 256}) {
    memtable.apply(testing::edge_op(id, 5, 6, 2, {}, 0, 0, 1.0f, 0, VALID_FOREVER));
  }
  const std::string dir = write_memtable(tmp, "seg", memtable);
  EXPECT_EQ(testing::hex_dump(testing::read_file(dir + "/adj_out.dat")),
            testing::hex_dump(ByteBuilder()
                                  .hex("01 06 00 00 80 3f 00 00")     // first entry: the id itself
                                  .hex("7f 06 00 00 80 3f 00 00")     // gap 127: one byte
                                  .hex("80 01 06 00 00 80 3f 00 00")  // gap 128: two bytes
                                  .bytes()));
}

TEST(SegmentWriter, FormatVersionIsEightBytes) {
  TempDir tmp;
  ASSERT_TRUE(write_format_version(tmp.path()).has_value());
  EXPECT_EQ(testing::read_file(tmp.file("format.ver")), std::string("EGRM\x05\0\0\0", 8));
}

// A second ensure_segments_dir succeeds. Installing renames the .tmp directory to its final name
// inside segments/, and a missing source gives an Io error.
TEST(SegmentWriter, InstallAndEnsureSegmentsDir) {
  TempDir tmp;
  ASSERT_TRUE(ensure_segments_dir(tmp.path()).has_value());
  ASSERT_TRUE(ensure_segments_dir(tmp.path()).has_value());  // already there
  const std::string segments = segments_root(tmp.path());
  ASSERT_TRUE(create_dir_all(segment_tmp_dir(tmp.path(), 42)).has_value());
  ASSERT_TRUE(install_segment_dir(segments, segment_tmp_dir_name(42), segment_dir_name(42)).has_value());
  EXPECT_TRUE(*path_exists(segment_dir(tmp.path(), 42)));
  EXPECT_FALSE(*path_exists(segment_tmp_dir(tmp.path(), 42)));
  auto missing = install_segment_dir(segments, "seg_0099.tmp", "seg_0099");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// write_segment does not create its directory, which is why every other test calls create_dir_all
// first.
TEST(SegmentWriter, FailsWhenTheDirectoryIsMissing) {
  TempDir tmp;
  auto result = write_segment(tmp.file("absent"), golden_memtable());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
}

// ---- Reader: open ----------------------------------------------------------------------

class SegmentReaderTest : public ::testing::Test {
 protected:
  // Each test starts from the golden segment in seg_0001. put changes files on disk, so tests call
  // put before opening the reader they check.
  void SetUp() override { dir_ = write_memtable(tmp_, "seg_0001", golden_memtable()); }
  void put(const std::string& name, std::string_view bytes) { testing::write_file(dir_ + "/" + name, bytes); }
  // Replaces nodes.dat, giving node_meta.dat the same count: open refuses a
  // segment whose two counts differ.
  void put_nodes(const std::string& bytes) {
    put("nodes.dat", bytes);
    std::string meta = testing::read_file(dir_ + "/node_meta.dat");
    // Copies only the first eight bytes (the count) of the new nodes.dat over node_meta.dat's
    // count and keeps the rest of node_meta.dat.
    meta.replace(0, 8, bytes.substr(0, 8));
    put("node_meta.dat", meta);
  }
  Result<SegmentReader> open() { return SegmentReader::open(dir_, 1); }
  // Returns "opened" on success, so a single string comparison also shows an unexpected success.
  std::string open_error() {
    auto reader = open();
    return reader ? std::string("opened") : reader.error().fmt();
  }

  TempDir tmp_;
  std::string dir_;
};

TEST_F(SegmentReaderTest, FormatVersionChecks) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string("EGRM\x05\0\0\0\0", 9), "corrupt record: format.ver has invalid size 9 (expected 8)"},
      {"", "corrupt record: format.ver has invalid size 0 (expected 8)"},
      {std::string("EGRM\x04\0\0\0", 8), "corrupt record: segment format version 4 is too old (minimum supported: 5)"},
      {std::string("EGRM\x06\0\0\0", 8), "corrupt record: segment format version 6 is newer than supported version 5"},
      {std::string("EGRX\x05\0\0\0", 8),
       "corrupt record: format.ver has invalid magic [69, 71, 82, 88] (expected [69, 71, 82, 77])"},
  };
  for (const Case& c : cases) {
    put("format.ver", c.bytes);
    EXPECT_EQ(open_error(), c.error);
  }
  // A missing format.ver is read as version 0, so it fails as too old instead of as an Io error.
  ASSERT_EQ(::unlink((dir_ + "/format.ver").c_str()), 0);
  EXPECT_EQ(open_error(), "corrupt record: segment format version 0 is too old (minimum supported: 5)");
}

// The five optional files are removed together, and the lookups that depend on them answer empty.
// Each required file is restored before the next one is removed, so each Io failure comes from
// exactly one missing file.
TEST_F(SegmentReaderTest, RequiredAndOptionalFiles) {
  for (const char* optional : {"prop_index.dat", "node_type_index.dat", "edge_type_index.dat", "edge_triple_index.dat",
                               "node_prop_hashes.dat"}) {
    ASSERT_EQ(::unlink((dir_ + "/" + optional).c_str()), 0);
  }
  {
    SegmentReader reader = open_ok(dir_);
    EXPECT_TRUE(reader.find_by_prop(1, testing::test_fnv1a64("n"), 0)->empty());
    EXPECT_TRUE(reader.node_ids_by_type(1)->empty());
    EXPECT_TRUE(triple_ids(reader, 1, 2, 7).empty());
    EXPECT_TRUE(reader.node_prop_hashes_data().empty());
  }
  for (const char* required : {"node_meta.dat", "tombstones.dat", "adj_in.dat", "timestamp_index.dat"}) {
    const std::string saved = testing::read_file(dir_ + "/" + required);
    ASSERT_EQ(::unlink((dir_ + "/" + required).c_str()), 0);
    auto reader = open();
    ASSERT_FALSE(reader.has_value()) << required;
    EXPECT_EQ(reader.error().kind(), ErrorKind::Io) << required;
    put(required, saved);
  }
}

TEST(MappedFile, AbsentEmptyAndFailingPaths) {
  TempDir tmp;
  testing::write_file(tmp.file("empty"), "");
  testing::write_file(tmp.file("file"), "abc");
  EXPECT_TRUE(MappedFile::map(tmp.file("empty"))->empty());
  EXPECT_EQ(MappedFile::map(tmp.file("file"))->bytes(), "abc");
  EXPECT_FALSE(MappedFile::map(tmp.file("absent")).has_value());
  EXPECT_TRUE(MappedFile::map_if_exists(tmp.file("absent"))->empty());
  // A path through a regular file fails with ENOTDIR, and map_if_exists treats that like an absent
  // file.
  EXPECT_TRUE(MappedFile::map_if_exists(tmp.file("file/below"))->empty());  // ENOTDIR
  // Any other failure is an error, not an absent file.
  auto too_long = MappedFile::map_if_exists(tmp.file(std::string(300, 'x')));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::Io);
  auto directory = MappedFile::map_if_exists(tmp.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind(), ErrorKind::Io);
  // Moving keeps views valid.
  MappedFile a = std::move(*MappedFile::map(tmp.file("file")));
  std::string_view view = a.bytes();
  MappedFile b = std::move(a);
  EXPECT_EQ(view, "abc");
  EXPECT_TRUE(a.empty());
}

TEST(Tombstones, ParseRules) {
  // Files shorter than the 8-byte count parse as no tombstones.
  for (size_t length = 0; length < 8; ++length) {
    auto t = parse_tombstones(std::string(length, '\x01'));
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->nodes.empty() && t->edges.empty());
  }
  // Count 3 but two 17-byte entries: 8 + 2 * 17 = 42 bytes, so the third entry (index 2) would
  // start at offset 42, which is the end of the file.
  const std::string two = ByteBuilder().u64(3).u8(0).u64(4).i64(1).u8(1).u64(5).i64(1).bytes();
  ASSERT_EQ(two.size(), 42u);
  auto truncated = parse_tombstones(two);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().fmt(), "corrupt record: tombstone entry 2 at offset 42 exceeds file length 42");

  // The entry of kind 2 lands in neither set, and bytes past the counted entries are not read.
  auto kinds = parse_tombstones(ByteBuilder().u64(3).u8(2).u64(7).i64(0).u8(0).u64(8).i64(0).u8(1).u64(9).i64(0)
                                    .str("trailing bytes are ignored").bytes());
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(kinds->nodes, IdSet({8}));
  EXPECT_EQ(kinds->edges, IdSet({9}));

  // A huge count over a short file fails without reserving for the count.
  auto huge = parse_tombstones(ByteBuilder().u64(UINT64_MAX).bytes());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "tombstone entry 0 at offset 8 exceeds file length 8");
}

// ---- Reader: lookups ---------------------------------------------------------------------

TEST_F(SegmentReaderTest, PointLookups) {
  // The id passed to open is the reader's id, 7 here, and is separate from any directory name.
  SegmentReader reader = open_ok(dir_, 7);
  EXPECT_EQ(reader.id(), 7u);
  EXPECT_EQ(reader.node_count(), 3u);
  EXPECT_EQ(reader.edge_count(), 4u);
  EXPECT_EQ(reader.format_version(), 5u);
  EXPECT_EQ(reader.deleted_nodes(), IdSet({4}));
  EXPECT_EQ(reader.deleted_edges(), IdSet({99}));

  auto node = reader.get_node(3);
  ASSERT_TRUE(node.has_value() && node->has_value());
  EXPECT_EQ((*node)->id, 3u);
  EXPECT_EQ((*node)->type_id, 2u);
  EXPECT_EQ((*node)->key, "a");
  EXPECT_EQ((*node)->created_at, 102);
  EXPECT_EQ((*node)->updated_at, 150);
  EXPECT_EQ((*node)->weight, 2.0f);
  EXPECT_TRUE(props_eq((*node)->props, testing::one_prop("s", PropValue::make_string("x"))));
  EXPECT_FALSE(reader.get_node(4)->has_value());
  EXPECT_FALSE(reader.get_node(0)->has_value());
  EXPECT_FALSE(reader.get_node(1000)->has_value());
  EXPECT_EQ(*reader.node_offset(2), std::optional<uint64_t>(96));

  auto edge = reader.get_edge(12);
  ASSERT_TRUE(edge.has_value() && edge->has_value());
  EXPECT_EQ((*edge)->from_id, 1u);
  EXPECT_EQ((*edge)->to_id, 1u);
  EXPECT_EQ((*edge)->valid_from, -1);
  EXPECT_EQ((*edge)->valid_to, -1);
  EXPECT_FALSE(reader.get_edge(99)->has_value());

  // node_meta and edge_meta take a position in the table, not an id: position 1 is node 2 and edge
  // 11, and position 3 is past the three node entries.
  const NodeMeta meta = *reader.node_meta(1);
  EXPECT_EQ(meta.node_id, 2u);
  EXPECT_EQ(meta.record_offset, 96u);
  EXPECT_EQ(meta.prop_hash_offset, 16u);
  EXPECT_EQ(meta.prop_hash_count, 0u);
  const EdgeMeta edge_meta = *reader.edge_meta(1);
  EXPECT_EQ(edge_meta.edge_id, 11u);
  EXPECT_EQ(edge_meta.valid_from, 5);
  EXPECT_EQ(edge_meta.valid_to, 0);
  EXPECT_FALSE(reader.node_meta(3).has_value());
}

// Keys match only on the exact (type, key) pair: a prefix, an extension, the empty key or another
// type finds nothing.
TEST_F(SegmentReaderTest, IndexLookups) {
  SegmentReader reader = open_ok(dir_);
  struct KeyCase {
    uint32_t type_id;
    std::string key;
    std::optional<uint64_t> id;
  } keys[] = {{1, "a", 1},  {1, "b", 2},   {2, "a", 3},  {2, "zz", {}},
              {1, "", {}}, {1, "ab", {}}, {0, "a", {}}, {3, "a", {}}};
  for (const KeyCase& c : keys) EXPECT_EQ(*reader.find_node_by_key(c.type_id, c.key), c.id) << c.type_id << c.key;

  EXPECT_EQ(triple_ids(reader, 1, 2, 7), std::vector<uint64_t>({10, 11}));
  EXPECT_EQ(triple_ids(reader, 1, 1, 3), std::vector<uint64_t>({12}));
  EXPECT_EQ(triple_ids(reader, 2, 4, 7), std::vector<uint64_t>({13}));
  EXPECT_TRUE(triple_ids(reader, 2, 4, 8).empty());

  EXPECT_EQ(*reader.node_ids_by_type(1), std::vector<uint64_t>({1, 2}));
  EXPECT_EQ(*reader.node_ids_by_type(2), std::vector<uint64_t>({3}));
  EXPECT_TRUE(reader.node_ids_by_type(5)->empty());
  EXPECT_EQ(*reader.edge_ids_by_type(7), std::vector<uint64_t>({10, 11, 13}));

  const uint64_t name_n = testing::test_fnv1a64("n");
  EXPECT_EQ(*reader.find_by_prop(1, name_n, PropValue::make_int(5).value_hash()), std::vector<uint64_t>({1}));
  // The value hash covers the value's kind as well as its number, so UInt 5 does not find the Int
  // 5 entry.
  EXPECT_TRUE(reader.find_by_prop(1, name_n, PropValue::make_uint(5).value_hash())->empty());

  struct TimeCase {
    uint32_t type_id;
    int64_t from, to;
    std::vector<uint64_t> ids;
  } times[] = {{1, 200, 201, {1, 2}}, {1, 201, 201, {2}}, {1, 0, 199, {}}, {2, 150, 150, {3}},
               {1, INT64_MIN, INT64_MAX, {1, 2}}, {1, 201, 200, {}}, {3, 0, 1000, {}}};
  // Time ranges include both ends (201..201 finds node 2). A reversed range finds nothing, and the
  // full int64 range finds every node of the type.
  for (const TimeCase& c : times) EXPECT_EQ(*reader.find_by_time_range(c.type_id, c.from, c.to), c.ids);
}

TEST_F(SegmentReaderTest, TombstoneHidesARecordOfTheSameSegment) {
  // Node 1 (kind 0) and edge 10 (kind 1) are tombstoned inside their own segment.
  put("tombstones.dat", ByteBuilder().u64(2).u8(0).u64(1).i64(5).u8(1).u64(10).i64(5).bytes());
  SegmentReader reader = open_ok(dir_);
  // The id table still lists node 1, while record reads and every index lookup filter it out.
  EXPECT_TRUE(reader.node_offset(1)->has_value());
  EXPECT_FALSE(reader.get_node(1)->has_value());
  EXPECT_FALSE(reader.get_edge(10)->has_value());
  EXPECT_EQ(*reader.node_ids_by_type(1), std::vector<uint64_t>({2}));
  EXPECT_EQ(*reader.edge_ids_by_type(7), std::vector<uint64_t>({11, 13}));
  EXPECT_TRUE(reader.find_by_prop(1, testing::test_fnv1a64("n"), PropValue::make_int(5).value_hash())->empty());
  EXPECT_EQ(*reader.find_by_time_range(1, 0, 1000), std::vector<uint64_t>({2}));
}

TEST_F(SegmentReaderTest, IdTableEdgeCases) {
  // A zero count: every id misses without any read past the header.
  put_nodes(ByteBuilder().u64(0).bytes());
  {
    SegmentReader reader = open_ok(dir_);
    for (uint64_t id : {0, 1, 2, 3, 4}) EXPECT_FALSE(reader.get_node(id)->has_value());
  }
  // Count 4 but a table of one entry (id 5): probes inside the file answer,
  // probes beyond it fail.
  put_nodes(ByteBuilder().u64(4).u64(5).u64(24).bytes());
  {
    SegmentReader reader = open_ok(dir_);
    // mid = 2 first: 8 + 32 = 40 > 24.
    auto far = reader.node_offset(5);
    ASSERT_FALSE(far.has_value());
    EXPECT_EQ(far.error().fmt(), "corrupt record: u64 read at offset 40 exceeds data length 24");
  }
  // With count 1 the single entry is probed directly. Its offset 24 is the end of the 24-byte
  // file, so the record's first u32 read fails.
  put_nodes(ByteBuilder().u64(1).u64(5).u64(24).bytes());
  {
    SegmentReader reader = open_ok(dir_);
    EXPECT_EQ(*reader.node_offset(5), std::optional<uint64_t>(24));
    auto decode = reader.get_node(5);  // the record itself is missing
    ASSERT_FALSE(decode.has_value());
    EXPECT_EQ(decode.error().fmt(), "corrupt record: u32 read at offset 24 exceeds data length 24");
  }
  // A count whose probe offset overflows 64 bits.
  put_nodes(ByteBuilder().u64(uint64_t{1} << 63).u64(5).u64(24).bytes());
  {
    SegmentReader reader = open_ok(dir_);
    auto overflow = reader.node_offset(5);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().fmt(), "corrupt record: u64 offset overflow");
  }
}

// Type 1's two ids would run past 2^64. Type 2's array starts at 40 in a 48-byte file, so its
// first id (77) is read and the second fails at offset 48: reads stop at the first one beyond the
// file.
TEST_F(SegmentReaderTest, IndexCountsAndOffsetsFromTheFileAreChecked) {
  // One type entry whose id array lies at the very end of the address space,
  // one whose count promises four billion ids in a short file.
  put("node_type_index.dat", ByteBuilder()
                                 .u64(2)
                                 .u32(1).u64(UINT64_MAX - 3).u32(2)
                                 .u32(2).u64(40).u32(UINT32_MAX)
                                 .u64(77)
                                 .bytes());
  SegmentReader reader = open_ok(dir_);
  auto overflow = reader.node_ids_by_type(1);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().fmt(), "corrupt record: u64 offset overflow");
  auto huge = reader.node_ids_by_type(2);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().fmt(), "corrupt record: u64 read at offset 48 exceeds data length 48");
  // The reader stays usable after a failed lookup.
  EXPECT_TRUE(reader.get_node(1)->has_value());
}

// Both an empty file and a 7-byte file fail every query, even the reversed range 10..0 that finds
// nothing on an intact file. The size check comes before the range check.
TEST_F(SegmentReaderTest, TimestampIndexMissingOrShort) {
  for (std::string bytes : {std::string(), std::string(7, '\0')}) {
    put("timestamp_index.dat", bytes);
    SegmentReader reader = open_ok(dir_);
    for (auto range : {std::pair<int64_t, int64_t>{0, 10}, {10, 0}}) {
      auto result = reader.find_by_time_range(1, range.first, range.second);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().fmt(), "corrupt record: timestamp_index.dat missing or truncated (< 8 bytes)");
    }
  }
}

TEST_F(SegmentReaderTest, InvalidUtf8AndUndecodableProps) {
  std::string key_index = testing::read_file(dir_ + "/key_index.dat");
  key_index[46] = '\xff';  // key of entry 0 ("a" at 32 + 14)
  put("key_index.dat", key_index);
  std::string nodes = testing::read_file(dir_ + "/nodes.dat");
  // Node 2's key starts at 96 + 6, after the u32 type and the u16 length.
  nodes[96 + 6] = '\xc0';  // key of node 2
  // Node 3's props start after 30 fixed bytes and its 1-byte key.
  nodes[128 + 30 + 1] = '\xc1';  // first props byte of node 3: never valid MessagePack
  put("nodes.dat", nodes);
  // Each of these errors is reported for one lookup only; node 1, untouched, still decodes.
  SegmentReader reader = open_ok(dir_);
  // Entry 1 is probed first, then entry 0.
  auto key = reader.find_node_by_key(1, "a");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().fmt(), "corrupt record: invalid UTF-8 in key index at offset 46");
  auto bad_key = reader.get_node(2);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().fmt(), "corrupt record: invalid UTF-8 in node key at offset 102");
  auto bad_props = reader.get_node(3);
  ASSERT_FALSE(bad_props.has_value());
  EXPECT_EQ(bad_props.error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(bad_props.error().message().rfind("node props decode at offset 135: ", 0), 0u)
      << bad_props.error().message();
  // A lookup that fails on one record leaves others readable.
  EXPECT_TRUE(reader.get_node(1)->has_value());
}

// Index files of several MiB take the search path that fetches ahead.
TEST_F(SegmentReaderTest, LargeIndexesAnswerLikeSmallOnes) {
  constexpr uint64_t kIds = 300000;  // 16 bytes each: 4.8 MB of id table
  ByteBuilder nodes;
  nodes.u64(kIds);
  // Odd ids 1, 3, … with offsets 1000 + i for id 2i + 1. Only node_offset reads this table here,
  // and it never decodes a record at those offsets.
  for (uint64_t i = 0; i < kIds; ++i) nodes.u64(2 * i + 1).u64(1000 + i);
  put_nodes(nodes.bytes());

  constexpr uint64_t kKeys = 20000;  // 214 bytes each: 4.4 MB of key index
  const std::string pad(190, 'p');
  std::vector<std::string> keys;
  for (uint64_t i = 0; i < kKeys; ++i) {
    char digits[16];
    // Zero-padding keeps byte order equal to numeric order, so the hand-built key index is sorted
    // as the search needs.
    std::snprintf(digits, sizeof(digits), "%08llu", static_cast<unsigned long long>(i));
    keys.push_back(std::string(digits) + pad);
  }
  ByteBuilder key_index;
  key_index.u64(kKeys);
  // Entries start after the count and kKeys u64 offsets. Each entry takes 14 header bytes plus its
  // key.
  uint64_t offset = 8 + 8 * kKeys;
  for (const std::string& key : keys) {
    key_index.u64(offset);
    offset += 14 + key.size();
  }
  for (uint64_t i = 0; i < kKeys; ++i) {
    key_index.u32(4).u64(7 * i).u16(static_cast<uint16_t>(keys[i].size())).str(keys[i]);
  }
  put("key_index.dat", key_index.bytes());

  SegmentReader reader = open_ok(dir_);
  // Steps of 997 alternate between odd and even ids. Odd ids are found at 1000 + id / 2, even ids
  // are absent, and the last probes pass the largest id.
  for (uint64_t id = 0; id < 2 * kIds + 2; id += 997) {
    const std::optional<uint64_t> expected = id % 2 ? std::optional<uint64_t>(1000 + id / 2) : std::nullopt;
    EXPECT_EQ(*reader.node_offset(id), expected) << id;
  }
  for (uint64_t i = 0; i < kKeys; i += 13) {
    EXPECT_EQ(*reader.find_node_by_key(4, keys[i]), std::optional<uint64_t>(7 * i)) << i;
    EXPECT_FALSE(reader.find_node_by_key(4, keys[i] + "x")->has_value());
    EXPECT_FALSE(reader.find_node_by_key(3, keys[i])->has_value());
  }
}

TEST_F(SegmentReaderTest, BatchedOffsetsMatchSingleLookups) {
  Memtable memtable;
  // Odd ids 1 to 299 only, so even ids and anything outside 1..299 miss.
  for (uint64_t id = 1; id <= 300; id += 2) memtable.apply(testing::node_op(id, 1, std::to_string(id), {}, 0, 0, 1.0f));
  const std::string dir = write_memtable(tmp_, "batch", memtable);
  SegmentReader reader = open_ok(dir);
  // Every batch is non-decreasing, some with repeats. The answer holds one offset per input id, in
  // input order.
  std::vector<std::vector<uint64_t>> batches = {
      {}, {5}, {5, 5, 6}, {0, 1, 2, 3, 3, 4, 5, 299, 300, 301, 1000}, {100, 150, 151, 199},
      // Outside the table's id range on one side or both, and at its ends.
      {0, 0}, {400, 500}, {0, 1, 1, 299, 299, 300}, {0, 0, 7}, {7, 300, 300}};
  std::vector<uint64_t> dense;
  for (uint64_t id = 0; id < 320; ++id) dense.push_back(id);
  batches.push_back(dense);
  for (const auto& ids : batches) {
    auto offsets = reader.node_offsets(ids);
    ASSERT_TRUE(offsets.has_value());
    ASSERT_EQ(offsets->size(), ids.size());
    // Each batched answer must equal the single lookup of the same id, including misses.
    for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ((*offsets)[k], *reader.node_offset(ids[k])) << ids[k];
  }
}

}  // namespace
}  // namespace quillmere
