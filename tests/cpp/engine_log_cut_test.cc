// A log that cannot be cut after a flush (truncate failing while appends and
// fsyncs still work, as on an append-only data.wal): the flush reports the
// failure, but its segment counts toward compaction and ends the log's count
// toward the flush limits, so the store keeps flushing about once per
// threshold of new writes, compacts, and reopens with every write readable.
// The failure is injected through the log's file operations and, where the
// file system and privileges allow, with a real append-only data.wal.

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "engine_test_util.h"
#include "file_util.h"
#include "segment_format.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::must;

constexpr uint64_t kThreshold = 8 * 1024;
constexpr int kWrites = 2000;
constexpr int kKeys = 10;  // few: the log, not the memtable, reaches the threshold

enum class Mode { Immediate, GroupCommit };

std::atomic<bool> g_cut_fails{false};

Status truncate_unless_failing(int fd, uint64_t size) {
  if (g_cut_fails) return fail(EngineError::io_message("injected truncate failure"));
  return WalFileOps::truncate_fd(fd, size);
}

DbOptions options_for(Mode mode) {
  DbOptions options = testing::quiet_options();
  if (mode == Mode::GroupCommit) options.wal_sync_mode = WalSyncMode::group({5, 1u << 20, 4u << 20});
  options.memtable_flush_threshold = kThreshold;
  options.compact_after_n_flushes = 3;
  options.wal_file_ops.truncate = truncate_unless_failing;
  return options;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_size);
}

size_t segment_dirs_on_disk(const std::string& db) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(segments_root(db))) {
    n += entry.path().filename().string().starts_with("seg_");
  }
  return n;
}

