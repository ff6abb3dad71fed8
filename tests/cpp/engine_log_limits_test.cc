// The flush limits bound the log as well as the memtable: rewriting the same
// records keeps the memtable's estimate flat while every version is appended
// to data.wal, so the log's bytes since its last reset count toward both the
// threshold (after a write) and the hard cap (before one). Tested on every
// write path, in both durability modes, across reopens and under SIGKILL.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "engine_test_util.h"
#include "file_util.h"

namespace quillmere {
namespace {

using testing::EngineFixture;
using testing::must;

constexpr uint64_t kLimit = 8 * 1024;
constexpr int kRounds = 800;

uint64_t file_size(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_size);
}

Props counter_props(int64_t round) {
  return make_props({PropEntry{"round", PropValue::make_int(round)}, PropEntry{"status", PropValue::make_string("ok")}});
}

int64_t round_of(const Props& props) {
  const PropValue* v = props_find(props, "round");
  return v ? std::get<int64_t>(v->v) : -1;
}

enum class Limit { Threshold, HardCap };
enum class Mode { Immediate, GroupCommit };

DbOptions options_for(Limit limit, Mode mode) {
  DbOptions options = testing::quiet_options();
  if (mode == Mode::GroupCommit) options.wal_sync_mode = WalSyncMode::group({5, 1u << 20, 4u << 20});
  (limit == Limit::Threshold ? options.memtable_flush_threshold : options.memtable_hard_cap_bytes) = kLimit;
  options.edge_uniqueness = true;
  return options;
}

// One way of writing the same records again and again; `round` is stored in
// every record it writes, and `last_round` reads it back from the database.
struct RewritePath {
  const char* name;
  std::function<void(Engine&, int64_t round)> write;
  std::function<int64_t(Engine&)> last_round;
};

int64_t node_round(Engine& db, std::string_view key) {
  std::optional<NodeRecord> node = must(db.get_node_by_key(1, key));
  return node ? round_of(node->props) : -1;
}

int64_t edge_round(Engine& db, uint64_t from, uint64_t to) {
  std::optional<EdgeRecord> edge = must(db.get_edge_by_triple(from, to, 1));
  return edge ? round_of(edge->props) : -1;
}

std::vector<RewritePath> rewrite_paths() {
  return {
      {"upsert_node",
       [](Engine& db, int64_t r) { must(db.upsert_node(1, "counter", counter_props(r), 1.0f)); },
       [](Engine& db) { return node_round(db, "counter"); }},
      {"upsert_edge with edge_uniqueness",
       [](Engine& db, int64_t r) {
         must(db.upsert_edge(1, 2, 1, counter_props(r), 1.0f, std::nullopt, std::nullopt));
       },
       [](Engine& db) { return edge_round(db, 1, 2); }},
      {"batch_upsert_nodes of the same keys",
       [](Engine& db, int64_t r) {
         std::vector<NodeInput> nodes;
         for (const char* key : {"a", "b", "c"}) nodes.push_back(NodeInput{1, key, counter_props(r), 1.0f});
         must(db.batch_upsert_nodes(std::move(nodes)));
       },
       [](Engine& db) { return std::min({node_round(db, "a"), node_round(db, "b"), node_round(db, "c")}); }},
      {"batch_upsert_edges of the same triples",
       [](Engine& db, int64_t r) {
         std::vector<EdgeInput> edges;
         for (uint64_t to : {2, 3, 4}) {
           edges.push_back(EdgeInput{1, to, 1, counter_props(r), 1.0f, std::nullopt, std::nullopt});
         }
         must(db.batch_upsert_edges(std::move(edges)));
       },
       [](Engine& db) { return std::min({edge_round(db, 1, 2), edge_round(db, 1, 3), edge_round(db, 1, 4)}); }},
      {"graph_patch",
       [](Engine& db, int64_t r) {
         GraphPatch patch;
         patch.upsert_nodes.push_back(NodeInput{1, "counter", counter_props(r), 1.0f});
         patch.upsert_edges.push_back(EdgeInput{1, 2, 1, counter_props(r), 1.0f, std::nullopt, std::nullopt});
         must(db.graph_patch(std::move(patch)));
       },
       [](Engine& db) { return std::min(node_round(db, "counter"), edge_round(db, 1, 2)); }},
  };
}

class LogLimitTest : public EngineFixture {
 public:
  uint64_t wal_size() { return file_size(join_path(path_, "data.wal")); }
};

// The log never holds much more than the limit, whichever limit is set, in
// either mode; the newest values read back before and after a reopen.
TEST_F(LogLimitTest, RewritesKeepTheLogWithinTheLimit) {
  for (Mode mode : {Mode::Immediate, Mode::GroupCommit}) {
    for (Limit limit : {Limit::Threshold, Limit::HardCap}) {
      for (const RewritePath& path : rewrite_paths()) {
        SCOPED_TRACE(std::string(path.name) + (limit == Limit::Threshold ? ", threshold" : ", hard cap") +
                     (mode == Mode::Immediate ? ", immediate" : ", group commit"));
        engine_.reset();
        std::filesystem::remove_all(path_);
        open(options_for(limit, mode));
        uint64_t largest_log = 0;
        for (int64_t r = 0; r < kRounds; ++r) {
          path.write(db(), r);
          largest_log = std::max(largest_log, db().wal_bytes_since_flush());
        }
        // One write's records past the limit at most (the threshold flushes
        // after the write that reaches it, the hard cap before the next).
        EXPECT_LT(largest_log, kLimit + 1024);
        EXPECT_GE(db().segments().size(), 2u) << "the log's growth must have flushed";
        EXPECT_LT(db().memtable().estimated_bytes(), kLimit);
        EXPECT_EQ(path.last_round(db()), kRounds - 1);
        must(db().sync());
        EXPECT_LT(wal_size(), kLimit + 1024);
        open(options_for(limit, mode));
        EXPECT_EQ(path.last_round(db()), kRounds - 1);
      }
    }
  }
}

// The count is the log's own size: what the file holds past its header once
// synced, back to 0 after a flush, and recounted from the replay at open.
TEST_F(LogLimitTest, CountFollowsTheFile) {
  EXPECT_EQ(db().wal_bytes_since_flush(), 0u);
  for (int64_t r = 0; r < 20; ++r) must(db().upsert_node(1, "counter", counter_props(r), 1.0f));
  EXPECT_EQ(db().wal_bytes_since_flush(), wal_size() - WAL_HEADER_LEN);
  open(testing::quiet_options());
  EXPECT_EQ(db().wal_bytes_since_flush(), wal_size() - WAL_HEADER_LEN);
  flush();
  EXPECT_EQ(db().wal_bytes_since_flush(), 0u);
  EXPECT_EQ(wal_size(), WAL_HEADER_LEN);
}

// With both limits off, writes never flush, however long the log grows.
TEST_F(LogLimitTest, ZeroLimitsNeverFlush) {
  for (int64_t r = 0; r < kRounds; ++r) must(db().upsert_node(1, "counter", counter_props(r), 1.0f));
  EXPECT_TRUE(db().segments().empty());
  EXPECT_GT(wal_size(), 4 * kLimit);
}

// A log replayed at or past the threshold (written with the limits off) is
// flushed by the open; under the threshold, or with the threshold off, the
// open leaves it alone.
TEST_F(LogLimitTest, OpenFlushesALogPastTheThreshold) {
  for (int64_t r = 0; r < kRounds; ++r) must(db().upsert_node(1, "counter", counter_props(r), 1.0f));
  const uint64_t grown = wal_size();
  ASSERT_GT(grown, 4 * kLimit);

  open(testing::quiet_options());
  EXPECT_TRUE(db().segments().empty());
  EXPECT_EQ(wal_size(), grown);

  DbOptions above = testing::quiet_options();
  above.memtable_flush_threshold = 2 * grown;
  open(above);
  EXPECT_TRUE(db().segments().empty());
  EXPECT_EQ(wal_size(), grown);

  open(options_for(Limit::Threshold, Mode::GroupCommit));
  EXPECT_EQ(db().segments().size(), 1u);
  EXPECT_EQ(wal_size(), WAL_HEADER_LEN);
  EXPECT_EQ(node_round(db(), "counter"), kRounds - 1);
  open(testing::quiet_options());
  EXPECT_EQ(node_round(db(), "counter"), kRounds - 1);
}

// A load of new records flushes on the memtable's estimate, which grows
// faster than the log: the log's count does not change where it flushes.
TEST_F(LogLimitTest, NewRecordsReachTheEstimateBeforeTheLog) {
  open(options_for(Limit::Threshold, Mode::GroupCommit));
  for (int i = 0; i < 5000; ++i) {
    must(db().upsert_node(1, "n" + std::to_string(i), counter_props(i), 1.0f));
    EXPECT_LE(db().wal_bytes_since_flush(), db().memtable().estimated_bytes());
  }
}

// A child rewrites one node, one edge and a batch round after round in a
// database whose small threshold makes the log flush often, reporting each
// acknowledged round (and, in group commit, each synced one) through a pipe;
// it is killed at a random moment. The reopened database holds at least the
// last round that had to survive, and never one that was not written.
void kill_mid_rewrite(Mode mode, uint32_t seed) {
  std::mt19937 rng(seed);
  constexpr int64_t kSyncedBit = int64_t{1} << 40;
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    testing::TempDir tmp;
    const std::string dir = tmp.file("db");
    const DbOptions options = options_for(Limit::Threshold, mode);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      auto engine = Engine::open(dir, options);
      if (!engine) _exit(3);
      const std::vector<RewritePath> paths = rewrite_paths();
      for (int64_t r = 0;; ++r) {
        for (const RewritePath& path : paths) path.write(**engine, r);
        int64_t report = r;
        if (write(fds[1], &report, sizeof report) != sizeof report) _exit(5);
        if (mode == Mode::GroupCommit && r % 5 == 4) {
          if (!(*engine)->sync()) _exit(6);
          report |= kSyncedBit;
          if (write(fds[1], &report, sizeof report) != sizeof report) _exit(5);
        }
      }
    }
    close(fds[1]);
    usleep(20'000 + rng() % 200'000);
    kill(pid, SIGKILL);
    int64_t acked = -1, durable = -1, value;
    while (read(fds[0], &value, sizeof value) == sizeof value) {
      if (value & kSyncedBit) {
        durable = value & ~kSyncedBit;
      } else {
        acked = value;
      }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended by itself, status " << status;
    if (mode == Mode::Immediate) durable = acked;

    auto engine = Engine::open(dir, options);
    ASSERT_TRUE(engine) << engine.error().fmt();
    for (const RewritePath& path : rewrite_paths()) {
      SCOPED_TRACE(path.name);
      const int64_t recovered = path.last_round(**engine);
      EXPECT_GE(recovered, durable);
      EXPECT_LE(recovered, acked + 1);
    }
    EXPECT_LT(file_size(join_path(dir, "data.wal")), kLimit + 1024);
  }
}

TEST(LogLimitCrash, ImmediateModeKeepsEveryAcknowledgedRewrite) { kill_mid_rewrite(Mode::Immediate, 3); }

TEST(LogLimitCrash, GroupCommitKeepsEverySyncedRewrite) { kill_mid_rewrite(Mode::GroupCommit, 4); }

}  // namespace
}  // namespace quillmere
