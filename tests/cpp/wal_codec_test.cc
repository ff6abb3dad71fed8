/*
 * Tests the log's byte format and its replay. It covers the exact bytes of the header and of
 * framed records, payload layouts and round trips, and the limits the encoder enforces before
 * anything is appended. It also covers the field readers' error messages and how replay_wal treats
 * absent, short, damaged and unreadable files. A process-wide override of read(2) injects an I/O
 * error at a chosen offset of one file; its globals are armed just around a single replay call.
 * Two fuzz tests end the file by feeding random and bit-flipped input to the decoder and to
 * replay.
 */
#include "wal_codec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "coding.h"
#include "file_util.h"
#include "support/bytes.h"
#include "wal_test_util.h"

// ---- Read fault injection ----------------------------------------------------------
// The test binary's own read(2) wraps the system call. Armed for one file
// (by inode), it hands out at most a few bytes per call and fails with EIO once
// the file offset reaches `fail_at`, so a read error can be placed at any byte
// of the log.
namespace {
// Inode of the file to fault. Each read compares it with the fd's fstat, so other files, and
// anything that is not a regular file, read normally.
ino_t g_fault_inode = 0;
// Offset at which reads start failing; a negative value disarms the wrapper.
off_t g_fault_at = -1;
}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  if (g_fault_at >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_ino == g_fault_inode && S_ISREG(st.st_mode)) {
      // The fd's current offset shows how far the file has been read, so the fault lands at the
      // same byte however the reader splits its reads.
      const off_t offset = ::lseek(fd, 0, SEEK_CUR);
      if (offset >= g_fault_at) {
        errno = EIO;
        return -1;
      }
      // Clamping makes a read stop exactly at fail_at, so the next read starts there and fails;
      // for example, offset 0, fail_at 4 and count 4096 return at most 4 bytes.
      count = std::min<size_t>(count, static_cast<size_t>(g_fault_at - offset));
    }
  }
  // The raw system call goes around this function; calling ::read here would recurse into it.
  return ::syscall(SYS_read, fd, buf, count);
}

