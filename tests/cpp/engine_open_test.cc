// Engine open, flush and close: the directory, manifest recovery, WAL replay,
// the segment directory scan, the directory lock, flush steps and close.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "engine/engine.h"
#include "segment_format.h"
#include "support/temp_dir.h"
#include "wal_codec.h"
#include "wal_test_util.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Both limits are set to 0, which turns off automatic flushing, so segments appear only where a
// test calls flush() itself, and immediate mode makes every append durable before it returns.
DbOptions immediate_options() {
  DbOptions options;
  options.wal_sync_mode = WalSyncMode::immediate();
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  return options;
}

// Records a test failure and returns nullptr instead of aborting, so a caller that goes on to use
// the pointer needs its own ASSERT.
std::unique_ptr<Engine> open_ok(const std::string& path, const DbOptions& options = immediate_options()) {
  auto engine = Engine::open(path, options);
  EXPECT_TRUE(engine.has_value()) << engine.error().fmt();
  return engine ? std::move(*engine) : nullptr;
}

// Engine::close takes the pointer by reference; EngineClose tests show it left as nullptr
// afterwards, even when close reports an error.
void close_ok(std::unique_ptr<Engine>& engine) {
  Status closed = Engine::close(engine, false);
  ASSERT_TRUE(closed) << closed.error().fmt();
}

// Writes `ops` as a WAL file holding exactly these records.
void write_wal(const std::string& dir, const std::vector<WalOp>& ops, const std::string& tail = "") {
  // The tail is appended raw after the encoded records, so a test can place bytes that do not form
  // a record at the end of the log.
  write_file(dir + "/data.wal", testing::log_of(ops) + tail);
}

NodeRecord node(uint64_t id, uint32_t type_id, std::string key) {
  NodeRecord n;
  n.id = id;
  n.type_id = type_id;
  n.key = std::move(key);
  // A fixed timestamp of 1000 for both fields; the open tests only need records that replay, not
  // particular times.
  n.created_at = n.updated_at = 1000;
  return n;
}

TEST(EngineOpen, MissingDirectoryWithoutCreateFailsAndCreatesNothing) {
  TempDir tmp;
  DbOptions options = immediate_options();
  options.create_if_missing = false;
  // A two-level path, so the check covers the parent as well: a refused open must not create even
  // "absent".
  const std::string path = tmp.file("absent/db");
  auto engine = Engine::open(path, options);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().fmt(), "database not found: " + path);
  EXPECT_FALSE(fs::exists(tmp.file("absent")));
}

TEST(EngineOpen, NewDirectoryGetsFreshManifestAndHeaderOnlyWal) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  auto engine = open_ok(path);
  EXPECT_EQ(read_file(path + "/manifest.current"), *render_manifest(ManifestState::fresh()));
  EXPECT_EQ(read_file(path + "/data.wal"), wal_header_bytes());
  // The segments directory appears only at the first flush that writes a segment, and both id
  // counters start at 1.
  EXPECT_FALSE(fs::exists(path + "/segments"));
  EXPECT_EQ(engine->next_node_id(), 1u);
  EXPECT_EQ(engine->next_segment_id(), 1u);
}

TEST(EngineOpen, SecondOpenOfAnOpenDirectoryIsRefused) {
  TempDir tmp;
  auto first = open_ok(tmp.path());
  auto second = Engine::open(tmp.path(), immediate_options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().fmt(), "invalid operation: database directory is already open: " + tmp.path());
  close_ok(first);
  // Once the first handle closes and releases the directory lock, a new open succeeds.
  EXPECT_TRUE(Engine::open(tmp.path(), immediate_options()));
}

