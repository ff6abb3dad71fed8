// WalWriter and truncate_wal: opening and creating the log, appends in both
// durability modes, rollback of failed appends, the cut of a torn tail left
// by a crash, and the reset after a flush.
#include "wal_writer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_util.h"
#include "wal_codec.h"
#include "wal_test_util.h"

namespace quillmere {
namespace {

using testing::append_file;
using testing::delete_node;
using testing::framed;
using testing::read_file;
using testing::replayed_ids;
using testing::WalDir;
using testing::write_file;

// Builds an upsert of a node whose one string property is derived from the id, so id 9 carries
// "n9". The key is the part callers vary: a 20000-byte key gives a record larger than the writer's
// buffer, and MAX_KEY_LEN + 1 gives one that cannot be encoded.
WalOp upsert_node(uint64_t id, std::string key) {
  NodeRecord node;
  node.id = id;
  node.type_id = 3;
  node.key = std::move(key);
  node.props = {PropEntry{"name", PropValue::make_string("n" + std::to_string(id))}};
  node.created_at = node.updated_at = 1700000000000;
  return UpsertNodeOp{std::move(node)};
}

// Every field but the id is fixed, so edge upserts for different ids give records of equal size.
WalOp upsert_edge(uint64_t id) {
  EdgeRecord edge;
  edge.id = id;
  edge.from_id = 1;
  edge.to_id = 2;
  edge.type_id = 9;
  edge.valid_from = 5;
  return UpsertEdgeOp{std::move(edge)};
}

// Gives the size the writer should report for one op: the encoded payload plus the per-record
// header. If encoding fails, the EXPECT marks the calling test as failed instead of aborting it.
uint64_t framed_size(const WalOp& op) {
  std::string payload;
  EXPECT_TRUE(encode_wal_op(op, payload));
  return payload.size() + WAL_RECORD_HEADER_LEN;
}

// Measures the bytes really on disk, which differ from the writer's logical_size while appends sit
// in its buffer.
uint64_t size_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_size);
}

// Counts the calls of the file operations and fails them on demand.
struct FileOpsProbe {
  // Counts every sync call, including those made to fail.
  std::atomic<int> syncs{0};
  std::atomic<int> truncates{0};
  std::atomic<int> fail_syncs{0};  // the next n syncs fail with EIO
  // Unlike fail_syncs it does not count down: every truncate fails until the test sets it back to
  // false.
  std::atomic<bool> fail_truncates{false};

  // Each lambda holds a copy of the shared_ptr, so the probe lives as long as the writer's copy of
  // the ops. The test keeps its own pointer to arm failures and read the counts while the writer
  // runs. Calls that are not failed go on to fsync_fd and truncate_fd, so the file really changes.
  static WalFileOps ops(const std::shared_ptr<FileOpsProbe>& probe) {
    WalFileOps ops;
    ops.sync = [probe](int fd) -> Status {
      ++probe->syncs;
      // With fail_syncs set to 1, only the next sync fails and the ones after it reach fsync_fd
      // again.
      if (probe->fail_syncs > 0) {
        --probe->fail_syncs;
        return fail(EngineError::io(EIO));
      }
      return fsync_fd(fd);
    };
    ops.truncate = [probe](int fd, uint64_t size) -> Status {
      ++probe->truncates;
      if (probe->fail_truncates) return fail(EngineError::io(EIO));
      return WalFileOps::truncate_fd(fd, size);
    };
    return ops;
  }
};

// Caps the size of every file this process writes (RLIMIT_FSIZE), so that a
// write crossing `limit` is cut short and the next one fails with EFBIG.
// Nothing may be printed while it is in force.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored so that crossing the limit makes the write return an error instead of
  // killing the test process. The previous limit is saved so it can be restored.
  explicit FileSizeLimit(uint64_t limit) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Only the soft limit is lowered; the hard limit copied from saved_ stays as it was.
    struct rlimit capped = saved_;
    capped.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeLimit() { lift(); }
  // The active_ flag makes restoring happen at most once, whether lift is called by hand, by the
  // destructor, or both. Tests keep the limit in an inner block so that it is lifted before gtest
  // prints anything.
  void lift() {
    if (active_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    active_ = false;
  }

 private:
  // The limits in force before the cap, put back by lift.
  struct rlimit saved_;
  bool active_ = true;
};