namespace quillmere {
namespace {

using testing::frame_payload;
using testing::framed;
using testing::hex;
using testing::log_of;
using testing::WalDir;
using testing::write_file;

// Returns the payload even after a failed encode, which is reported as a non-fatal expectation;
// callers compare its hex.
std::string encode(const WalOp& op) {
  std::string payload;
  auto status = encode_wal_op(op, payload);
  EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().message());
  return payload;
}

// The values exercise a multi-byte UTF-8 string, a negative int and a fractional weight.
WalOp sample_node(uint64_t id) {
  NodeRecord node;
  node.id = id;
  node.type_id = 3;
  node.key = "node-" + std::to_string(id);
  node.props = make_props({{"name", PropValue::make_string("n\xc3\xa9")}, {"age", PropValue::make_int(-4)}});
  node.created_at = 1700000000000;
  node.updated_at = 1700000000500;
  node.weight = 0.25f;
  return UpsertNodeOp{node};
}

// A type_id just below the u32 maximum, a negative created_at, the smallest valid_from and
// VALID_FOREVER check that signed and full-width fields survive encoding; the array holds one
// default PropValue.
WalOp sample_edge(uint64_t id) {
  EdgeRecord edge;
  edge.id = id;
  edge.from_id = 10;
  edge.to_id = 11;
  edge.type_id = 0xfffffffe;
  edge.props = make_props({{"w", PropValue::make_float(1.5)}, {"tags", PropValue(PropArray{PropValue()})}});
  edge.created_at = -5;
  edge.updated_at = 6;
  edge.weight = -2.0f;
  edge.valid_from = std::numeric_limits<int64_t>::min();
  edge.valid_to = VALID_FOREVER;
  return UpsertEdgeOp{edge};
}

// Operations compare by their payload bytes.
void expect_same_ops(const std::vector<WalOp>& got, const std::vector<WalOp>& want) {
  ASSERT_EQ(got.size(), want.size());
  // Comparing the hex of the re-encoded payloads stands in for equality on WalOp and prints
  // mismatches legibly.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(hex(encode(got[i])), hex(encode(want[i]))) << "op " << i;
}

TEST(WalCrc, MatchesTheStandardCheckValue) {
  // 0xCBF43926 is the well-known CRC-32 check value for "123456789", so wal_crc32 is the standard
  // CRC-32; empty input gives 0.
  EXPECT_EQ(wal_crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(wal_crc32(""), 0u);
}

TEST(WalFormat, HeaderBytes) { EXPECT_EQ(hex(wal_header_bytes()), "514c4d4501000000"); }

TEST(WalFormat, DeleteEdgeRecordBytes) {
  // A framed record is a u32 payload length, then the CRC, then the payload. Here the length is
  // 0x11 = 17, which is the tag byte 04 plus id 7 and 1000 as little-endian u64s.
  EXPECT_EQ(hex(framed(DeleteEdgeOp{7, 1000})),
            "11000000" "4e0ac326" "04" "0700000000000000" "e803000000000000");
  // DeleteNodeOp uses tag 03, and -1 encodes as eight 0xff bytes in two's complement.
  EXPECT_EQ(hex(encode(DeleteNodeOp{7, -1})), "03" "0700000000000000" "ffffffffffffffff");
}

TEST(WalFormat, UpsertPayloadLayoutAndSizes) {
  const WalOp node_op = sample_node(42);
  const std::string node_payload = encode(node_op);
  const auto& node = std::get<UpsertNodeOp>(node_op).node;
  std::string props;
  ASSERT_TRUE(encode_props(node.props, props));
  // The 39 fixed bytes are tag 1, id 8, type 4, key length 2, both timestamps 8 each, weight 4 and
  // props length 4.
  EXPECT_EQ(node_payload.size(), 39 + node.key.size() + props.size());
  std::string expected;
  put_u8(expected, 1);
  put_u64(expected, 42);
  put_u32(expected, 3);
  put_u16(expected, static_cast<uint16_t>(node.key.size()));
  expected += node.key;
  put_i64(expected, node.created_at);
  put_i64(expected, node.updated_at);
  put_f32(expected, 0.25f);
  put_u32(expected, static_cast<uint32_t>(props.size()));
  expected += props;
  EXPECT_EQ(hex(node_payload), hex(expected));

  const WalOp edge_op = sample_edge(9);
  const std::string edge_payload = encode(edge_op);
  const auto& edge = std::get<UpsertEdgeOp>(edge_op).edge;
  props.clear();
  ASSERT_TRUE(encode_props(edge.props, props));
  // The 69 fixed bytes are tag, id, from and to, type, both timestamps, weight and props length
  // before the map, plus valid_from and valid_to after it.
  EXPECT_EQ(edge_payload.size(), 69 + props.size());
  // valid_from and valid_to close the payload; an open end stays i64 max.
  EXPECT_EQ(hex(edge_payload.substr(edge_payload.size() - 16)), "0000000000000080" "ffffffffffffff7f");
}

TEST(WalFormat, EveryOpRoundTrips) {
  const std::vector<WalOp> ops = {sample_node(1), sample_edge(2), DeleteNodeOp{3, 4}, DeleteEdgeOp{5, 6}};
  for (const WalOp& op : ops) {
    auto decoded = decode_wal_op(encode(op));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    // Matching the variant index first keeps std::get and the re-encoding from comparing different
    // kinds of op.
    ASSERT_EQ(decoded->index(), op.index());
    EXPECT_EQ(hex(encode(*decoded)), hex(encode(op)));
  }
  auto edge = decode_wal_op(encode(sample_edge(2)));
  const EdgeRecord& e = std::get<UpsertEdgeOp>(*edge).edge;
  EXPECT_EQ(e.valid_to, VALID_FOREVER);
  EXPECT_EQ(e.type_id, 0xfffffffeu);
  EXPECT_TRUE(props_eq(e.props, std::get<UpsertEdgeOp>(sample_edge(2)).edge.props));
}

// Records are framed in place behind whatever the output already holds:
// length and CRC of exactly the payload encode_wal_op produces.
TEST(WalFormat, AppendedRecordsFramePayloadsBehindExistingBytes) {
  const std::vector<WalOp> ops = {sample_node(1), sample_edge(2), DeleteNodeOp{3, 4}, DeleteEdgeOp{5, 6}};
  std::string out = wal_header_bytes();
  std::string want = out;
  for (const WalOp& op : ops) {
    // Checking after each append shows that out is extended in place and the header bytes in front
    // stay untouched.
    ASSERT_TRUE(append_wal_record(op, out).has_value());
    want += frame_payload(encode(op));
    EXPECT_EQ(hex(out), hex(want));
  }
}

TEST(WalEncode, KeyLengthLimit) {
  NodeRecord node;
  node.key = std::string(MAX_KEY_LEN, 'k');
  std::string payload;
  ASSERT_TRUE(encode_wal_op(UpsertNodeOp{node}, payload));
  // A node with no props still carries a one-byte empty map, hence 39 + key + 1.
  EXPECT_EQ(payload.size(), 39 + MAX_KEY_LEN + 1);
  auto decoded = decode_wal_op(payload);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::get<UpsertNodeOp>(*decoded).node.key.size(), MAX_KEY_LEN);

  node.key.push_back('k');
  auto status = encode_wal_op(UpsertNodeOp{node}, payload);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Serialization);
  // The key length field is a u16, so one byte past its maximum is refused at encode time rather
  // than truncated.
  EXPECT_EQ(status.error().message(), "string too long: 65536 bytes (max 65535)");
}

