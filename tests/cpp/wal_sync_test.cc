// GroupCommitState and the WAL sync thread: pending bytes, the soft trigger
// and the hard cap, failure counting and the standing error, the shutdown's
// last sync, and the thread dying by an exception.
#include "wal_sync.h"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_util.h"
#include "wal_codec.h"
#include "wal_test_util.h"

namespace quillmere {
namespace {

using testing::delete_node;
using testing::replayed_ids;
using testing::WalDir;

using namespace std::chrono_literals;

// pending_bytes counts records at exactly this size, so three records read back as 75.
constexpr uint64_t kRecord = 25;            // one DeleteNode record with its framing
// Passed as interval_ms so that only the soft trigger, the hard cap or shutdown can start a sync
// in a test.
constexpr uint64_t kOneDay = 86'400'000;    // an interval that never elapses in a test

// Inclusive at both ends: iota_ids(1, 4) gives {1, 2, 3, 4}, and first > last gives an empty
// vector.
std::vector<uint64_t> iota_ids(uint64_t first, uint64_t last) {
  std::vector<uint64_t> ids;
  for (uint64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// Polls `done` until it holds; false after a generous bound so that a broken
// build fails instead of hanging. Not a timing assertion.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // done is checked before the deadline, so a condition that already holds returns true without
  // sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A scripted fsync: counts the calls and answers each from `script`, which
// receives the call's number (from 1) and may block or throw.
struct SyncScript {
  std::mutex mu;
  // Incremented under mu before the script runs, so call_count includes an fsync still blocked
  // inside its script.
  int calls = 0;
  // The default script succeeds, so every call goes on to the real fsync_fd.
  std::function<Status(int call)> script = [](int) { return Status(); };

  int call_count() {
    std::lock_guard lock(mu);
    return calls;
  }
  // An fsync already running keeps the copy of the script it took and is not affected.
  void set(std::function<Status(int call)> s) {
    std::lock_guard lock(mu);
    script = std::move(s);
  }

  static WalFileOps ops(const std::shared_ptr<SyncScript>& s) {
    WalFileOps ops;
    // The lambda holds the shared_ptr, so the SyncScript lives as long as any copy of these ops.
    ops.sync = [s](int fd) -> Status {
      std::function<Status(int)> script;
      int call;
      {
        std::lock_guard lock(s->mu);
        call = ++s->calls;
        // The script is copied under mu and run outside it. A script blocked at a Gate therefore
        // does not hold mu, and call_count and set stay usable meanwhile.
        script = s->script;
      }
      // A failing script returns its error without touching the file; only on success does the
      // real fsync run. A throwing script propagates out of the sync call.
      QM_RETURN_IF_ERROR(script(call));
      return fsync_fd(fd);
    };
    return ops;
  }
};

// A one-shot gate a scripted fsync can block on.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      // The flag is set under the mutex before notifying, so a waiter cannot miss it. Once open,
      // the gate stays open and later waits return at once.
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and an open() that came before wait().
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

Status eio() { return fail(EngineError::io(EIO)); }
// The exact text expected in the stderr lines and in the standing error.
const std::string kEioText = EngineError::io(EIO).fmt();

struct Fixture {
  // The defaults, 1 MiB soft and 2 MiB hard, are far above the few records any test appends.
  // Unless a test passes smaller limits, only the interval or shutdown syncs.
  explicit Fixture(uint64_t soft = 1 << 20, uint64_t hard = 1 << 21) {
    // The header is written with the unscripted ops, and the tests expect no fsync before the
    // first sync. Call 1 of the script is therefore the first sync of records.
    EXPECT_TRUE(WalWriter::open(dir.path(), 0));  // the header's fsync is not scripted
    Result<WalWriter> wal = WalWriter::open(dir.path(), 0, SyncScript::ops(sync));
    EXPECT_TRUE(wal);
    // The state owns the writer from here on; the Result is left moved-from.
    state = std::make_shared<GroupCommitState>(std::move(*wal), soft, hard);
  }
  ~Fixture() {
    // Shuts down only a thread still joinable and ignores its status. This ensures no joinable
    // std::thread is destroyed, which would call std::terminate after a failed assertion.
    if (thread.joinable()) (void)state->shutdown(thread);
  }
  void start(uint64_t interval_ms) { thread = start_wal_sync_thread(state, interval_ms); }
  void append_ids(uint64_t first, uint64_t last) {
    // ASSERT_TRUE returns only from append_ids, so the calling test carries on after a failed
    // append.
    for (uint64_t id = first; id <= last; ++id) ASSERT_TRUE(state->append(delete_node(id)));
  }

  WalDir dir;
  std::shared_ptr<SyncScript> sync = std::make_shared<SyncScript>();
  std::shared_ptr<GroupCommitState> state;
  std::thread thread;
};

// ---------------------------------------------------------------------------
// Pending bytes, sync and reset

TEST(GroupCommit, PendingBytesGrowPerRecordAndDropToZeroAfterASync) {
  Fixture f;
  f.append_ids(1, 2);
  ASSERT_TRUE(f.state->append_batch(std::vector<WalOp>{delete_node(3), delete_node(4)}));
  ASSERT_TRUE(f.state->append_batch({}));
  // Four 25-byte records plus one header and one marker for the two-record batch; the empty batch
  // adds nothing.
  EXPECT_EQ(f.state->pending_bytes(), 4 * kRecord + WAL_RECORD_HEADER_LEN + WAL_BATCH_MARKER_LEN)
      << "the batch's marker counts too";
  EXPECT_EQ(f.sync->call_count(), 0) << "appends return before any fsync";

  ASSERT_TRUE(f.state->sync());
  EXPECT_EQ(f.state->pending_bytes(), 0u);
  EXPECT_EQ(f.sync->call_count(), 1);
  ASSERT_TRUE(f.state->sync());
  EXPECT_EQ(f.sync->call_count(), 1) << "nothing pending, nothing to fsync";
  // Replay shows the batch's records landed in order between and after the single appends.
  EXPECT_EQ(replayed_ids(f.dir.path()), iota_ids(1, 4));
}

TEST(GroupCommit, AFailedAppendLeavesPendingBytesUnchanged) {
  Fixture f;
  f.append_ids(1, 1);
  NodeRecord node;
  // A key one byte over MAX_KEY_LEN makes encoding fail before anything is buffered.
  node.key = std::string(MAX_KEY_LEN + 1, 'k');
  Result<uint64_t> failed = f.state->append(UpsertNodeOp{node});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Serialization);
  // Only the earlier record, 25 bytes, is pending.
  EXPECT_EQ(f.state->pending_bytes(), kRecord);
}

TEST(GroupCommit, ResetCutsTheLogAndClearsPendingBytes) {
  Fixture f;
  f.append_ids(1, 3);
  ASSERT_TRUE(f.state->sync());
  f.append_ids(4, 4);
  // Record 4 is still pending when reset runs. The file shrinks to the header alone, so id 4 is
  // dropped rather than synced.
  ASSERT_TRUE(f.state->reset());
  EXPECT_EQ(f.state->pending_bytes(), 0u);
  EXPECT_EQ(testing::read_file(f.dir.wal()), wal_header_bytes());
  f.append_ids(5, 5);
  ASSERT_TRUE(f.state->sync());
  EXPECT_EQ(replayed_ids(f.dir.path()), iota_ids(5, 5));
}

TEST(GroupCommit, AFailedSyncKeepsAcknowledgedBytesForTheNextOne) {
  // The disk refuses part of the buffered records: the bytes it did not take
  // stay buffered and pending, and the next sync writes them.
  Fixture f;
  f.append_ids(1, 3);
  Status failed;
  {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved, capped;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    capped = saved;
    // Room for the first 25-byte record and five bytes of the second, so the write stops part way
    // through the buffer.
    capped.rlim_cur = WAL_HEADER_LEN + 30;
    ::setrlimit(RLIMIT_FSIZE, &capped);
    failed = f.state->sync();
    ::setrlimit(RLIMIT_FSIZE, &saved);
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  // All three records, 75 bytes, stay pending even though part of them reached the file.
  EXPECT_EQ(f.state->pending_bytes(), 3 * kRecord);
  EXPECT_EQ(f.state->consecutive_failures(), 0u) << "only the thread's failures count";
  ASSERT_TRUE(f.state->sync());
  EXPECT_EQ(f.state->pending_bytes(), 0u);
  // The retry writes the rest, and replay sees ids 1 to 3 exactly once each.
  EXPECT_EQ(replayed_ids(f.dir.path()), iota_ids(1, 3));
}

TEST(GroupCommit, AFailedFsyncInSyncChangesNothing) {
  Fixture f;
  f.append_ids(1, 2);
  // Only the first fsync fails; the 50 pending bytes remain and the retry succeeds.
  f.sync->set([](int call) { return call == 1 ? eio() : Status(); });
  Status failed = f.state->sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EngineError::io(EIO));
  EXPECT_EQ(f.state->pending_bytes(), 2 * kRecord);
  ASSERT_TRUE(f.state->sync());
  EXPECT_EQ(f.state->pending_bytes(), 0u);
}

// ---------------------------------------------------------------------------
// The sync thread

TEST(GroupCommitThread, SyncsPendingBytesAtTheInterval) {
  Fixture f;
  // An interval of 1 ms, so the thread syncs almost as soon as records are pending.
  f.start(1);
  f.append_ids(1, 3);
  ASSERT_TRUE(eventually([&] { return f.state->pending_bytes() == 0; }));
  EXPECT_GE(f.sync->call_count(), 1);
  ASSERT_TRUE(f.state->shutdown(f.thread));
  EXPECT_EQ(replayed_ids(f.dir.path()), iota_ids(1, 3));
}

TEST(GroupCommitThread, ReachingExactlyTheSoftTriggerWakesTheThread) {
  // Soft trigger at 50 bytes, hard cap at 2500, and an interval that never elapses, so only the
  // trigger can start the sync.
  Fixture f(/*soft=*/2 * kRecord, /*hard=*/100 * kRecord);
  f.start(kOneDay);
  f.append_ids(1, 1);
  f.append_ids(2, 2);  // pending == soft trigger
  ASSERT_TRUE(eventually([&] { return f.state->pending_bytes() == 0; }));
  // One fsync: the trigger fires once at 50 bytes, not once per record.
  EXPECT_EQ(f.sync->call_count(), 1);
  ASSERT_TRUE(f.state->shutdown(f.thread));
}

TEST(GroupCommitThread, AWriterStalledAtTheHardCapIsReleasedByASync) {
  // The cap is 100 bytes, four records; the soft trigger at two records starts the thread's first
  // sync.
  Fixture f(/*soft=*/2 * kRecord, /*hard=*/4 * kRecord);
  Gate gate;
  f.sync->set([&gate](int call) {
    // The first fsync blocks until the gate opens, so pending bytes cannot drop while the writer
    // keeps appending.
    if (call == 1) gate.wait();
    return Status();
  });
  f.start(kOneDay);
  // The first sync is held at its fsync while the writer runs into the cap.
  std::atomic<uint64_t> appended{0};
  std::thread writer([&] {
    for (uint64_t id = 1; id <= 8; ++id) {
      ASSERT_TRUE(f.state->append(delete_node(id)));
      appended = id;
    }
  });
  ASSERT_TRUE(eventually([&] { return f.state->pending_bytes() >= 4 * kRecord; }));
  // Gives a writer that could wrongly pass the cap 20 ms to do so.
  std::this_thread::sleep_for(20ms);
  EXPECT_LT(appended.load(), 8u) << "the writer must wait at the hard cap";
  EXPECT_GE(f.state->pending_bytes(), 4 * kRecord);
  gate.open();
  // Once the held sync finishes, the cap is released and the writer completes all eight appends.
  writer.join();
  EXPECT_EQ(appended.load(), 8u);
  ASSERT_TRUE(f.state->shutdown(f.thread));
  EXPECT_EQ(f.state->pending_bytes(), 0u);
  EXPECT_EQ(replayed_ids(f.dir.path()), iota_ids(1, 8));
}

TEST(GroupCommitThread, AWriterStalledAtTheHardCapIsReleasedBySync) {
  Fixture f(/*soft=*/2 * kRecord, /*hard=*/4 * kRecord);  // no thread
  // Pending is exactly the cap, 100 bytes; the fifth append must block at equality.
  f.append_ids(1, 4);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(f.state->append(delete_node(5)));
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(f.state->sync());
  writer.join();
  // The sync drained ids 1 to 4 and released the writer, whose record 5 is now the only one
  // pending.
  EXPECT_EQ(f.state->pending_bytes(), kRecord);
}

TEST(GroupCommitThread, OnlyFiveConsecutiveFailuresSetTheStandingError) {
  // Calls 1-4 fail, 5 succeeds, 6-9 fail, 10 (held at a gate) fails.
  Fixture f;
  Gate tenth;
  f.sync->set([&tenth](int call) {
    if (call == 5) return Status();
    if (call == 10) tenth.wait();
    return eio();
  });
  ::testing::internal::CaptureStderr();
  f.start(1);
  f.append_ids(1, 1);
  // The first record takes five fsyncs: calls 1 to 4 fail, and call 5 succeeds and resets the
  // count to 0.
  ASSERT_TRUE(eventually([&] { return f.state->pending_bytes() == 0; }));
  EXPECT_EQ(f.sync->call_count(), 5);
  EXPECT_EQ(f.state->consecutive_failures(), 0u);

  f.append_ids(2, 2);
  // Calls 6 to 9 fail and call 10 is held at its gate, so the count reads 4 with no standing error
  // yet.
  ASSERT_TRUE(eventually([&] { return f.sync->call_count() == 10; }));
  EXPECT_EQ(f.state->consecutive_failures(), 4u);
  EXPECT_EQ(f.state->standing_error(), std::nullopt);
  // Appends are still accepted at four failures.
  ASSERT_TRUE(f.state->append(delete_node(3)));

  tenth.open();
  ASSERT_TRUE(eventually([&] { return f.state->standing_error().has_value(); }));
  f.thread.join();  // the thread ends with the standing error
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  const std::string standing = "WAL sync failed 5 consecutive times, last error: " + kEioText;
  EXPECT_EQ(f.state->standing_error(), standing);
  std::string expected_lines;
  // Numbering restarts after the success at call 5: nine lines for nine failures, the last one
  // reaching 5/5.
  for (int n : {1, 2, 3, 4, 1, 2, 3, 4, 5}) {
    expected_lines += "WAL sync error (" + std::to_string(n) + "/5): " + kEioText + "\n";
  }
  EXPECT_EQ(stderr_text, expected_lines);

  const EngineError expected = EngineError::wal_sync_failed(standing);
  EXPECT_EQ(expected.fmt(), "WAL sync failed: " + standing);
  const Result<uint64_t> append = f.state->append(delete_node(4));
  const Result<uint64_t> batch = f.state->append_batch({});
  const Status sync = f.state->sync();
  // Once the standing error is set, each of append, append_batch and sync fails with the same
  // WalSyncFailed error; ASSERT_NE checks that each one failed.
  for (const EngineError* e : {append ? nullptr : &append.error(), batch ? nullptr : &batch.error(),
                               sync ? nullptr : &sync.error()}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, expected);
  }
  // Shutdown after the thread ended still syncs what is pending.
  f.sync->set([](int) { return Status(); });
  EXPECT_GT(f.state->pending_bytes(), 0u);
  ASSERT_TRUE(f.state->shutdown(f.thread));
  EXPECT_EQ(f.state->pending_bytes(), 0u);
  EXPECT_EQ(replayed_ids(f.dir.path()), iota_ids(1, 3));
}

TEST(GroupCommitThread, ASuccessfulSyncCallResetsTheFailureCount) {
  // The thread fails four times, then its fifth attempt is held at a gate
  // while the engine's sync succeeds.
  Fixture f;
  Gate fifth;
  f.sync->set([&fifth](int call) {
    if (call <= 4) return eio();
    if (call == 5) fifth.wait();
    return Status();
  });
  ::testing::internal::CaptureStderr();
  f.start(1);
  f.append_ids(1, 1);
  ASSERT_TRUE(eventually([&] { return f.sync->call_count() == 5; }));
  EXPECT_EQ(f.state->consecutive_failures(), 4u);
  // This sync is call 6, which succeeds while call 5 is still held. It empties pending and resets
  // the thread's failure count.
  ASSERT_TRUE(f.state->sync());
  EXPECT_EQ(f.state->consecutive_failures(), 0u);
  EXPECT_EQ(f.state->pending_bytes(), 0u);
  // The released fifth call succeeds too, so no standing error ever forms.
  fifth.open();
  ASSERT_TRUE(f.state->shutdown(f.thread));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.state->standing_error(), std::nullopt);
}

TEST(GroupCommitThread, AWriterStalledAtTheHardCapFailsWithTheStandingError) {
  Fixture f(/*soft=*/2 * kRecord, /*hard=*/4 * kRecord);
  f.sync->set([](int) { return eio(); });
  ::testing::internal::CaptureStderr();
  f.start(1);
  Result<uint64_t> last = 0;
  // The loop stops at the first failed append. The writer stalls at the 100-byte cap until the
  // fifth failure sets the standing error, and the stalled append returns it.
  for (uint64_t id = 1; id <= 100 && last; ++id) last = f.state->append(delete_node(id));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), ErrorKind::WalSyncFailed);
  EXPECT_EQ(f.state->pending_bytes(), 4 * kRecord) << "failed syncs never drop acknowledged bytes";
  EXPECT_NE(stderr_text.find("WAL sync error (5/5): "), std::string::npos);
}