// Each case starts from an empty directory; "tmp only" and "prev only" recover the saved
// next_node_id of 42, a corrupt current falls back to prev, and with nothing readable and no
// segments the open starts fresh with 1.
TEST(EngineOpen, ManifestRecoveryTable) {
  ManifestState saved = ManifestState::fresh();
  saved.next_node_id = 42;
  const std::string good = *render_manifest(saved);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;
    uint64_t expected_next_node_id;
  } cases[] = {
      {"tmp only", {{"manifest.tmp", good}}, 42},
      {"prev only", {{"manifest.prev", good}}, 42},
      {"corrupt current, good prev", {{"manifest.current", "{not json"}, {"manifest.prev", good}}, 42},
      {"all corrupt", {{"manifest.current", "x"}, {"manifest.prev", "y"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& [name, text] : c.files) write_file(tmp.file(name), text);
    auto engine = open_ok(tmp.path());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->next_node_id(), c.expected_next_node_id);
    // Whichever file the state came from, the open leaves a manifest.current and no manifest.tmp.
    EXPECT_TRUE(fs::exists(tmp.file("manifest.current")));
    EXPECT_FALSE(fs::exists(tmp.file("manifest.tmp")));
  }
}

// Unlike the all-corrupt case above, a segment directory on disk means a fresh manifest would lose
// data, so the open fails with a Manifest error and writes nothing, not even data.wal.
TEST(EngineOpen, NoValidManifestWithSegmentsPresentChangesNothing) {
  TempDir tmp;
  fs::create_directories(tmp.file("segments/seg_0003"));
  write_file(tmp.file("manifest.current"), "garbage");
  auto engine = Engine::open(tmp.path(), immediate_options());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind(), ErrorKind::Manifest);
  EXPECT_TRUE(fs::exists(tmp.file("segments/seg_0003")));
  EXPECT_EQ(read_file(tmp.file("manifest.current")), "garbage");
  EXPECT_FALSE(fs::exists(tmp.file("data.wal")));
}

TEST(EngineOpen, SegmentDirectoryScanSetsNextIdAndRemovesOrphans) {
  TempDir tmp;
  ASSERT_TRUE(ManifestState::fresh().write(tmp.path()));
  const std::string segs = tmp.file("segments/");
  // Names with a leading '+' and with zeros parse as ids ("seg_+9" is treated as 9), while a sign
  // of '-', no digits or a number too large for uint64 leave the entry unrecognized and kept.
  for (const char* dir : {"seg_0007", "seg_0005.tmp", "seg_+9", "seg_-5", "seg_", "seg_99999999999999999999", "other",
                          "seg_-5.tmp", "other.tmp", ".tmp"}) {
    fs::create_directories(segs + dir);
  }
  write_file(segs + "seg_12", "a plain file counts too");
  auto engine = open_ok(tmp.path());
  // The largest recognized id is 12, from the plain file, so the next id is 12 + 1 = 13; ".tmp"
  // directories do not take part in this maximum.
  EXPECT_EQ(engine->next_segment_id(), 13u);
  // A leftover temporary directory does not raise the next id, but is removed.
  for (const char* removed : {"seg_0007", "seg_+9", "seg_12", "seg_0005.tmp"}) {
    // The fresh manifest lists no segments, so every recognized segment is an orphan and is
    // removed.
    EXPECT_FALSE(fs::exists(segs + removed)) << removed;
  }
  for (const char* kept : {"seg_-5", "seg_", "seg_99999999999999999999", "other", "seg_-5.tmp", "other.tmp", ".tmp"}) {
    EXPECT_TRUE(fs::exists(segs + kept)) << kept;
  }
}

// Each interval, soft trigger and hard cap must be above 0, and the hard cap must be strictly
// above the soft trigger, so 16 against 16 fails.
TEST(EngineOpen, GroupCommitOptionChecks) {
  struct Case {
    GroupCommitOptions options;
    const char* text;
  } cases[] = {
      {{0, 4, 16}, "invalid operation: GroupCommit interval_ms must be > 0"},
      {{10, 0, 16}, "invalid operation: GroupCommit soft_trigger_bytes must be > 0"},
      {{10, 4, 0}, "invalid operation: GroupCommit hard_cap_bytes must be > 0"},
      {{10, 16, 16}, "invalid operation: GroupCommit hard_cap_bytes (16) must be > soft_trigger_bytes (16)"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    DbOptions options;
    options.wal_sync_mode = WalSyncMode::group(c.options);
    auto engine = Engine::open(tmp.path(), options);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().fmt(), c.text);
    // Everything before the check has had its effect on disk.
    EXPECT_TRUE(fs::exists(tmp.file("manifest.current")));
    EXPECT_EQ(read_file(tmp.file("data.wal")), wal_header_bytes());
  }
}