TEST(WalEncode, TextThatReplayWouldRefuseIsNeverLogged) {
  NodeRecord node;
  // 0xff never occurs in UTF-8, so this key is refused before it is written; out keeps its
  // contents.
  node.key = "bad\xff";
  std::string out = "keep";
  auto status = append_wal_record(UpsertNodeOp{node}, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(out, "keep");

  EdgeRecord edge;
  // C0 80 is an overlong encoding of NUL, which strict UTF-8 rejects; text inside props is checked
  // as well as keys.
  edge.props = make_props({{"s", PropValue::make_string("\xc0\x80")}});
  status = append_wal_record(UpsertEdgeOp{edge}, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "invalid UTF-8 in string");
  EXPECT_EQ(out, "keep");
}

TEST(WalEncode, DeepPropsFailWithSerializationAndLeaveOutputAlone) {
  PropValue deep;
  // Wrapping a default value in MSGPACK_DEPTH_LIMIT - 1 nested arrays, under the outer props map,
  // puts the property one level past the limit.
  for (uint32_t i = 1; i < MSGPACK_DEPTH_LIMIT; ++i) {
    PropArray items;
    items.push_back(std::move(deep));
    deep = PropValue(std::move(items));
  }
  EdgeRecord edge;
  edge.props.push_back({"p", std::move(deep)});  // 1 (map) + 1024 levels
  std::string out = framed(DeleteNodeOp{1, 2});
  const std::string before = out;
  auto status = append_wal_record(UpsertEdgeOp{edge}, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(status.error().message(), "depth limit exceeded");
  EXPECT_EQ(out, before);
}

// A property map of `props_len` encoded bytes: one String under the name "p"
// (16 bytes of framing around the text).
Props props_of_encoded_size(size_t props_len) {
  // The text is props_len - 16 bytes long, so props_len must be at least 16.
  return Props{{"p", PropValue::make_string(std::string(props_len - 16, 'x'))}};
}

TEST(WalEncode, OversizedPropsAndPayloadsAreRefused) {
  NodeRecord node;
  node.key = "k";
  node.props = props_of_encoded_size(MAX_PROPS_LEN + 1);
  // Confirms the 16-byte framing before the limits below rely on it.
  ASSERT_EQ(encoded_props_size(node.props).value(), MAX_PROPS_LEN + 1);
  std::string out;
  auto status = append_wal_record(UpsertNodeOp{node}, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Serialization);
  // 67108865 is MAX_PROPS_LEN + 1. The map is refused on its own size, and that message is the one
  // reported, not the record-size one.
  EXPECT_EQ(status.error().message(), "bytes payload too large: 67108865 bytes (max 67108864)");
  EXPECT_TRUE(out.empty());

  // The map alone fits, but with the fixed fields and the key the payload
  // would pass the record limit, and replay would drop it with everything
  // after it. The encoder refuses it instead.
  node.props = props_of_encoded_size(MAX_PROPS_LEN);
  status = append_wal_record(UpsertNodeOp{node}, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Serialization);
  // A map of MAX_PROPS_LEN, 39 fixed bytes and a one-byte key give 67108864 + 40 = 67108904, which
  // is 40 past MAX_WAL_RECORD_LEN.
  EXPECT_EQ(status.error().message(), "record payload too large: 67108904 bytes (max 67108864)");
  EXPECT_TRUE(out.empty());

  EdgeRecord edge;
  // An edge has 69 fixed bytes and no key, so 67108796 + 69 = 67108865, exactly one byte over the
  // record limit.
  edge.props = props_of_encoded_size(MAX_PROPS_LEN - 68);
  status = append_wal_record(UpsertEdgeOp{edge}, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "record payload too large: 67108865 bytes (max 67108864)");
}

TEST(WalEncode, PayloadOfExactlyTheRecordLimitIsLoggedAndReplayed) {
  WalDir dir;
  NodeRecord node;
  node.key = "k";
  // A node payload is 39 fixed bytes + 1 key byte + the map, so a map of MAX_WAL_RECORD_LEN - 40
  // makes the payload exactly the limit, which must be accepted.
  node.props = props_of_encoded_size(MAX_WAL_RECORD_LEN - 40);
  std::string file = wal_header_bytes();
  ASSERT_TRUE(append_wal_record(UpsertNodeOp{std::move(node)}, file));
  ASSERT_EQ(file.size(), WAL_HEADER_LEN + WAL_RECORD_HEADER_LEN + MAX_WAL_RECORD_LEN);
  // The record's length field, right after the file header, holds exactly the payload size.
  ASSERT_EQ(decode_fixed32(file.data() + WAL_HEADER_LEN), MAX_WAL_RECORD_LEN);
  // A record behind the maximal one shows that replay steps over it correctly.
  file += framed(DeleteNodeOp{1, 2});
  write_file(dir.wal(), file);
  // Releases the large buffer before replay runs.
  file.clear();
  auto replay = replay_wal(dir.path());
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  ASSERT_EQ(replay->ops.size(), 2u);
  EXPECT_EQ(std::get<UpsertNodeOp>(replay->ops[0]).node.key, "k");
  EXPECT_EQ(replay->good_end, replay->file_size);
}

TEST(WalHeader, Check) {
  EXPECT_TRUE(check_wal_header(wal_header_bytes()).has_value());
  struct Case {
    std::string header;
    std::string message;
  };
  // The header is four magic bytes and then a little-endian u32 version; messages list the magic
  // in decimal. The last case shows all four version bytes are read: 01 00 00 01 gives 0x01000001
  // = 16777217.
  const std::vector<Case> cases = {
      {std::string("XLME\x01\0\0\0", 8), "invalid WAL magic: expected [81, 76, 77, 69], got [88, 76, 77, 69]"},
      {std::string("\0\0\0\0\x01\0\0\0", 8), "invalid WAL magic: expected [81, 76, 77, 69], got [0, 0, 0, 0]"},
      {std::string("QLME\x02\0\0\0", 8), "unsupported WAL version: expected 1, got 2"},
      {std::string("QLME\0\0\0\0", 8), "unsupported WAL version: expected 1, got 0"},
      {std::string("QLME\x01\0\0\x01", 8), "unsupported WAL version: expected 1, got 16777217"},
  };
  for (const auto& c : cases) {
    auto status = check_wal_header(c.header);
    ASSERT_FALSE(status.has_value()) << c.message;
    EXPECT_EQ(status.error().kind(), ErrorKind::CorruptWal);
    EXPECT_EQ(status.error().message(), c.message);
  }
}

TEST(WalReaders, FailuresNameTheFieldAndExhaustTheCursor) {
  struct Case {
    std::string data;
    int reader;  // 0 u64, 1 u32, 2 i64, 3 f32, 4 string, 5 bytes
    std::string message;
  };
  // A length one over MAX_PROPS_LEN is refused as too large rather than as EOF, even though only
  // three bytes follow.
  std::string huge_len;
  put_u32(huge_len, MAX_PROPS_LEN + 1);
  huge_len += "abc";
  // The string reader reads a u16 length first, so one byte fails there. In the UTF-8 case, lead
  // byte C3 is followed by 28, which is not a continuation byte.
  const std::vector<Case> cases = {
      {"1234567", 0, "unexpected EOF reading u64"},
      {"123", 1, "unexpected EOF reading u32"},
      {"", 2, "unexpected EOF reading i64"},
      {"12", 3, "unexpected EOF reading f32"},
      {"1", 4, "unexpected EOF reading u16"},
      {std::string("\x03\0ab", 4), 4, "unexpected EOF reading string"},
      {std::string("\x02\0\xc3\x28", 4), 4, "invalid UTF-8 in string"},
      {"12", 5, "unexpected EOF reading u32"},
      {huge_len, 5, "bytes payload too large: 67108865 (max 67108864)"},
      {std::string("\x05\0\0\0abcd", 8), 5, "unexpected EOF reading bytes"},
  };
  for (const auto& c : cases) {
    WalCursor cursor{c.data, 0};
    std::optional<EngineError> error;
    // Generic so that one lambda takes each reader's differently typed Result.
    auto capture = [&](auto result) {
      if (!result) error = result.error();
    };
    switch (c.reader) {
      case 0: capture(read_wal_u64(cursor)); break;
      case 1: capture(read_wal_u32(cursor)); break;
      case 2: capture(read_wal_i64(cursor)); break;
      case 3: capture(read_wal_f32(cursor)); break;
      case 4: capture(read_wal_string(cursor)); break;
      case 5: capture(read_wal_bytes(cursor)); break;
    }
    ASSERT_TRUE(error.has_value()) << c.message;
    EXPECT_EQ(error->kind(), ErrorKind::CorruptRecord);
    EXPECT_EQ(error->message(), c.message);
    // A failed read leaves pos at the end of the data, so a later read on the same cursor also
    // fails instead of resuming mid-field.
    EXPECT_EQ(cursor.pos, c.data.size()) << c.message;
  }
}

TEST(WalReaders, SuccessfulReadsAdvance) {
  std::string data;
  put_u64(data, 1);
  put_u32(data, 2);
  put_i64(data, -3);
  put_f32(data, 4.5f);
  put_u16(data, 2);
  data += "hi";
  put_u32(data, 3);
  data += "xyz";
  data += "trailing";
  WalCursor c{data, 0};
  EXPECT_EQ(read_wal_u64(c).value(), 1u);
  EXPECT_EQ(read_wal_u32(c).value(), 2u);
  EXPECT_EQ(read_wal_i64(c).value(), -3);
  EXPECT_EQ(read_wal_f32(c).value(), 4.5f);
  EXPECT_EQ(read_wal_string(c).value(), "hi");
  EXPECT_EQ(read_wal_bytes(c).value(), "xyz");
  // Only the 8-byte "trailing" suffix stays unread: each reader consumes exactly its field.
  EXPECT_EQ(c.pos, data.size() - 8);
}

TEST(WalDecode, Failures) {
  // Sixteen zero bytes are enough for a delete, so the failure comes from the tag alone.
  auto unknown = decode_wal_op(std::string("\x05", 1) + std::string(16, '\0'));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(unknown.error().message(), "unknown op tag: 5");
  EXPECT_EQ(decode_wal_op(std::string(17, '\0')).error().message(), "unknown op tag: 0");
  EXPECT_EQ(decode_wal_op(std::string("\xff", 1)).error().message(), "unknown op tag: 255");
  EXPECT_EQ(decode_wal_op("").error().kind(), ErrorKind::CorruptRecord);

  std::string short_delete = encode(DeleteEdgeOp{1, 2});
  short_delete.pop_back();
  // A delete one byte short fails on its second u64 field, read as i64.
  EXPECT_EQ(decode_wal_op(short_delete).error().message(), "unexpected EOF reading i64");

  // Props bytes that are not a map are a decoding failure.
  std::string payload = encode(sample_node(1));
  // The props length u32 sits just before the map at the payload's end, so its offset is the
  // payload size minus the map size minus 4.
  const size_t props_len_at = payload.size() - encoded_props_size(std::get<UpsertNodeOp>(sample_node(1)).node.props).value() - 4;
  payload.resize(props_len_at);
  put_u32(payload, 1);
  // 0xc1 is the one byte msgpack never uses, so the one-byte map cannot decode; that counts as
  // Serialization, not CorruptRecord.
  payload += "\xc1";
  auto bad_props = decode_wal_op(payload);
  ASSERT_FALSE(bad_props.has_value());
  EXPECT_EQ(bad_props.error().kind(), ErrorKind::Serialization);

  // Bytes after the last field are not examined.
  std::string longer = encode(DeleteNodeOp{1, 2}) + "extra";
  EXPECT_TRUE(decode_wal_op(longer).has_value());
}

// ---- Replay --------------------------------------------------------------------

std::vector<WalOp> three_ops() { return {sample_node(1), sample_edge(2), DeleteNodeOp{3, 4}}; }

TEST(WalReplay, AbsentFileYieldsNothing) {
  WalDir dir;
  auto replay = replay_wal(dir.path());
  ASSERT_TRUE(replay.has_value());
  EXPECT_FALSE(replay->file_existed);
  EXPECT_TRUE(replay->ops.empty());
  EXPECT_EQ(replay->good_end, 0u);

  // A missing directory, or a file where the directory should be, is absent too.
  EXPECT_TRUE(replay_wal(join_path(dir.path(), "missing")).has_value());
  write_file(join_path(dir.path(), "plain"), "x");
  auto not_dir = replay_wal(join_path(dir.path(), "plain"));
  ASSERT_TRUE(not_dir.has_value());
  EXPECT_FALSE(not_dir->file_existed);
}

TEST(WalReplay, StatFailuresOtherThanAbsenceAreIo) {
  WalDir dir;
  // The link points at its own name in the same directory, so the stat fails with ELOOP rather
  // than ENOENT and must be reported, not taken as absence.
  ASSERT_EQ(::symlink(WAL_FILE_NAME, dir.wal().c_str()), 0);  // a loop: ELOOP
  auto looped = replay_wal(dir.path());
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().kind(), ErrorKind::Io);

  // A 300-byte path component is longer than one file name may be, so the stat itself fails.
  auto too_long = replay_wal(join_path(dir.path(), std::string(300, 'n')));  // ENAMETOOLONG
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::Io);
}