// Opens a writer whose file operations go through `probe`, on a log created
// beforehand so that the header's fsync is not counted.
WalWriter open_probed(const WalDir& dir, const std::shared_ptr<FileOpsProbe>& probe,
                      uint64_t replay_good_end = 0) {
  // Creating the log with the default ops here writes and fsyncs the header outside the probe, so
  // the probe's counts start at zero.
  if (!*path_exists(dir.wal())) {
    EXPECT_TRUE(WalWriter::open(dir.path(), 0));
  }
  // A replay_good_end below the file's end makes the writer cut the file back to it before its
  // first write, as the torn-tail tests show. 0 is passed for a log with nothing to replay.
  Result<WalWriter> writer = WalWriter::open(dir.path(), replay_good_end, FileOpsProbe::ops(probe));
  EXPECT_TRUE(writer) << writer.error().fmt();
  return std::move(*writer);
}

// The DurableAppend test checks this value against framed_size. Other tests use it to predict file
// sizes without encoding anything.
const uint64_t kDeleteSize = 25;  // a DeleteNode record with its framing

// ---------------------------------------------------------------------------
// Open

TEST(WalWriterOpen, CreatesTheLogWithItsHeaderFsynced) {
  WalDir dir;
  auto probe = std::make_shared<FileOpsProbe>();
  Result<WalWriter> writer = WalWriter::open(dir.path(), 0, FileOpsProbe::ops(probe));
  ASSERT_TRUE(writer) << writer.error().fmt();
  EXPECT_EQ(read_file(dir.wal()), wal_header_bytes());
  // The one sync is the header's fsync on creation; no append has run yet.
  EXPECT_EQ(probe->syncs, 1);
  EXPECT_EQ(writer->logical_size(), WAL_HEADER_LEN);
}

// An existing file of zero bytes is treated like a missing one: the header is written into it.
TEST(WalWriterOpen, WritesTheHeaderIntoAnEmptyFile) {
  WalDir dir;
  write_file(dir.wal(), "");
  ASSERT_TRUE(WalWriter::open(dir.path(), 0));
  EXPECT_EQ(read_file(dir.wal()), wal_header_bytes());
}

// The first two cases are shorter than a header: one byte, and the first seven bytes of a good
// header. The last two keep the full length but change header bytes, so only the error kind is
// checked for them.
TEST(WalWriterOpen, RejectsAShortOrMalformedHeader) {
  const std::string good = wal_header_bytes();
  std::string bad_version = good;
  bad_version[4] = 2;
  struct Case {
    std::string bytes;
    std::string message;  // empty: only the kind is checked
  } cases[] = {
      {"Q", "WAL file too small for header"},
      {good.substr(0, 7), "WAL file too small for header"},
      {"XLME" + good.substr(4), ""},
      {bad_version, ""},
  };
  for (const Case& c : cases) {
    WalDir dir;
    write_file(dir.wal(), c.bytes);
    Result<WalWriter> writer = WalWriter::open(dir.path(), 0);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().kind(), ErrorKind::CorruptWal);
    if (!c.message.empty()) {
      EXPECT_EQ(writer.error().message(), c.message);
    }
    // Open must reject a malformed log without writing to it, so the bytes on disk stay as they
    // were.
    EXPECT_EQ(read_file(dir.wal()), c.bytes) << "a rejected log must stay untouched";
  }
}

// A limit of 4 lets only part of the header reach the file. The writer must cut those bytes back
// to zero length, or the next open would see a short header and reject it as corrupt.
TEST(WalWriterOpen, AFailedHeaderWriteLeavesAnEmptyFileNotAShortOne) {
  WalDir dir;
  write_file(dir.wal(), "");
  // Holds an error until the open inside the limited block assigns a new result, so only that call
  // can make it succeed.
  Result<WalWriter> writer = Result<WalWriter>(fail(EngineError::io(0)));
  {
    FileSizeLimit limit(4);
    writer = WalWriter::open(dir.path(), 0);
  }
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind(), ErrorKind::Io);
  EXPECT_EQ(size_of(dir.wal()), 0u);
  // Without the limit, the retry finds an empty file and writes the full header.
  EXPECT_TRUE(WalWriter::open(dir.path(), 0)) << "the next open must find an empty file, not a torn header";
}

// ---------------------------------------------------------------------------
// Appends

