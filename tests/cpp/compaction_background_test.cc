// Background compaction: started by the counted flushes, installed by the
// next flush, compaction, close or teardown, cancelled by a forced close. The
// job is held at chosen points through the failpoint hook, so that each test
// decides what happens while it runs.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "engine_test_util.h"
#include "failpoint.h"
#include "segment_format.h"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// What the failpoint hook does at the job's points.
struct Seam {
  // Guards every flag below; the hook on the job's thread and the test thread both take it before
  // reading or writing them.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;      // stop the job after its merge until released
  bool held = false;      // the job is stopped there
  // Set by release() and never cleared, so a job that reaches the hold point after release passes
  // straight through its wait.
  bool released = false;
  bool release_on_cancel = false;  // a forced close's cancel request releases it
  // Makes the start point throw resource_unavailable_try_again, the error std::thread gives when
  // it cannot start a thread.
  bool fail_start = false;
  // Makes the after-merge point throw a logic_error, which the engine reports as a panicked job.
  bool panic_after_merge = false;

  // Blocks the test thread until the job stops at the after-merge point; it waits forever unless
  // hold was set first.
  void wait_until_held() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return held; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Points at the running fixture's seam between SetUp and TearDown; seam_hook dereferences it
// unchecked, so the hook is installed only while it is set.
Seam* g_seam = nullptr;

void seam_hook(const char* name) {
  Seam& seam = *g_seam;
  const std::string_view point = name;
  // The start failure is raised before mu is taken, so it never blocks the flush that starts the
  // job.
  if (point == "background_compaction_start" && seam.fail_start) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  // release() takes mu itself, so this runs before the lock below is taken.
  if (point == "background_compaction_cancel_requested" && seam.release_on_cancel) seam.release();
  if (point != "background_compaction_after_merge") return;
  if (seam.panic_after_merge) throw std::logic_error("injected fault");
  std::unique_lock lock(seam.mu);
  // Without hold the job passes through and held stays false.
  if (!seam.hold) return;
  seam.held = true;
  seam.cv.notify_all();
  // The wait gives up mu, so release() on the test thread can set released and wake the job.
  seam.cv.wait(lock, [&] { return seam.released; });
}

std::set<std::string> segment_names(const std::string& db) {
  std::set<std::string> names;
  // Lists every directory under segments, unlisted leftovers included, so the tests can see
  // whether a job's output directory stayed.
  for (const auto& entry : fs::directory_iterator(db + "/segments")) names.insert(entry.path().filename().string());
  return names;
}

// The open readers in engine order, newest first in the expectations, unlike listed_ids, which
// follow the manifest oldest first.
std::vector<uint64_t> reader_ids(const Engine& engine) {
  std::vector<uint64_t> ids;
  for (const auto& reader : engine.segments()) ids.push_back(reader->id());
  return ids;
}

std::vector<uint64_t> listed_ids(const Engine& engine) {
  std::vector<uint64_t> ids;
  for (const SegmentInfo& info : engine.manifest().segments) ids.push_back(info.id);
  return ids;
}

class Background : public EngineFixture {
 public:
  void SetUp() override {
#ifndef QM_FAILPOINTS
    GTEST_SKIP() << "needs the failpoint hooks";
#endif
    // g_seam is set before the hook is installed, so the hook never runs against a null seam.
    g_seam = &seam_;
    set_failpoint_hook(seam_hook);
    EngineFixture::SetUp();
    DbOptions options = quiet_options();
    // With 2, the second counted flush starts a job: flushes of a and b make segments 1 and 2, and
    // the job reserves id 3.
    options.compact_after_n_flushes = 2;
    options_ = options;
    open(options_);
  }
  void TearDown() override {
    // Releasing first lets a held job finish, so the engine's teardown, which installs the job,
    // cannot hang waiting on it.
    seam_.release();
    EngineFixture::TearDown();
    // The hook is removed only after the engine is gone, because teardown can still pass the job's
    // points.
    set_failpoint_hook(nullptr);
    g_seam = nullptr;
  }