TEST(GroupCommitThread, AnExceptionInTheThreadReleasesAStalledWriter) {
  Fixture f(/*soft=*/2 * kRecord, /*hard=*/4 * kRecord);
  // The script throws instead of returning, so the exception leaves the thread's sync call.
  f.sync->set([](int) -> Status { throw std::runtime_error("disk driver exploded"); });
  f.start(kOneDay);
  auto writer = std::async(std::launch::async, [&] {
    Result<uint64_t> last = 0;
    // With a 100-byte cap the writer would stall after four records. It returns only because the
    // thread's exception released it with a WalSyncFailed error carrying the exception's message.
    for (uint64_t id = 1; id <= 100 && last; ++id) last = f.state->append(delete_node(id));
    return last;
  });
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready) << "the writer was never released";
  Result<uint64_t> last = writer.get();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), ErrorKind::WalSyncFailed);
  EXPECT_NE(last.error().message().find("disk driver exploded"), std::string::npos);

  f.sync->set([](int) { return Status(); });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(f.state->shutdown(f.thread));
  // Shutdown reports the dead thread on stderr yet still syncs with the now-succeeding script.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WAL sync thread panicked during shutdown\n");
  EXPECT_EQ(f.state->pending_bytes(), 0u);
}

// ---------------------------------------------------------------------------
// Shutdown