TEST(WalWriterAppend, DurableAppendGrowsTheFileByTheFramedRecordAndFsyncsBeforeReturning) {
  WalDir dir;
  auto probe = std::make_shared<FileOpsProbe>();
  WalWriter writer = open_probed(dir, probe);
  // The ops cover each kind, including a node whose 20000-byte key makes a record larger than the
  // buffer.
  const std::vector<WalOp> ops = {delete_node(7), DeleteEdgeOp{8, 1000}, upsert_node(9, "alice"),
                                  upsert_node(10, std::string(20000, 'k')), upsert_edge(11)};
  uint64_t expected_size = WAL_HEADER_LEN;
  for (size_t i = 0; i < ops.size(); ++i) {
    Result<uint64_t> bytes = writer.append_durable(ops[i]);
    ASSERT_TRUE(bytes) << bytes.error().fmt();
    EXPECT_EQ(*bytes, framed_size(ops[i]));
    expected_size += *bytes;
    EXPECT_EQ(size_of(dir.wal()), expected_size) << "op " << i;
    // After op i the probe has seen i + 1 syncs, so each durable append fsyncs exactly once before
    // it returns.
    EXPECT_EQ(probe->syncs, static_cast<int>(i + 1)) << "one fsync per append, before it returns";
    EXPECT_EQ(writer.buffered_bytes(), 0u);
  }
  EXPECT_EQ(framed_size(ops[0]), kDeleteSize);
  EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{7, 8, 9, 10, 11}));
}

TEST(WalWriterAppend, DurableBatchIsOneContiguousWriteWithOneFsync) {
  WalDir dir;
  auto probe = std::make_shared<FileOpsProbe>();
  WalWriter writer = open_probed(dir, probe);
  const std::vector<WalOp> batch = {upsert_node(1, "a"), upsert_edge(2), delete_node(3)};
  Result<uint64_t> bytes = writer.append_batch_durable(batch);
  ASSERT_TRUE(bytes);
  // A batch starts with a marker record: its record header plus the marker payload. The reported
  // size is the marker plus the framed size of each op in the batch.
  const uint64_t marker = WAL_RECORD_HEADER_LEN + WAL_BATCH_MARKER_LEN;
  EXPECT_EQ(*bytes, marker + framed_size(batch[0]) + framed_size(batch[1]) + framed_size(batch[2]));
  EXPECT_EQ(size_of(dir.wal()), WAL_HEADER_LEN + *bytes);
  EXPECT_EQ(probe->syncs, 1);
  EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{1, 2, 3}));
}

// An empty batch writes no marker and reports 0 bytes, yet it still costs one fsync.
TEST(WalWriterAppend, EmptyDurableBatchLogsNothingButStillFsyncs) {
  WalDir dir;
  auto probe = std::make_shared<FileOpsProbe>();
  WalWriter writer = open_probed(dir, probe);
  Result<uint64_t> bytes = writer.append_batch_durable({});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, 0u);
  EXPECT_EQ(probe->syncs, 1);
  EXPECT_EQ(size_of(dir.wal()), WAL_HEADER_LEN);
}

TEST(WalWriterAppend, BufferedAppendNeitherFlushesNorFsyncs) {
  WalDir dir;
  auto probe = std::make_shared<FileOpsProbe>();
  WalWriter writer = open_probed(dir, probe);
  ASSERT_TRUE(writer.append(delete_node(1)));
  ASSERT_TRUE(writer.append_batch(std::vector<WalOp>{delete_node(2), delete_node(3)}));
  const uint64_t marker = WAL_RECORD_HEADER_LEN + WAL_BATCH_MARKER_LEN;
  // One single delete plus a batch of two deletes is 3 * 25 bytes of records plus one batch
  // marker. All of it is in memory, and logical_size counts it while the file is still just the
  // header.
  EXPECT_EQ(writer.buffered_bytes(), 3 * kDeleteSize + marker);
  EXPECT_EQ(writer.logical_size(), WAL_HEADER_LEN + 3 * kDeleteSize + marker);
  EXPECT_EQ(size_of(dir.wal()), WAL_HEADER_LEN);
  EXPECT_EQ(probe->syncs, 0);
  // sync flushes the buffer and fsyncs once, after which replay finds all three ids.
  ASSERT_TRUE(writer.sync());
  EXPECT_EQ(probe->syncs, 1);
  EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{1, 2, 3}));
}