// The manifest says 10, but the log holds a node deletion of id 500, so the next node id becomes
// 500 + 1 = 501; the edge deletion of 77 gives 78, which shows that deletions raise the counters
// as upserts do.
TEST(EngineOpen, ReplayRaisesIdCountersPastLoggedIds) {
  TempDir tmp;
  ManifestState manifest = ManifestState::fresh();
  manifest.next_node_id = 10;
  ASSERT_TRUE(manifest.write(tmp.path()));
  write_wal(tmp.path(), {UpsertNodeOp{node(3, 1, "a")}, DeleteNodeOp{500, 2000}, DeleteEdgeOp{77, 2000}});
  auto engine = open_ok(tmp.path());
  EXPECT_EQ(engine->next_node_id(), 501u);
  EXPECT_EQ(engine->next_edge_id(), 78u);
  EXPECT_TRUE(engine->memtable().get_node(3));
}

TEST(EngineOpen, WriteAfterTornTailSurvivesReopen) {
  TempDir tmp;
  // The 11-byte tail after the one good record does not replay as a record; the open must keep
  // node 1 and place new appends where the next replay reads them.
  write_wal(tmp.path(), {UpsertNodeOp{node(1, 1, "before")}}, std::string("\x30\x00\x00\x00garbage", 11));
  {
    auto engine = open_ok(tmp.path());
    ASSERT_TRUE(engine->memtable().get_node(1));
    ASSERT_TRUE(engine->append_and_apply(UpsertNodeOp{node(2, 1, "after")}));
    close_ok(engine);
  }
  auto engine = open_ok(tmp.path());
  EXPECT_TRUE(engine->memtable().get_node(1));
  EXPECT_TRUE(engine->memtable().get_node(2));
}

// A flush with an empty memtable succeeds without a segment (an empty optional), uses up no
// segment id and creates no segments directory.
TEST(EngineFlush, EmptyFlushWritesNothing) {
  TempDir tmp;
  auto engine = open_ok(tmp.path());
  auto flushed = engine->flush();
  ASSERT_TRUE(flushed);
  EXPECT_FALSE(flushed->has_value());
  EXPECT_EQ(engine->next_segment_id(), 1u);
  EXPECT_FALSE(fs::exists(tmp.file("segments")));
}

TEST(EngineFlush, SuccessiveFlushesListSegmentsOldestFirstAndResetTheWal) {
  TempDir tmp;
  {
    auto engine = open_ok(tmp.path());
    ASSERT_TRUE(engine->append_and_apply(UpsertNodeOp{node(1, 1, "a")}));
    ASSERT_EQ((*engine->flush())->id, 1u);
    // A memtable holding only a deletion still produces segment 2, with zero nodes and edges, so
    // that the deletion persists once the log is reset.
    ASSERT_TRUE(engine->append_and_apply(DeleteEdgeOp{9, 5}));  // a memtable of deletions only
    auto second = engine->flush();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->id, 2u);
    EXPECT_EQ((*second)->node_count, 0u);
    EXPECT_EQ((*second)->edge_count, 0u);
    EXPECT_EQ(read_file(tmp.file("data.wal")), wal_header_bytes());
    ASSERT_EQ(engine->segments().size(), 2u);
    EXPECT_EQ(engine->segments()[0]->id(), 2u);  // newest first in memory
    close_ok(engine);
  }
  auto engine = open_ok(tmp.path());
  ASSERT_EQ(engine->manifest().segments.size(), 2u);
  EXPECT_EQ(engine->manifest().segments[0].id, 1u);  // oldest first on disk
  // The log was reset to its header by the last flush, so the reopened memtable is empty and every
  // record comes from the two segments.
  EXPECT_TRUE(engine->memtable().is_empty());
  EXPECT_EQ(engine->segments()[0]->id(), 2u);
  EXPECT_TRUE(engine->segments()[1]->get_node(1).value());
  EXPECT_TRUE(engine->segments()[0]->is_edge_deleted(9));
}