TEST(GroupCommitShutdown, MakesPendingBytesDurable) {
  Fixture f;
  f.start(kOneDay);
  f.append_ids(1, 5);
  // Five records, 125 bytes, are pending: no trigger is reached and the interval never elapses.
  EXPECT_EQ(f.state->pending_bytes(), 5 * kRecord);
  ASSERT_TRUE(f.state->shutdown(f.thread));
  EXPECT_FALSE(f.thread.joinable());
  EXPECT_EQ(f.state->pending_bytes(), 0u);
  EXPECT_GE(f.sync->call_count(), 1);
  EXPECT_EQ(replayed_ids(f.dir.path()), iota_ids(1, 5));
}

TEST(GroupCommitShutdown, ReportsAFailedLastSyncAndKeepsTheBytesPending) {
  Fixture f;
  f.sync->set([](int) { return eio(); });
  ::testing::internal::CaptureStderr();
  f.start(kOneDay);
  f.append_ids(1, 2);
  // Shutdown's own last sync fails with the plain EIO error, not WalSyncFailed, and the 50 bytes
  // stay pending.
  Status status = f.state->shutdown(f.thread);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), EngineError::io(EIO));
  EXPECT_EQ(f.state->pending_bytes(), 2 * kRecord);
  // The thread's own last attempt is reported like any failed sync.
  EXPECT_EQ(stderr_text, "WAL sync error (1/5): " + kEioText + "\n");
}