// Each call is checked on its own output: the durable single, the durable batch and the buffered
// batch all fail with Serialization. The batch's valid first op is not written either, so a batch
// is encoded whole before any byte goes out, and no sync runs.
TEST(WalWriterAppend, AnEncodingFailureWritesNothingOfTheBatch) {
  WalDir dir;
  auto probe = std::make_shared<FileOpsProbe>();
  WalWriter writer = open_probed(dir, probe);
  const WalOp too_long = upsert_node(2, std::string(MAX_KEY_LEN + 1, 'k'));
  const std::vector<WalOp> batch = {delete_node(1), too_long};
  Result<uint64_t> single = writer.append_durable(too_long);
  Result<uint64_t> durable_batch = writer.append_batch_durable(batch);
  Result<uint64_t> buffered_batch = writer.append_batch(batch);
  for (const Result<uint64_t>* r : {&single, &durable_batch, &buffered_batch}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::Serialization);
  }
  EXPECT_EQ(writer.buffered_bytes(), 0u);
  EXPECT_EQ(size_of(dir.wal()), WAL_HEADER_LEN);
  EXPECT_EQ(probe->syncs, 0);
}

// ---------------------------------------------------------------------------
// Failed appends are withdrawn

TEST(WalWriterRollback, AFailedFsyncWithdrawsTheRecordSoItNeverReappears) {
  WalDir dir;
  auto probe = std::make_shared<FileOpsProbe>();
  WalWriter writer = open_probed(dir, probe);
  ASSERT_TRUE(writer.append_durable(delete_node(1)));
  // Makes only the second append's fsync fail. That record is withdrawn from the file, and record
  // 3 takes its place, so replay never sees id 2.
  probe->fail_syncs = 1;
  Result<uint64_t> failed = writer.append_durable(delete_node(2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(size_of(dir.wal()), WAL_HEADER_LEN + kDeleteSize);
  ASSERT_TRUE(writer.append_durable(delete_node(3)));
  EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{1, 3}));
}

// The limit of before + 10 lets 10 bytes of the failing record land in the file. In every case the
// writer must cut them off, drop the record from its buffer, and let the next append start at the
// old end.
TEST(WalWriterRollback, AShortWriteLeavesNoTornRecordBeforeLaterWrites) {
  struct Case {
    const char* name;
    bool durable;
    WalOp failing;
  } cases[] = {
      // A small record reaches the file in the flush, which stops part-way.
      {"durable small record", true, upsert_node(2, "bob")},
      // A record larger than the buffer goes straight to the file.
      {"durable large record", true, upsert_node(2, std::string(20000, 'k'))},
      {"buffered large record", false, upsert_node(2, std::string(20000, 'k'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalDir dir;
    Result<WalWriter> opened = WalWriter::open(dir.path(), 0);
    ASSERT_TRUE(opened);
    WalWriter& writer = *opened;
    ASSERT_TRUE(writer.append_durable(delete_node(1)));
    const uint64_t before = size_of(dir.wal());
    // Starts as a success, so the ASSERT_FALSE below proves that the call inside the limited block
    // produced the failure.
    Result<uint64_t> failed = Result<uint64_t>(0);
    {
      FileSizeLimit limit(before + 10);
      failed = c.durable ? writer.append_durable(c.failing) : writer.append(c.failing);
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(size_of(dir.wal()), before) << "the torn bytes must be cut off";
    EXPECT_EQ(writer.buffered_bytes(), 0u);
    ASSERT_TRUE(writer.append_durable(delete_node(3)));
    EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{1, 3}));
  }
}

// With the sync failing and the cut failing too, record 2 stays in the file behind record 1. The
// writer then refuses both durable and buffered appends, on two tries in a row. Once cuts work
// again, either the next append cuts record 2 away first, so replay gives 1 and 4, or a reset cuts
// back to the header, so replay gives only 4.
TEST(WalWriterRollback, AFailedCutBlocksAppendsUntilTheCutSucceeds) {
  enum class Recovery { NextAppend, Reset };
  for (Recovery recovery : {Recovery::NextAppend, Recovery::Reset}) {
    SCOPED_TRACE(recovery == Recovery::Reset ? "reset" : "next append");
    WalDir dir;
    auto probe = std::make_shared<FileOpsProbe>();
    WalWriter writer = open_probed(dir, probe);
    ASSERT_TRUE(writer.append_durable(delete_node(1)));
    probe->fail_syncs = 1;
    probe->fail_truncates = true;
    ASSERT_FALSE(writer.append_durable(delete_node(2)));
    // The withdrawn record is still in the file: nothing may go behind it.
    for (int i = 0; i < 2; ++i) {
      Result<uint64_t> blocked = writer.append_durable(delete_node(3));
      ASSERT_FALSE(blocked);
      EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
      ASSERT_FALSE(writer.append(delete_node(3)));
      EXPECT_EQ(size_of(dir.wal()), WAL_HEADER_LEN + 2 * kDeleteSize);
    }
    probe->fail_truncates = false;
    if (recovery == Recovery::Reset) {
      ASSERT_TRUE(writer.reset());
      ASSERT_TRUE(writer.append_durable(delete_node(4)));
      EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{4}));
    } else {
      ASSERT_TRUE(writer.append_durable(delete_node(4)));
      EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{1, 4}));
    }
  }
}