TEST(EngineFlush, FailedSegmentWriteRestoresTheMemtableAndTheSegmentId) {
  TempDir tmp;
  auto engine = open_ok(tmp.path());
  ASSERT_TRUE(engine->append_and_apply(UpsertNodeOp{node(1, 1, "a")}));
  // A plain file named "segments" makes creating the segment directory fail with an Io error.
  write_file(tmp.file("segments"), "a file where the directory should be");
  auto flushed = engine->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(engine->memtable().get_node(1));
  // The failed flush gives back its id, so the retry once the file is removed writes segment 1 and
  // leaves no seg_0001.tmp behind.
  EXPECT_EQ(engine->next_segment_id(), 1u);
  fs::remove(tmp.file("segments"));
  auto retried = engine->flush();
  ASSERT_TRUE(retried && *retried);
  EXPECT_EQ((*retried)->id, 1u);
  EXPECT_FALSE(fs::exists(tmp.file("segments/seg_0001.tmp")));
}

TEST(EngineFlush, LeftoverTmpDirectoryIsWrittenAfresh) {
  TempDir tmp;
  auto engine = open_ok(tmp.path());
  fs::create_directories(tmp.file("segments/seg_0001.tmp"));
  write_file(tmp.file("segments/seg_0001.tmp/stale.dat"), "from an interrupted flush");
  ASSERT_TRUE(engine->append_and_apply(UpsertNodeOp{node(1, 1, "a")}));
  auto flushed = engine->flush();
  ASSERT_TRUE(flushed && *flushed);
  EXPECT_EQ((*flushed)->id, 1u);
  // The stale file must not be carried into the installed segment: the temporary directory is
  // cleared before writing.
  EXPECT_FALSE(fs::exists(tmp.file("segments/seg_0001/stale.dat")));
  EXPECT_TRUE(engine->get_node(1).value());
}

TEST(EngineFlush, FailedManifestWriteKeepsTheWalAndTheRecordsReadable) {
  TempDir tmp;
  {
    auto engine = open_ok(tmp.path());
    ASSERT_TRUE(engine->append_and_apply(UpsertNodeOp{node(1, 1, "a")}));
    // A directory sits where the manifest write would create its temporary file, so only that step
    // of the flush fails.
    fs::create_directory(tmp.file("manifest.tmp"));  // the manifest write cannot create its file
    auto flushed = engine->flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().kind(), ErrorKind::Io);
    // The segment is installed and read first, and the WAL still holds the record.
    ASSERT_EQ(engine->segments().size(), 1u);
    EXPECT_TRUE(engine->get_node(1).value());
    EXPECT_GT(fs::file_size(tmp.file("data.wal")), wal_header_bytes().size());
  }
  // Unlisted, the segment is an orphan at the next open; the WAL brings the record back.
  fs::remove(tmp.file("manifest.tmp"));
  auto engine = open_ok(tmp.path());
  EXPECT_TRUE(engine->get_node(1).value());
  EXPECT_TRUE(engine->segments().empty());
  // Since the manifest never listed segment 1, the scan removes it as an orphan, and the record
  // comes back from replaying the log that was never reset.
  EXPECT_FALSE(fs::exists(tmp.file("segments/seg_0001")));
}