  // Upserts a type-1 node carrying v; the same key again returns the same id, as the prune test
  // checks.
  uint64_t put_node(const std::string& key, float weight = 1.0f, int64_t v = 0) {
    return must(db().upsert_node(1, key, props1("v", v), weight));
  }
  void flush_node(const std::string& key) {
    put_node(key);
    flush();
  }
  int64_t value_of(const std::string& key) {
    auto node = must(db().get_node_by_key(1, key));
    // -1 marks a missing node, so it fails every comparison with a stored value.
    if (!node) return -1;
    return std::get<int64_t>(props_find(node->props, "v")->v);
  }
  void wait_until_finished() {
    while (!db().background_compaction_finished()) std::this_thread::yield();
  }
  // A forced close cancels a running job; a normal close installs it before the engine reopens
  // with the same options.
  void close_and_reopen(bool force) {
    must(Engine::close(engine_, force));
    open(options_);
  }

  Seam seam_;
  DbOptions options_;
};

TEST_F(Background, TwoCountedFlushesStartOneJobThatTheNextFlushInstallsOldestFirst) {
  seam_.hold = true;
  flush_node("a");
  EXPECT_FALSE(db().background_compaction_pending());
  flush_node("b");
  ASSERT_TRUE(db().background_compaction_pending());
  seam_.wait_until_held();
  EXPECT_EQ(db().next_segment_id(), 4u);  // 3 is the job's
  flush_node("c");                          // while it runs: neither counted nor a second job
  EXPECT_EQ(db().next_segment_id(), 5u);
  seam_.release();
  wait_until_finished();
  flush_node("d");
  EXPECT_FALSE(db().background_compaction_pending());
  // The job's output 3 replaced 1 and 2, then c took 4 and d took 5.
  EXPECT_EQ(reader_ids(db()), (std::vector<uint64_t>{5, 4, 3}));
  EXPECT_EQ(listed_ids(db()), (std::vector<uint64_t>{3, 4, 5}));
  // Installing stamps the compaction time from the test clock.
  EXPECT_EQ(db().last_compaction_ms(), g_clock_ms.load());
  EXPECT_EQ(segment_names(path_), (std::set<std::string>{"seg_0003", "seg_0004", "seg_0005"}));
  close_and_reopen(false);
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(value_of(key), 0) << key;
  EXPECT_EQ(reader_ids(db()), (std::vector<uint64_t>{5, 4, 3}));
}

TEST_F(Background, AnUpdateMadeWhileTheJobRunsSurvivesInstallAndReopen) {
  seam_.hold = true;
  put_node("a", 1.0f, 1);
  flush();
  flush_node("b");
  seam_.wait_until_held();
  put_node("a", 1.0f, 2);
  flush();
  seam_.release();
  // The read already sees the newer value from segment 4, and installing the job's older copy of a
  // must not override it.
  EXPECT_EQ(value_of("a"), 2);
  close_and_reopen(false);  // installs, waiting for the job
  EXPECT_EQ(listed_ids(db()), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(value_of("a"), 2);
  EXPECT_EQ(value_of("b"), 0);
}

TEST_F(Background, AForcedCloseCancelsTheJobAndKeepsTheSegments) {
  seam_.hold = true;
  seam_.release_on_cancel = true;
  flush_node("a");
  flush_node("b");
  seam_.wait_until_held();
  // The seam releases the job when the forced close requests a cancel, so the close returns
  // without installing and no seg_0003 remains.
  close_and_reopen(true);
  EXPECT_EQ(listed_ids(db()), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(segment_names(path_), (std::set<std::string>{"seg_0001", "seg_0002"}));
  EXPECT_EQ(value_of("a"), 0);
  EXPECT_EQ(value_of("b"), 0);
}

TEST_F(Background, AFailedManifestWriteKeepsTheInputsAndTheOutputDirectory) {
  seam_.hold = true;
  flush_node("a");
  flush_node("b");
  seam_.wait_until_held();
  // A directory in the temporary manifest's place makes the install's manifest write fail.
  fs::create_directory(path_ + "/manifest.tmp");
  seam_.release();
  ::testing::internal::CaptureStderr();
  engine_.reset();  // teardown installs the job
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Background compaction: manifest write failed: "), std::string::npos) << err;
  // The output stays after the failed write; the next open removes it as unlisted, as the names
  // below show.
  EXPECT_TRUE(fs::exists(path_ + "/segments/seg_0003"));
  fs::remove(path_ + "/manifest.tmp");
  open(options_);
  EXPECT_EQ(listed_ids(db()), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(segment_names(path_), (std::set<std::string>{"seg_0001", "seg_0002"}));
  EXPECT_EQ(value_of("a"), 0);
  EXPECT_EQ(value_of("b"), 0);
}

// The job prunes a light node by policy; the node is written again (heavier)
// while the job runs. Installing would drop its edge as auto-pruned, so the
// output is discarded.
TEST_F(Background, ANodeWrittenAgainAfterTheJobPrunedItKeepsItsEdges) {
  // x, at weight 0.1, falls under this policy's 0.5 weight threshold.
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  seam_.hold = true;
  const uint64_t x = put_node("x", 0.1f);
  const uint64_t y = put_node("y");
  const uint64_t edge = must(db().upsert_edge(x, y, 1, {}, 1.0f, std::nullopt, std::nullopt));
  flush();
  flush_node("z");
  seam_.wait_until_held();
  EXPECT_EQ(put_node("x", 0.9f), x);
  flush();
  seam_.release();
  ::testing::internal::CaptureStderr();
  close_and_reopen(false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Background compaction failed: node " + std::to_string(x)), std::string::npos) << err;
  // The discarded output took id 3, so the rewrite's flush got 4 and the manifest keeps 1, 2 and
  // 4.
  EXPECT_EQ(listed_ids(db()), (std::vector<uint64_t>{1, 2, 4}));
  ASSERT_TRUE(must(db().get_node(x)));
  EXPECT_TRUE(must(db().get_edge(edge)));
  auto stats = must(db().compact());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->nodes_auto_pruned, 0u);
  EXPECT_TRUE(must(db().get_edge(edge)));
}

TEST_F(Background, WithoutARewriteThePrunedNodesEdgesGo) {
  must(db().set_prune_policy("light", PrunePolicy{std::nullopt, 0.5f, std::nullopt}));
  const uint64_t x = put_node("x", 0.1f);
  const uint64_t edge = must(db().upsert_edge(x, put_node("y"), 1, {}, 1.0f, std::nullopt, std::nullopt));
  flush();
  flush_node("z");
  close_and_reopen(false);
  // Here the job's output 3 is installed in place of 1 and 2, and x goes together with its edge.
  EXPECT_EQ(listed_ids(db()), (std::vector<uint64_t>{3}));
  EXPECT_FALSE(must(db().get_node_unfiltered(x)));
  EXPECT_FALSE(must(db().get_edge(edge)));
}

TEST_F(Background, AThreadThatCannotStartIsIgnored) {
  seam_.fail_start = true;
  flush_node("a");
  flush_node("b");  // the start fails; the flush does not
  EXPECT_FALSE(db().background_compaction_pending());
  EXPECT_EQ(value_of("b"), 0);
  // Once starts succeed again, two more counted flushes start a job.
  seam_.fail_start = false;
  flush_node("c");
  flush_node("d");
  EXPECT_TRUE(db().background_compaction_pending());
}

TEST_F(Background, AJobFaultIsReportedAndChangesNothing) {
  seam_.panic_after_merge = true;
  flush_node("a");
  flush_node("b");
  ::testing::internal::CaptureStderr();
  auto stats = must(db().compact());  // installs the failed job first, then compacts itself
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Background compaction thread panicked\n"), std::string::npos) << err;
  ASSERT_TRUE(stats);
  // The failed job changed nothing, so compact merges the two flushed segments itself.
  EXPECT_EQ(stats->segments_merged, 2u);
  EXPECT_EQ(value_of("a"), 0);
}

}  // namespace
}  // namespace quillmere::testing