TEST(WalReplay, ShortFiles) {
  WalDir dir;
  write_file(dir.wal(), "");
  auto empty = replay_wal(dir.path());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->file_existed);
  EXPECT_TRUE(empty->ops.empty());
  EXPECT_EQ(empty->good_end, 0u);
  EXPECT_EQ(empty->file_size, 0u);

  // A non-empty file shorter than the header is corrupt, while an empty one counts as an existing
  // log with no records.
  for (size_t n = 1; n < WAL_HEADER_LEN; ++n) {
    write_file(dir.wal(), wal_header_bytes().substr(0, n));
    auto replay = replay_wal(dir.path());
    ASSERT_FALSE(replay.has_value()) << n;
    EXPECT_EQ(replay.error().kind(), ErrorKind::CorruptWal);
    EXPECT_EQ(replay.error().message(), "WAL file too small for header");
  }

  write_file(dir.wal(), wal_header_bytes());
  auto header_only = replay_wal(dir.path());
  ASSERT_TRUE(header_only.has_value());
  EXPECT_TRUE(header_only->ops.empty());
  EXPECT_EQ(header_only->good_end, WAL_HEADER_LEN);
  EXPECT_EQ(header_only->file_size, WAL_HEADER_LEN);
}

TEST(WalReplay, BadHeaderFailsOpen) {
  WalDir dir;
  write_file(dir.wal(), std::string("QLMF\x01\0\0\0", 8) + framed(DeleteNodeOp{1, 2}));
  auto magic = replay_wal(dir.path());
  ASSERT_FALSE(magic.has_value());
  EXPECT_EQ(magic.error().fmt(), "corrupt WAL: invalid WAL magic: expected [81, 76, 77, 69], got [81, 76, 77, 70]");
  write_file(dir.wal(), std::string("QLME\x07\0\0\0", 8));
  auto version = replay_wal(dir.path());
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().fmt(), "corrupt WAL: unsupported WAL version: expected 1, got 7");
}

