// A logged batch (a node delete's cascade, a batch upsert) comes back whole
// or not at all after a crash: the log cut at points inside the batch, and a
// child process killed at random moments while it logs a large cascade.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>

#include "coding.h"
#include "engine/engine.h"
#include "failpoint.h"
#include "file_util.h"
#include "support/temp_dir.h"
#include "wal_codec.h"

namespace quillmere {
namespace {

using testing::TempDir;

DbOptions immediate_options() {
  DbOptions options;
  options.wal_sync_mode = WalSyncMode::immediate();
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  options.compact_after_n_flushes = 0;
  return options;
}

std::unique_ptr<Engine> open_ok(const std::string& dir) {
  auto engine = Engine::open(dir, immediate_options());
  EXPECT_TRUE(engine) << engine.error().fmt();
  return engine ? std::move(*engine) : nullptr;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_size);
}

std::string wal_path(const std::string& dir) { return join_path(dir, WAL_FILE_NAME); }

// A hub node (id 1) with `edges` edges (ids 1..edges) to nodes that need
// not exist, flushed into a segment.
void write_hub(Engine& engine, uint64_t edges) {
  ASSERT_EQ(engine.upsert_node(1, "hub", {}, 1.0f).value(), 1u);
  std::vector<EdgeInput> inputs(edges);
  for (uint64_t i = 0; i < edges; ++i) inputs[i] = EdgeInput{1, 1000 + i, 1, {}, 1.0f, std::nullopt, std::nullopt};
  ASSERT_TRUE(engine.batch_upsert_edges(std::move(inputs)));
  ASSERT_TRUE(engine.flush());
}

// How much of the hub's delete a database shows: the hub's presence and the
// number of its edges still readable.
struct HubState {
  bool hub = false;
  uint64_t edges = 0;
};

HubState hub_state(Engine& engine, uint64_t edges) {
  HubState state;
  state.hub = engine.get_node(1).value().has_value();
  std::vector<uint64_t> ids(edges);
  for (uint64_t i = 0; i < edges; ++i) ids[i] = i + 1;
  const std::vector<std::optional<EdgeRecord>> found = engine.get_edges(ids).value();
  for (const auto& edge : found) state.edges += edge.has_value();
  return state;
}

// One kind of batch to cut: how to write what precedes it, how to log it,
// and whether a database shows none of it (and all of what precedes it).
struct BatchScenario {
  const char* name;
  std::function<void(Engine&)> before;
  std::function<void(Engine&)> batch;
  std::function<void(Engine&)> expect_none_applied;
};

constexpr uint64_t kCascadeEdges = 40;
constexpr int kBatchNodes = 20;

std::vector<BatchScenario> scenarios() {
  return {
      {"delete_node cascade",
       [](Engine& e) {
         write_hub(e, kCascadeEdges);
         ASSERT_TRUE(e.upsert_node(1, "before", {}, 1.0f));
       },
       [](Engine& e) { ASSERT_TRUE(e.delete_node(1)); },
       [](Engine& e) {
         const HubState state = hub_state(e, kCascadeEdges);
         EXPECT_TRUE(state.hub);
         EXPECT_EQ(state.edges, kCascadeEdges);
         EXPECT_TRUE(e.get_node_by_key(1, "before").value());
       }},
      {"batch_upsert_nodes",
       [](Engine& e) { ASSERT_TRUE(e.upsert_node(1, "before", {}, 1.0f)); },
       [](Engine& e) {
         std::vector<NodeInput> nodes;
         for (int i = 0; i < kBatchNodes; ++i) {
           nodes.push_back(NodeInput{1, "b" + std::to_string(i),
                                     make_props({{"i", PropValue::make_int(i)}, {"s", PropValue::make_string("x")}}),
                                     1.0f});
         }
         ASSERT_TRUE(e.batch_upsert_nodes(std::move(nodes)));
       },
       [](Engine& e) {
         EXPECT_TRUE(e.get_node_by_key(1, "before").value());
         for (int i = 0; i < kBatchNodes; ++i) EXPECT_FALSE(e.get_node_by_key(1, "b" + std::to_string(i)).value()) << i;
       }},
  };
}

// File offsets where the framed records from `start` on begin, and the end.
std::vector<uint64_t> record_boundaries(const std::string& log, uint64_t start) {
  std::vector<uint64_t> at;
  uint64_t pos = start;
  while (pos + WAL_RECORD_HEADER_LEN <= log.size()) {
    at.push_back(pos);
    pos += WAL_RECORD_HEADER_LEN + decode_fixed32(log.data() + pos);
  }
  EXPECT_EQ(pos, log.size());
  at.push_back(pos);
  return at;
}

TEST(BatchCut, ACutBatchShowsNoneOfItAndLaterWritesSurvive) {
  for (const BatchScenario& scenario : scenarios()) {
    // Where to cut, from the boundaries of the logged batch's records: the
    // marker first, then its records.
    struct Cut {
      const char* label;
      std::function<uint64_t(const std::vector<uint64_t>&)> offset;
    };
    const std::vector<Cut> cuts = {
        {"after the marker", [](const auto& b) { return b[1]; }},
        {"inside the first record", [](const auto& b) { return b[1] + 10; }},
        {"between two records", [](const auto& b) { return b[3]; }},
        {"one byte before the end", [](const auto& b) { return b.back() - 1; }},
    };
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::string(scenario.name) + ", " + cut.label);
      TempDir tmp;
      const std::string dir = tmp.path();
      uint64_t batch_start;
      {
        auto engine = open_ok(dir);
        scenario.before(*engine);
        batch_start = file_size(wal_path(dir));
        scenario.batch(*engine);
        ASSERT_TRUE(Engine::close(engine, false));
      }
      const std::string log = testing::read_file(wal_path(dir));
      const std::vector<uint64_t> bounds = record_boundaries(log, batch_start);
      ASSERT_GE(bounds.size(), 5u);
      ASSERT_EQ(bounds[1] - bounds[0], WAL_RECORD_HEADER_LEN + WAL_BATCH_MARKER_LEN);
      ASSERT_EQ(::truncate(wal_path(dir).c_str(), static_cast<off_t>(cut.offset(bounds))), 0);
      {
        auto engine = open_ok(dir);
        scenario.expect_none_applied(*engine);
        ASSERT_TRUE(engine->upsert_node(2, "after", {}, 1.0f));
        ASSERT_TRUE(Engine::close(engine, false));
      }
      auto engine = open_ok(dir);
      EXPECT_TRUE(engine->get_node_by_key(2, "after").value());
      scenario.expect_none_applied(*engine);
    }
  }
}