TEST(EngineFlush, SegmentIdSpaceExhausted) {
  TempDir tmp;
  // The orphan's id is UINT64_MAX - 1, so the next id becomes UINT64_MAX, and the test expects
  // flush to refuse that id and keep the memtable intact.
  fs::create_directories(tmp.file("segments/seg_18446744073709551614"));  // an orphan that still counts
  ASSERT_TRUE(ManifestState::fresh().write(tmp.path()));
  auto engine = open_ok(tmp.path());
  EXPECT_EQ(engine->next_segment_id(), UINT64_MAX);
  ASSERT_TRUE(engine->append_and_apply(UpsertNodeOp{node(1, 1, "a")}));
  auto flushed = engine->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().fmt(), "invalid operation: segment id space exhausted");
  EXPECT_TRUE(engine->memtable().get_node(1));
}

TEST(EngineClose, SecondCloseIsANoOpAndReopenReplaysTheWal) {
  TempDir tmp;
  auto engine = open_ok(tmp.path(), DbOptions{});  // group commit
  ASSERT_TRUE(engine->append_and_apply(UpsertNodeOp{node(1, 1, "a")}));
  close_ok(engine);
  EXPECT_EQ(engine, nullptr);
  // Closing an already-null pointer succeeds and does nothing.
  close_ok(engine);
  auto reopened = open_ok(tmp.path(), DbOptions{});
  EXPECT_TRUE(reopened->memtable().get_node(1));
  // No segments directory appears, so this close did not flush; the record returns by replaying
  // the log.
  EXPECT_FALSE(fs::exists(tmp.file("segments")));
}

TEST(EngineClose, TeardownWithoutCloseKeepsGroupCommitWrites) {
  TempDir tmp;
  {
    // A 60-second interval and large byte triggers keep the background thread from syncing during
    // the test, so only the teardown can make the write durable.
    GroupCommitOptions slow{60'000, 4u << 20, 16u << 20};  // the thread would not sync by itself
    DbOptions options;
    options.wal_sync_mode = WalSyncMode::group(slow);
    auto engine = open_ok(tmp.path(), options);
    ASSERT_TRUE(engine->append_and_apply(UpsertNodeOp{node(1, 1, "a")}));
    // The write is acknowledged while its bytes are still pending, not yet synced.
    EXPECT_GT(engine->pending_wal_bytes(), 0u);
  }
  auto engine = open_ok(tmp.path());
  EXPECT_TRUE(engine->memtable().get_node(1));
}

TEST(EngineClose, StandingSyncErrorFailsWritesFlushAndClose) {
  TempDir tmp;
  // Static, so the captureless sync lambda can reach it; fetch_sub returns the old value, so the
  // first 5 calls after it is set to 5 fail with EIO and later calls run the real fsync.
  static std::atomic<int> failures_left;
  failures_left = 0;
  DbOptions options;
  options.wal_sync_mode = WalSyncMode::group({1, 4u << 20, 16u << 20});
  options.wal_file_ops.sync = [](int fd) -> Status {
    if (failures_left.fetch_sub(1) > 0) return fail(EngineError::io(EIO));
    return fsync_fd(fd);
  };
  auto engine = open_ok(tmp.path(), options);
  failures_left = 5;
  ASSERT_TRUE(engine->append_and_apply(UpsertNodeOp{node(1, 1, "a")}));
  const std::string standing =
      "WAL sync failed: WAL sync failed 5 consecutive times, last error: I/O error: Input/output error (os error 5)";
  // Polls for up to 10,000 × 1 ms, about 10 seconds, until the background thread's failures leave
  // a standing error.
  for (int i = 0; i < 10'000 && !engine->wal_standing_error(); ++i) usleep(1000);
  Status synced = engine->sync();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().fmt(), standing);
  Status written = engine->append_and_apply(UpsertNodeOp{node(2, 1, "b")});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().fmt(), standing);
  auto flushed = engine->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().fmt(), standing);
  // The standing error fails every write path and sync with the same text, while reads from the
  // memtable keep working.
  EXPECT_TRUE(engine->memtable().get_node(1));  // reads keep working
  // The last sync at close succeeds, yet writes were acknowledged while the
  // log was not durable: close must not report success.
  Status closed = Engine::close(engine, false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().fmt(), standing);
  EXPECT_EQ(engine, nullptr);
}

}  // namespace
}  // namespace quillmere