// ---------------------------------------------------------------------------
// A torn tail left by a crash

TEST(WalWriterTornTail, AppendsAfterOpenReachTheNextReplay) {
  // The tails are: a length field cut short, a payload cut short, a zero length followed by junk,
  // and a record whose bit flip breaks its checksum. In the last case replay stops at the bad
  // record, so the good record 4 after it is cut off as well.
  const std::string third = framed(upsert_node(3, "carol"));
  std::string bad_crc = third;
  bad_crc[5] ^= 0x40;
  struct Case {
    const char* name;
    std::string tail;
  } cases[] = {
      {"length cut short", third.substr(0, 3)},
      {"payload cut short", third.substr(0, third.size() - 4)},
      {"zero length", std::string(8, '\0') + "garbage"},
      {"crc mismatch before a good record", bad_crc + framed(delete_node(4))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalDir dir;
    {
      Result<WalWriter> first = WalWriter::open(dir.path(), 0);
      ASSERT_TRUE(first);
      // The first writer appends ids 1 and 2 as one batch and closes at the end of this scope,
      // before the torn tail is added.
      ASSERT_TRUE(first->append_batch_durable(std::vector<WalOp>{delete_node(1), upsert_edge(2)}));
    }
    append_file(dir.wal(), c.tail);
    const uint64_t torn_size = size_of(dir.wal());

    Result<WalReplay> replay = replay_wal(dir.path());
    ASSERT_TRUE(replay);
    // Replay keeps only the batch, and its good_end marks where the torn tail begins.
    ASSERT_EQ(replay->ops.size(), 2u);
    auto probe = std::make_shared<FileOpsProbe>();
    WalWriter writer = open_probed(dir, probe, replay->good_end);
    EXPECT_EQ(size_of(dir.wal()), torn_size) << "open itself leaves the file as it is";

    ASSERT_TRUE(writer.append_durable(delete_node(5)));
    // The tail is gone and the new record sits right at good_end.
    EXPECT_EQ(size_of(dir.wal()), replay->good_end + kDeleteSize);
    // One sync is for the cut and one for the record, and the cut is fsynced first.
    EXPECT_EQ(probe->syncs, 2) << "the cut is fsynced before the record goes behind it";
    EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{1, 2, 5}));
  }
}

// A failed cut fails even a buffered append and leaves nothing in the buffer. The cut is not
// forgotten: the next append retries it, and replay skips both the torn bytes and id 2.
TEST(WalWriterTornTail, AFailedCutFailsTheAppendAndIsRetried) {
  WalDir dir;
  {
    Result<WalWriter> first = WalWriter::open(dir.path(), 0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->append_durable(delete_node(1)));
  }
  append_file(dir.wal(), "torn");
  Result<WalReplay> replay = replay_wal(dir.path());
  ASSERT_TRUE(replay);
  auto probe = std::make_shared<FileOpsProbe>();
  WalWriter writer = open_probed(dir, probe, replay->good_end);
  probe->fail_truncates = true;
  ASSERT_FALSE(writer.append(delete_node(2)));
  EXPECT_EQ(writer.buffered_bytes(), 0u);
  probe->fail_truncates = false;
  ASSERT_TRUE(writer.append_durable(delete_node(3)));
  EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{1, 3}));
}

TEST(WalWriterTornTail, NothingIsCutWhenReplayReachedTheEnd) {
  WalDir dir;
  {
    Result<WalWriter> first = WalWriter::open(dir.path(), 0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->append_durable(delete_node(1)));
  }
  Result<WalReplay> replay = replay_wal(dir.path());
  ASSERT_TRUE(replay);
  auto probe = std::make_shared<FileOpsProbe>();
  WalWriter writer = open_probed(dir, probe, replay->good_end);
  ASSERT_TRUE(writer.append_durable(delete_node(2)));
  // When good_end already equals the file's end, the writer never calls truncate.
  EXPECT_EQ(probe->truncates, 0);
  EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{1, 2}));
}

// ---------------------------------------------------------------------------
// Reset and truncate_wal