// ---- Killed while logging a large cascade ----------------------------------------

constexpr uint64_t kHubEdges = 50'000;

int g_report_fd = -1;  // the child's end of the pipe, once the hub is built

// Tells the parent that the batch is about to be written.
void report_batch_write(const char* name) {
  if (g_report_fd >= 0 && std::string_view(name) == "wal_before_batch_write") {
    const char write_now = 'w';
    (void)!write(g_report_fd, &write_now, 1);
  }
}

// Child body: builds the hub, says so through `fd` ('r'), deletes the hub
// (saying 'w' just before its batch is written, where failpoints are built
// in), says 'd' and exits. Never returns.
[[noreturn]] void run_cascade_child(const std::string& dir, int fd) {
  set_failpoint_hook(report_batch_write);
  auto engine = Engine::open(dir, immediate_options());
  if (!engine) _exit(3);
  write_hub(**engine, kHubEdges);
  if (::testing::Test::HasFailure()) _exit(4);
  const char ready = 'r';
  if (write(fd, &ready, 1) != 1) _exit(5);
  g_report_fd = fd;
  if (!(*engine)->delete_node(1)) _exit(6);
  const char done = 'd';
  if (write(fd, &done, 1) != 1) _exit(5);
  _exit(0);
}

// When the parent kills the child: never, `delay_us` after the delete began,
// or `delay_us` after the child said its batch is about to be written.
struct KillPlan {
  enum Mode { Never, AfterStart, AfterWriteBegins } mode = Never;
  int64_t delay_us = 0;
};

// Runs the child under `plan`. Returns how long the delete took when the
// child finished it, else 0.
int64_t run_cascade(const std::string& dir, KillPlan plan) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    run_cascade_child(dir, fds[1]);
  }
  close(fds[1]);
  char byte = 0;
  EXPECT_EQ(read(fds[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'r');
  const auto started = std::chrono::steady_clock::now();
  if (plan.mode == KillPlan::AfterWriteBegins) {
    // Without failpoints the child says 'd' alone and is killed after it.
    EXPECT_EQ(read(fds[0], &byte, 1), 1);
  }
  if (plan.mode != KillPlan::Never) {
    usleep(static_cast<useconds_t>(plan.delay_us));
    kill(pid, SIGKILL);
  }
  bool finished = false;
  while (read(fds[0], &byte, 1) == 1) finished = finished || byte == 'd';
  const auto took = std::chrono::steady_clock::now() - started;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(clean_exit || killed) << "child failed with status " << status;
  return finished ? std::chrono::duration_cast<std::chrono::microseconds>(took).count() : 0;
}

TEST(BatchKill, ACascadeKilledAtAnyMomentIsAllOrNothing) {
  // A first run, not killed, times the delete; kills then fall across it, or
  // just after the batch's write has begun.
  int64_t delete_us;
  {
    TempDir tmp;
    delete_us = run_cascade(tmp.path(), {});
    ASSERT_GT(delete_us, 0);
    auto engine = open_ok(tmp.path());
    const HubState state = hub_state(*engine, kHubEdges);
    EXPECT_FALSE(state.hub);
    EXPECT_EQ(state.edges, 0u);
  }
  std::mt19937 rng(17);
  int applied = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    KillPlan plan;
    if (round % 3 == 0) {
      plan = {KillPlan::AfterStart, static_cast<int64_t>(rng() % static_cast<uint64_t>(delete_us + 1))};
    } else {
      plan = {KillPlan::AfterWriteBegins, static_cast<int64_t>(rng() % 400)};
    }
    TempDir tmp;
    run_cascade(tmp.path(), plan);
    auto engine = open_ok(tmp.path());
    const HubState state = hub_state(*engine, kHubEdges);
    if (state.hub) {
      EXPECT_EQ(state.edges, kHubEdges) << "the hub is back but not all of its edges";
    } else {
      EXPECT_EQ(state.edges, 0u) << "the hub is gone but some of its edges remain";
      ++applied;
    }
    // The reopened database takes writes that survive the next reopen.
    ASSERT_TRUE(engine->upsert_node(2, "after", {}, 1.0f));
    ASSERT_TRUE(Engine::close(engine, false));
    engine = open_ok(tmp.path());
    EXPECT_TRUE(engine->get_node_by_key(2, "after").value());
  }
  RecordProperty("cascades_applied", applied);
}

}  // namespace
}  // namespace quillmere