TEST(WalReplay, ReadsEveryRecord) {
  WalDir dir;
  const std::string file = log_of(three_ops());
  write_file(dir.wal(), file);
  auto replay = replay_wal(dir.path());
  ASSERT_TRUE(replay.has_value());
  expect_same_ops(replay->ops, three_ops());
  EXPECT_EQ(replay->good_end, file.size());
  EXPECT_EQ(replay->file_size, file.size());
}

TEST(WalReplay, LastRecordCutAtEveryByteKeepsTheEarlierOnes) {
  WalDir dir;
  const std::vector<WalOp> ops = three_ops();
  const std::string full = log_of(ops);
  const size_t last_start = full.size() - framed(ops.back()).size();
  const std::vector<WalOp> kept(ops.begin(), ops.end() - 1);
  // Every cut from the start of the last record to one byte short of the end keeps the first two
  // ops, with good_end at the last record's start.
  for (size_t cut = last_start; cut < full.size(); ++cut) {
    write_file(dir.wal(), full.substr(0, cut));
    auto replay = replay_wal(dir.path());
    ASSERT_TRUE(replay.has_value()) << cut;
    expect_same_ops(replay->ops, kept);
    EXPECT_EQ(replay->good_end, last_start) << cut;
    EXPECT_EQ(replay->file_size, cut);
    // Replay reports the torn tail only through good_end; the file keeps its size.
    struct stat st;
    ASSERT_EQ(::stat(dir.wal().c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), cut) << "replay must not change the file";
  }
}