TEST(GroupCommitShutdown, WithoutAThreadOnlySyncs) {
  Fixture f;
  f.append_ids(1, 1);
  // A default-constructed std::thread is not joinable, so shutdown has no thread to join and only
  // syncs.
  std::thread none;
  ASSERT_TRUE(f.state->shutdown(none));
  EXPECT_EQ(f.state->pending_bytes(), 0u);
  ASSERT_TRUE(f.state->shutdown(none)) << "a second shutdown has nothing to do";
}

TEST(GroupCommitTornTail, TheFirstAppendCutsTheTornTail) {
  WalDir dir;
  {
    Result<WalWriter> wal = WalWriter::open(dir.path(), 0);
    ASSERT_TRUE(wal);
    ASSERT_TRUE(wal->append_durable(delete_node(1)));
  }
  // Eight bytes after the last good record form an incomplete record, which replay must stop
  // before.
  testing::append_file(dir.wal(), std::string("\x11\0\0\0torn", 8));
  Result<WalReplay> replay = replay_wal(dir.path());
  ASSERT_TRUE(replay);
  // Opens the writer at good_end, the end of the last whole record rather than the end of the
  // file.
  Result<WalWriter> wal = WalWriter::open(dir.path(), replay->good_end);
  ASSERT_TRUE(wal);
  auto state = std::make_shared<GroupCommitState>(std::move(*wal), 1 << 20, 1 << 21);
  std::thread thread = start_wal_sync_thread(state, kOneDay);
  // Replay shows ids 1 and 2 with nothing between them, so this first append must have been
  // written over the torn bytes.
  ASSERT_TRUE(state->append(delete_node(2)));
  ASSERT_TRUE(state->shutdown(thread));
  EXPECT_EQ(replayed_ids(dir.path()), (std::vector<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace quillmere