TEST(WalWriterReset, CutsBackToTheHeaderAndAppendsFollowIt) {
  WalDir dir;
  auto probe = std::make_shared<FileOpsProbe>();
  WalWriter writer = open_probed(dir, probe);
  ASSERT_TRUE(writer.append_durable(delete_node(1)));
  // Id 2 is only buffered, so the reset must drop it from memory as well as cut record 1 from the
  // file.
  ASSERT_TRUE(writer.append(delete_node(2)));
  const int fd = writer.fd();
  ASSERT_TRUE(writer.reset());
  EXPECT_EQ(read_file(dir.wal()), wal_header_bytes());
  EXPECT_EQ(writer.fd(), fd) << "the descriptor outlives a reset";
  EXPECT_EQ(writer.logical_size(), WAL_HEADER_LEN);
  // The two syncs are the durable append's and the reset's own.
  EXPECT_EQ(probe->syncs, 2);
  ASSERT_TRUE(writer.append_durable(delete_node(3)));
  EXPECT_EQ(size_of(dir.wal()), WAL_HEADER_LEN + kDeleteSize);
  EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{3}));
}

TEST(WalWriterReset, NeverLeavesTheLogWithoutItsHeader) {
  // A file size limit below the header makes any rewrite of the header fail
  // part-way; cutting to the header the file already has needs no write.
  WalDir dir;
  Result<WalWriter> writer = WalWriter::open(dir.path(), 0);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append_durable(delete_node(1)));
  Status reset, truncated;
  {
    // With only 4 bytes allowed, rewriting the header would fail part-way. The reset has to cut
    // down to the header the file already holds, so it needs no write.
    FileSizeLimit limit(4);
    reset = writer->reset();
  }
  ASSERT_TRUE(reset) << reset.error().fmt();
  EXPECT_EQ(read_file(dir.wal()), wal_header_bytes());

  ASSERT_TRUE(writer->append_durable(delete_node(2)));
  {
    FileSizeLimit limit(4);
    // truncate_wal follows the same rule as reset, on a log holding one record after its header.
    truncated = truncate_wal(dir.path());
  }
  ASSERT_TRUE(truncated) << truncated.error().fmt();
  EXPECT_EQ(read_file(dir.wal()), wal_header_bytes());
  // A good_end equal to the header length means the reopened writer has nothing to cut.
  EXPECT_TRUE(WalWriter::open(dir.path(), WAL_HEADER_LEN));
}

TEST(WalWriterReset, RewritesAHeaderThatIsNotValid) {
  const std::string junk_record = framed(delete_node(1));
  for (bool through_writer : {true, false}) {
    SCOPED_TRACE(through_writer ? "WalWriter::reset" : "truncate_wal");
    WalDir dir;
    Result<WalWriter> writer = WalWriter::open(dir.path(), 0);
    ASSERT_TRUE(writer);
    // Overwrites the whole file, header included, while the writer still holds it open. Both paths
    // must notice the bad header and write a good one, not just cut after it.
    write_file(dir.wal(), "XXXXXXXX" + junk_record);
    ASSERT_TRUE(through_writer ? writer->reset() : truncate_wal(dir.path()));
    EXPECT_EQ(read_file(dir.wal()), wal_header_bytes());
  }
}

TEST(TruncateWal, CutsAnExistingLogAndLeavesAnAbsentOneAbsent) {
  WalDir dir;
  // With no log present, truncate_wal succeeds and creates nothing.
  ASSERT_TRUE(truncate_wal(dir.path()));
  EXPECT_FALSE(*path_exists(dir.wal()));

  // A 3-byte file, too short for a header, is replaced by a full header.
  write_file(dir.wal(), "QLM");
  ASSERT_TRUE(truncate_wal(dir.path()));
  EXPECT_EQ(read_file(dir.wal()), wal_header_bytes());

  {
    Result<WalWriter> writer = WalWriter::open(dir.path(), 0);
    ASSERT_TRUE(writer);
    // This log has real records; cutting it must leave only the header, and a writer reopened on
    // it starts at WAL_HEADER_LEN.
    ASSERT_TRUE(writer->append_batch_durable(std::vector<WalOp>{delete_node(1), delete_node(2)}));
  }
  ASSERT_TRUE(truncate_wal(dir.path()));
  EXPECT_EQ(read_file(dir.wal()), wal_header_bytes());
  Result<WalWriter> reopened = WalWriter::open(dir.path(), WAL_HEADER_LEN);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->logical_size(), WAL_HEADER_LEN);
}

}  // namespace
}  // namespace quillmere