TEST(WalReplay, DamagedRecordEndsReplayEvenBeforeGoodOnes) {
  WalDir dir;
  const std::vector<WalOp> ops = three_ops();
  const std::string first = framed(ops[0]);
  const size_t second_start = WAL_HEADER_LEN + first.size();

  struct Case {
    const char* label;
    std::string replacement;  // bytes that take the second record's place
  };
  std::string bad_crc = framed(ops[1]);
  bad_crc[5] ^= 0x01;
  std::string flipped_payload = framed(ops[1]);
  // The bit flipped inside the payload leaves length and CRC as written, so only the CRC check can
  // catch it.
  flipped_payload[WAL_RECORD_HEADER_LEN + 3] ^= 0x40;
  std::string zero_length = framed(ops[1]);
  // The length is the record's first four bytes.
  encode_fixed32(zero_length.data(), 0);
  std::string over_cap = framed(ops[1]);
  encode_fixed32(over_cap.data(), MAX_WAL_RECORD_LEN + 1);
  std::string unknown_tag = frame_payload(std::string("\x05", 1) + std::string(16, '\0'));
  std::string bad_props = encode(ops[1]);
  // Byte 53 is the edge's first props byte, after tag, id, from, to, type, both timestamps, weight
  // and props length. frame_payload computes the CRC after this change, so only decoding can fail.
  bad_props[1 + 8 + 8 + 8 + 4 + 8 + 8 + 4 + 4] = '\xc1';  // first props byte
  const std::vector<Case> cases = {
      {"crc flip", bad_crc},
      {"payload flip", flipped_payload},
      {"length 0", zero_length},
      {"length over the cap", over_cap},
      {"unknown tag", unknown_tag},
      {"undecodable props", frame_payload(bad_props)},
      {"length past the end", frame_payload(encode(ops[1])).substr(0, 4) + std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    // Good records, including a copy of the first, follow each replacement to show that replay
    // stops at the first bad record instead of skipping ahead.
    std::string file = wal_header_bytes() + first + c.replacement + framed(ops[2]) + framed(ops[0]);
    write_file(dir.wal(), file);
    auto replay = replay_wal(dir.path());
    ASSERT_TRUE(replay.has_value()) << c.label;
    expect_same_ops(replay->ops, {ops[0]});
    EXPECT_EQ(replay->good_end, second_start) << c.label;
  }
}

// A failing read inside a record is an I/O error, not the end of the log.
TEST(WalReplay, ReadErrorsInsideRecordsAreIo) {
  WalDir dir;
  const std::vector<WalOp> ops = three_ops();
  const std::string file = log_of(ops);
  write_file(dir.wal(), file);
  struct stat st;
  ASSERT_EQ(::stat(dir.wal().c_str(), &st), 0);

  const size_t second = WAL_HEADER_LEN + framed(ops[0]).size();
  // The faults land in the file header, in the second record's length and CRC fields, and in its
  // payload.
  const std::vector<std::pair<const char*, size_t>> fault_points = {
      {"header", 4},
      {"length", second + 2},
      {"crc", second + 6},
      {"payload", second + WAL_RECORD_HEADER_LEN + 5},
  };
  for (const auto& [label, at] : fault_points) {
    g_fault_inode = st.st_ino;
    g_fault_at = static_cast<off_t>(at);
    auto replay = replay_wal(dir.path());
    // Disarmed before any assertion can return, so later reads in this process go through
    // unharmed.
    g_fault_at = -1;
    ASSERT_FALSE(replay.has_value()) << label;
    EXPECT_EQ(replay.error().kind(), ErrorKind::Io) << label;
    // The message is the C library's text for EIO with the errno appended.
    EXPECT_EQ(replay.error().message(), "Input/output error (os error 5)") << label;
  }
  // Short reads alone are harmless.
  g_fault_inode = st.st_ino;
  // With fail_at one byte past the end, no read can reach it, so replay must return all three ops.
  g_fault_at = static_cast<off_t>(file.size() + 1);
  auto replay = replay_wal(dir.path());
  g_fault_at = -1;
  ASSERT_TRUE(replay.has_value());
  expect_same_ops(replay->ops, ops);
}

// ---- Fuzz ----------------------------------------------------------------------

TEST(WalFuzz, DecoderSurvivesRandomAndMutatedPayloads) {
  std::mt19937_64 rng(20240611);
  const std::vector<std::string> bases = {encode(sample_node(1)), encode(sample_edge(2)),
                                          encode(DeleteNodeOp{3, 4}), encode(DeleteEdgeOp{5, 6})};
  // Rounds cycle through three inputs: a valid payload with one to three bit flips, a valid
  // payload cut at a random length, and up to 95 random bytes whose first byte is forced into 1 to
  // 4.
  for (int round = 0; round < 40000; ++round) {
    std::string input;
    switch (round % 3) {
      case 0: {
        input = bases[rng() % bases.size()];
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < flips; ++f) input[rng() % input.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      }
      case 1:
        input = bases[rng() % bases.size()];
        // rng() % size is always below size, so the payload loses at least its last byte.
        input.resize(rng() % input.size());
        break;
      default:
        input.resize(rng() % 96);
        for (char& c : input) c = static_cast<char>(rng());
        if (!input.empty()) input[0] = static_cast<char>(1 + rng() % 4);
        break;
    }
    auto op = decode_wal_op(input);
    if (op.has_value()) {
      // Re-encoding a decoded op must not crash; whether it succeeds is not checked.
      std::string again;
      (void)encode_wal_op(*op, again);
    } else {
      const ErrorKind kind = op.error().kind();
      // A decoding failure must be one of these two kinds and nothing else, such as Io.
      EXPECT_TRUE(kind == ErrorKind::CorruptRecord || kind == ErrorKind::Serialization);
    }
  }
}

TEST(WalFuzz, ReplaySurvivesDamagedLogs) {
  WalDir dir;
  std::mt19937_64 rng(77);
  const std::string base = log_of(three_ops());
  for (int round = 0; round < 300; ++round) {
    std::string file = base;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // Flips land only after the file header, so magic and version stay intact and replay must
      // always return a result.
      const size_t at = WAL_HEADER_LEN + rng() % (file.size() - WAL_HEADER_LEN);
      file[at] ^= static_cast<char>(1u << (rng() % 8));
    }
    write_file(dir.wal(), file);
    auto replay = replay_wal(dir.path());
    ASSERT_TRUE(replay.has_value()) << replay.error().message();
    EXPECT_LE(replay->ops.size(), 3u);
    // Damage can only shorten replay: at most the three written ops, with good_end within the
    // file.
    EXPECT_LE(replay->good_end, file.size());
  }
}

}  // namespace
}  // namespace quillmere
