// Batches in the log: the marker record in front of a batch of two or more
// operations, and replay taking a marked batch whole or not at all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coding.h"
#include "support/bytes.h"
#include "wal_codec.h"
#include "wal_test_util.h"
#include "wal_writer.h"

namespace quillmere {
namespace {

using testing::delete_node;
using testing::frame_payload;
using testing::framed;
using testing::replayed_ids;
using testing::WalDir;
using testing::write_file;

// The id is also the value of property "v", so nodes built from different ids encode to different
// bytes.
WalOp upsert_node(uint64_t id) {
  NodeRecord node;
  node.id = id;
  node.type_id = 1;
  node.key = "n" + std::to_string(id);
  node.props = make_props({{"v", PropValue::make_int(static_cast<int64_t>(id))}});
  return UpsertNodeOp{std::move(node)};
}

// A failed status fails the current test without stopping it; what is returned then is whatever
// append_wal_batch left in the buffer.
std::string batch_bytes(const std::vector<WalOp>& ops) {
  std::string out;
  Status status = append_wal_batch(ops, out);
  EXPECT_TRUE(status) << status.error().fmt();
  return out;
}

std::string marker(uint32_t count) {
  std::string out;
  append_wal_batch_marker(count, out);
  return out;
}

// Builds the marker's payload by hand, one tag byte and then the count as a u32, apart from
// append_wal_batch_marker, so tests can frame copies of it that are a byte too long or too short.
std::string marker_payload(uint32_t count) {
  std::string payload(1, static_cast<char>(WAL_BATCH_MARKER_TAG));
  put_u32(payload, count);
  return payload;
}

TEST(WalBatchCodec, MarkerIsOneFramedRecordOfTagAndCount) {
  const std::string bytes = marker(3);
  ASSERT_EQ(bytes.size(), WAL_RECORD_HEADER_LEN + WAL_BATCH_MARKER_LEN);
  // For count 3 the payload is tag 0x05 and then 3 as a little-endian u32, five bytes in all,
  // framed like any other record.
  EXPECT_EQ(bytes, frame_payload(std::string("\x05\x03\x00\x00\x00", 5)));
  EXPECT_EQ(decode_wal_batch_marker(std::string("\x05\x03\x00\x00\x00", 5)), 3u);
  // Any other length or tag is no marker, and a marker is no operation.
  EXPECT_EQ(decode_wal_batch_marker(std::string("\x05\x03\x00\x00\x00\x00", 6)), std::nullopt);
  EXPECT_EQ(decode_wal_batch_marker(std::string("\x05\x03\x00\x00", 4)), std::nullopt);
  EXPECT_EQ(decode_wal_batch_marker(std::string("\x04\x03\x00\x00\x00", 5)), std::nullopt);
  // Tag 5 is not an operation tag, so a marker decoded as an op is refused.
  EXPECT_EQ(decode_wal_op(marker_payload(3)).error().message(), "unknown op tag: 5");
}

TEST(WalBatchCodec, OnlyBatchesOfTwoOrMoreGetAMarker) {
  // An empty batch writes nothing and a one-op batch is a plain framed record, so only batches of
  // two or more change what lands in the log.
  EXPECT_EQ(batch_bytes({}), "");
  EXPECT_EQ(batch_bytes({upsert_node(1)}), framed(upsert_node(1))) << "a single write stays byte-identical";
  EXPECT_EQ(batch_bytes({delete_node(1), upsert_node(2)}), marker(2) + framed(delete_node(1)) + framed(upsert_node(2)));
}

TEST(WalBatchCodec, AnEncodingFailureLeavesTheBufferAsItWas) {
  NodeRecord too_long;
  too_long.key = std::string(MAX_KEY_LEN + 1, 'k');
  std::string out = "kept";
  // The second op's key is one byte over MAX_KEY_LEN, so encoding fails after the first op could
  // already have been appended; out must still hold only what it held before.
  Status status = append_wal_batch(std::vector<WalOp>{delete_node(1), UpsertNodeOp{too_long}}, out);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(out, "kept");
}

TEST(WalBatchReplay, WholeBatchesReplayInOrderAmongSingleRecords) {
  WalDir dir;
  // Single records and marked batches interleave here; replay must yield ids 1 through 7 in file
  // order, and good_end must reach the file's end.
  const std::string log = wal_header_bytes() + framed(delete_node(1)) +
                          batch_bytes({upsert_node(2), delete_node(3), upsert_node(4)}) + framed(delete_node(5)) +
                          batch_bytes({delete_node(6), delete_node(7)});
  write_file(dir.wal(), log);
  EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(replay_wal(dir.path())->good_end, log.size());
}

// Every cut inside a batch (the marker itself included) drops the whole
// batch and ends replay at its marker.
TEST(WalBatchReplay, EveryCutInsideABatchDropsAllOfIt) {
  WalDir dir;
  const std::string before = wal_header_bytes() + framed(delete_node(1));
  const std::string batch = batch_bytes({upsert_node(2), delete_node(3), upsert_node(4)});
  // cut runs from 1 to one byte short of the whole batch, so it covers a partial marker, a marker
  // without its records, and each record cut partway; in every case only the record before the
  // batch survives.
  for (size_t cut = 1; cut < batch.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_file(dir.wal(), before + batch.substr(0, cut));
    Result<WalReplay> replay = replay_wal(dir.path());
    ASSERT_TRUE(replay);
    ASSERT_EQ(replay->ops.size(), 1u);
    EXPECT_EQ(replay->good_end, before.size());
  }
}

TEST(WalBatchReplay, BatchesThatAreNotWholeEndReplayAtTheirMarker) {
  WalDir dir;
  const std::string before = wal_header_bytes() + framed(delete_node(1));
  const std::string a = framed(delete_node(2));
  const std::string b = framed(upsert_node(3));
  std::string bad_crc = framed(upsert_node(3));
  // Byte 5 lies after the 4-byte length, inside the CRC field, so flipping a bit there makes the
  // checksum check fail.
  bad_crc[5] ^= 0x01;
  const std::string after = framed(delete_node(9));
  struct Case {
    const char* label;
    std::string bytes;  // what follows the single record in front
  };
  // Each case follows the leading record with a batch that must not be applied: count 0 or 1, too
  // few records, a damaged or undecodable record, a nested marker, or a marker payload of the
  // wrong length. The good records behind it must not be reached either.
  const std::vector<Case> cases = {
      {"count 0", marker(0) + after},
      {"count 1", marker(1) + a + after},
      {"count above the records present", marker(3) + a + b},
      {"a damaged record", marker(2) + a + bad_crc + after},
      {"an undecodable record", marker(2) + a + frame_payload(std::string("\x07", 1)) + after},
      {"a marker among the records", marker(2) + a + marker(2) + b + after + after},
      {"a marker payload one byte long", frame_payload(marker_payload(2) + '\0') + a + b},
      {"a marker payload one byte short", frame_payload(marker_payload(2).substr(0, 4)) + a + b},
  };
  for (const Case& c : cases) {
    write_file(dir.wal(), before + c.bytes);
    Result<WalReplay> replay = replay_wal(dir.path());
    ASSERT_TRUE(replay) << c.label;
    EXPECT_EQ(replay->ops.size(), 1u) << c.label;
    EXPECT_EQ(replay->good_end, before.size()) << c.label;
  }
}

// The writer's open cuts a partial batch off, so what is appended afterwards
// is reached by the next replay.
TEST(WalBatchReplay, AppendAfterATornBatchIsReplayed) {
  WalDir dir;
  const std::string batch = batch_bytes({upsert_node(2), delete_node(3), upsert_node(4)});
  // The batch lacks its last byte, so replay stops at the batch's marker and good_end points
  // there.
  write_file(dir.wal(), wal_header_bytes() + framed(delete_node(1)) + batch.substr(0, batch.size() - 1));
  Result<WalReplay> replay = replay_wal(dir.path());
  ASSERT_TRUE(replay);
  // If the writer appended behind the torn bytes, the next replay would still stop at the old
  // marker and never reach ids 5 and 6.
  Result<WalWriter> writer = WalWriter::open(dir.path(), replay->good_end);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append_batch_durable(std::vector<WalOp>{delete_node(5), delete_node(6)}));
  EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{1, 5, 6}));
}

}  // namespace
}  // namespace quillmere