// Sets or clears the append-only attribute of `path`; false where the file
// system or the process's privileges do not allow it.
bool set_append_only(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Clears the attribute again whatever the test's outcome, so that the
// temporary directory can be removed.
struct AppendOnlyGuard {
  std::string path;
  ~AppendOnlyGuard() { (void)set_append_only(path, false); }
};

class LogCut : public EngineFixture, public ::testing::WithParamInterface<Mode> {
 protected:
  void TearDown() override {
    g_cut_fails = false;
    EngineFixture::TearDown();
  }

  std::string wal_path() const { return join_path(path_, WAL_FILE_NAME); }

  // Writes kWrites records, each a new value of one of kKeys keys, and checks
  // that the failing cut makes one flush per threshold of log, not one per
  // write, and that background compaction still runs.
  void write_while_the_cut_fails() {
    int failed_flushes = 0;
    for (int i = 0; i < kWrites; ++i) {
      Result<uint64_t> written = db().upsert_node(1, key(i), testing::props1("v", i), 1.0f);
      if (!written) {
        // The write is logged and applied; the flush after it failed.
        EXPECT_EQ(written.error().kind(), ErrorKind::Io) << written.error().fmt();
        ++failed_flushes;
      }
      values_[i % kKeys] = i;
    }
    const uint64_t logged = file_size(wal_path()) - WAL_HEADER_LEN;
    EXPECT_GE(failed_flushes, static_cast<int>(logged / kThreshold) - 1);
    EXPECT_LE(failed_flushes, static_cast<int>(logged / kThreshold) + 1) << "log bytes " << logged;
    EXPECT_TRUE(db().last_compaction_ms().has_value() || db().background_compaction_pending());
    EXPECT_LT(segment_dirs_on_disk(path_), static_cast<size_t>(failed_flushes));
  }

  // The whole story, with `make_cut_fail(true)` making the log's cut fail
  // (false: this file system cannot; the test is skipped) and
  // `make_cut_fail(false)` ending that: writes and a reopen while the cut
  // fails, then a reopen once it works, whose flush cuts the long log.
  void write_and_reopen_while_the_cut_fails(const std::function<bool(bool)>& make_cut_fail) {
    open(options_for(GetParam()));  // creates data.wal
    must(Engine::close(engine_, false));
    if (!make_cut_fail(true)) GTEST_SKIP() << "the log's cut cannot be made to fail here";
    open(options_for(GetParam()));
    write_while_the_cut_fails();
    expect_every_write_reads_back();
    must(Engine::close(engine_, false));
    open(options_for(GetParam()));
    expect_every_write_reads_back();
    must(Engine::close(engine_, false));

    ASSERT_TRUE(make_cut_fail(false));
    open(options_for(GetParam()));
    expect_every_write_reads_back();
    EXPECT_EQ(file_size(wal_path()), WAL_HEADER_LEN);
    EXPECT_EQ(db().wal_bytes_since_flush(), 0u);
  }

  static std::string key(int i) { return "k" + std::to_string(i % kKeys); }

  void expect_every_write_reads_back() {
    for (int k = 0; k < kKeys; ++k) {
      std::optional<NodeRecord> node = must(db().get_node_by_key(1, key(k)));
      ASSERT_TRUE(node.has_value()) << key(k);
      EXPECT_EQ(std::get<int64_t>(props_find(node->props, "v")->v), values_[k]) << key(k);
    }
  }

  int64_t values_[kKeys] = {};
};

TEST_P(LogCut, InjectedFailureFlushesOncePerThresholdAndReopensWithEveryWrite) {
  write_and_reopen_while_the_cut_fails([](bool failing) {
    g_cut_fails = failing;
    return true;
  });
}

TEST_P(LogCut, AppendOnlyLogFlushesOncePerThresholdAndReopensWithEveryWrite) {
  AppendOnlyGuard guard{wal_path()};
  write_and_reopen_while_the_cut_fails([this](bool failing) { return set_append_only(wal_path(), failing); });
}

// With the hard cap alone the flush comes before the write: the write whose
// flush meets the failing cut raises and is not written, the next one is.
TEST_P(LogCut, HardCapFlushFailingAtTheCutRefusesOneWriteAThreshold) {
  DbOptions options = options_for(GetParam());
  options.memtable_hard_cap_bytes = kThreshold;
  options.memtable_flush_threshold = 0;
  open(options);
  g_cut_fails = true;
  int refused = 0;
  int last_refused = -2;
  for (int i = 0; i < kWrites; ++i) {
    Result<uint64_t> written = db().upsert_node(1, key(i), testing::props1("v", i), 1.0f);
    if (written) {
      values_[i % kKeys] = i;
      continue;
    }
    EXPECT_EQ(written.error().kind(), ErrorKind::Io) << written.error().fmt();
    EXPECT_NE(last_refused + 1, i) << "two writes in a row refused";
    last_refused = i;
    ++refused;
  }
  const uint64_t logged = file_size(wal_path()) - WAL_HEADER_LEN;
  EXPECT_GE(refused, static_cast<int>(logged / kThreshold) - 1);
  EXPECT_LE(refused, static_cast<int>(logged / kThreshold) + 1) << "log bytes " << logged;
  expect_every_write_reads_back();
  must(Engine::close(engine_, false));
  g_cut_fails = false;
  open(options);
  expect_every_write_reads_back();
}

// Makes writes past `bytes` into any file fail with EFBIG, for the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// A flush failing midway through its segment leaves no directory for the
// next attempt to pile on, and loses nothing.
TEST_P(LogCut, SegmentWritesFailingMidwayLeaveNoDirectories) {
  DbOptions options = options_for(GetParam());
  options.memtable_flush_threshold = 0;
  options.compact_after_n_flushes = 0;
  open(options);
  for (int i = 0; i < 1000; ++i) {
    must(db().upsert_node(1, key(i), testing::props1("v", i), 1.0f));
    values_[i % kKeys] = i;
  }
  for (int i = 0; i < 1000; ++i) must(db().upsert_node(2, "other" + std::to_string(i), {}, 1.0f));
  must(db().sync());
  {
    FileSizeLimit limit(2048);  // the segment's record file is larger
    for (int attempt = 0; attempt < 20; ++attempt) {
      Result<std::optional<SegmentInfo>> flushed = db().flush();
      ASSERT_FALSE(flushed.has_value());
      EXPECT_EQ(flushed.error().kind(), ErrorKind::Io) << flushed.error().fmt();
      EXPECT_EQ(std::filesystem::is_empty(segments_root(path_)), true);
    }
  }
  ASSERT_TRUE(must(db().flush()).has_value());
  EXPECT_EQ(segment_dirs_on_disk(path_), 1u);
  expect_every_write_reads_back();
  must(Engine::close(engine_, false));
  open(options);
  expect_every_write_reads_back();
}

INSTANTIATE_TEST_SUITE_P(Modes, LogCut, ::testing::Values(Mode::Immediate, Mode::GroupCommit),
                         [](const auto& info) { return info.param == Mode::Immediate ? "Immediate" : "GroupCommit"; });

}  // namespace
}  // namespace quillmere
