// Crash safety, tested with real processes: a child runs a seeded workload and
// reports every acknowledged write (and every successful sync) through a pipe,
// then dies at a named failpoint or by SIGKILL at a random moment. The parent
// reopens the directory and checks that the database equals the model after
// some prefix of the workload that contains every write that had to survive.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "engine/engine.h"
#include "failpoint.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

using testing::TempDir;

constexpr int kKeys = 40;
constexpr uint64_t kEdgeEnds = 30;
constexpr uint32_t kSynced = 0x80000000u;

struct Op {
  enum Kind { UpsertNode, UpsertEdge, DeleteNode, DeleteEdge, InvalidateEdge, Flush, Compact } kind;
  int key = 0;
  uint64_t a = 0, b = 0;
};

// The first `n` operations of the workload for `seed`, the same in child and
// parent. Edges join ids from a pool of 30 live ids; a node delete retires its
// id from the pool for good, because traversals hide every edge whose far end
// is a deleted id, and the cascade of a later delete would then miss it.
std::vector<Op> make_workload(uint64_t seed, uint64_t n) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> pool;
  for (uint64_t id = 1; id <= kEdgeEnds; ++id) pool.push_back(id);
  uint64_t next_fresh = kEdgeEnds + 1;
  std::vector<Op> ops;
  ops.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t r = rng();
    const uint64_t a = pool[rng() % pool.size()];
    const uint64_t b = pool[rng() % pool.size()];
    if (i % 25 == 24) {
      ops.push_back({Op::Flush});
    } else if (i % 40 == 37) {
      ops.push_back({Op::Compact});
    } else if (r % 20 < 2) {
      ops.push_back({Op::DeleteNode, 0, a, 0});
      std::erase(pool, a);
      pool.push_back(next_fresh++);
    } else if (r % 20 < 4) {
      ops.push_back({Op::DeleteEdge, 0, a, b});
    } else if (r % 20 < 5) {
      ops.push_back({Op::InvalidateEdge, 0, a, b});
    } else if (r % 20 < 10) {
      ops.push_back({Op::UpsertEdge, 0, a, b});
    } else {
      ops.push_back({Op::UpsertNode, static_cast<int>(r % kKeys), 0, 0});
    }
  }
  return ops;
}

// What the database must hold after a prefix of the workload.
struct Model {
  struct Node {
    uint64_t id;
    int64_t v;
    bool operator==(const Node&) const = default;
  };
  struct Edge {
    float weight;
    int64_t valid_to;
    bool operator==(const Edge&) const = default;
  };
  std::map<int, Node> nodes;                           // key index -> live node
  std::map<std::pair<uint64_t, uint64_t>, Edge> edges;  // (from, to) -> live edge
  uint64_t next_node_id = 1;

  void apply(const Op& op, uint64_t i) {
    switch (op.kind) {
      case Op::UpsertNode: {
        auto it = nodes.find(op.key);
        const uint64_t id = it != nodes.end() ? it->second.id : next_node_id++;
        nodes[op.key] = {id, static_cast<int64_t>(i)};
        break;
      }
      case Op::UpsertEdge: edges[{op.a, op.b}] = {static_cast<float>(i), VALID_FOREVER}; break;
      case Op::InvalidateEdge:
        if (auto it = edges.find({op.a, op.b}); it != edges.end()) it->second.valid_to = static_cast<int64_t>(i);
        break;
      case Op::DeleteNode:
        next_node_id = std::max(next_node_id, op.a + 1);  // a deleted id is never handed out later
        std::erase_if(nodes, [&](const auto& n) { return n.second.id == op.a; });
        // The cascade takes the edges valid now: invalidated ones stay.
        std::erase_if(edges, [&](const auto& e) {
          return (e.first.first == op.a || e.first.second == op.a) && e.second.valid_to == VALID_FOREVER;
        });
        break;
      case Op::DeleteEdge: edges.erase({op.a, op.b}); break;
      case Op::Flush:
      case Op::Compact: break;
    }
  }
  bool operator==(const Model& other) const { return nodes == other.nodes && edges == other.edges; }
};

std::string key_name(int key) { return "k" + std::to_string(key); }

Status run_op(Engine& engine, const Op& op, uint64_t i) {
  switch (op.kind) {
    case Op::UpsertNode: {
      Props props = make_props({{"v", PropValue::make_int(static_cast<int64_t>(i))}});
      return to_status(engine.upsert_node(1, key_name(op.key), std::move(props), 1.0f));
    }
    case Op::UpsertEdge:
      return to_status(engine.upsert_edge(op.a, op.b, 1, {}, static_cast<float>(i), std::nullopt, std::nullopt));
    case Op::DeleteNode: return engine.delete_node(op.a);
    case Op::DeleteEdge: {
      QM_ASSIGN_OR_RETURN(std::optional<EdgeRecord> edge, engine.get_edge_by_triple(op.a, op.b, 1));
      return edge ? engine.delete_edge(edge->id) : Status{};
    }
    case Op::InvalidateEdge: {
      QM_ASSIGN_OR_RETURN(std::optional<EdgeRecord> edge, engine.get_edge_by_triple(op.a, op.b, 1));
      return edge ? to_status(engine.invalidate_edge(edge->id, static_cast<int64_t>(i))) : Status{};
    }
    case Op::Flush: return to_status(engine.flush());
    case Op::Compact: return to_status(engine.compact());
  }
  return {};
}

// The database's state in the model's terms, for the keys and for the edge
// triples that `ops` names.
Model read_state(Engine& engine, const std::vector<Op>& ops) {
  Model state;
  for (int key = 0; key < kKeys; ++key) {
    auto node = engine.get_node_by_key_unfiltered(1, key_name(key));
    EXPECT_TRUE(node) << node.error().fmt();
    if (node && *node) {
      const PropValue* v = props_find((*node)->props, "v");
      state.nodes[key] = {(*node)->id, v ? std::get<int64_t>(v->v) : -1};
    }
  }
  std::set<std::pair<uint64_t, uint64_t>> triples;
  for (const Op& op : ops) {
    if (op.kind == Op::UpsertEdge) triples.insert({op.a, op.b});
  }
  for (const auto& [a, b] : triples) {
    auto edge = engine.get_edge_by_triple(a, b, 1);
    EXPECT_TRUE(edge) << edge.error().fmt();
    if (edge && *edge) state.edges[{a, b}] = {(*edge)->weight, (*edge)->valid_to};
  }
  return state;
}

DbOptions workload_options(bool immediate) {
  DbOptions options;
  options.wal_sync_mode = immediate ? WalSyncMode::immediate() : WalSyncMode::group({5, 1u << 20, 4u << 20});
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  options.edge_uniqueness = true;
  // Every second counted flush starts a background compaction.
  options.compact_after_n_flushes = 2;
  return options;
}

const char* g_exit_at = nullptr;
int g_exit_after_hits = 0;

void exit_at_failpoint(const char* name) {
  if (g_exit_at != nullptr && std::string_view(name) == g_exit_at && --g_exit_after_hits <= 0) _exit(0);
}

// Child body: never returns. Reports the count of acknowledged ops after each
// op, and kSynced | count after each successful sync.
[[noreturn]] void run_child(const std::string& dir, uint64_t seed, bool immediate, uint64_t max_ops, int fd) {
  set_failpoint_hook(exit_at_failpoint);
  const std::vector<Op> ops = make_workload(seed, max_ops);
  auto engine = Engine::open(dir, workload_options(immediate));
  if (!engine) _exit(3);
  for (uint64_t i = 0; i < max_ops; ++i) {
    if (!run_op(**engine, ops[i], i)) _exit(4);
    uint32_t acked = static_cast<uint32_t>(i + 1);
    if (write(fd, &acked, sizeof acked) != sizeof acked) _exit(5);
    if (!immediate && i % 7 == 6) {
      if (!(*engine)->sync()) _exit(6);
      acked |= kSynced;
      if (write(fd, &acked, sizeof acked) != sizeof acked) _exit(5);
    }
  }
  _exit(0);
}

struct ChildReport {
  uint64_t acked = 0;    // ops acknowledged
  uint64_t durable = 0;  // ops that had to survive
};

// Runs the child; `kill_after_us` > 0 SIGKILLs it after that long.
ChildReport run_and_crash(const std::string& dir, uint64_t seed, bool immediate, uint64_t max_ops,
                          const char* exit_at, int exit_after_hits, int kill_after_us) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  g_exit_at = exit_at;
  g_exit_after_hits = exit_after_hits;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    run_child(dir, seed, immediate, max_ops, fds[1]);
  }
  close(fds[1]);
  if (kill_after_us > 0) {
    usleep(kill_after_us);
    kill(pid, SIGKILL);
  }
  ChildReport report;
  uint32_t value;
  while (read(fds[0], &value, sizeof value) == sizeof value) {
    if (value & kSynced) {
      report.durable = value & ~kSynced;
    } else {
      report.acked = value;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(clean_exit || killed) << "child failed with status " << status;
  if (immediate) report.durable = report.acked;
  return report;
}

// Reopens `dir` and checks that it equals the model after some prefix of at
// least report.durable ops (one more than acked may have been logged).
void check_recovered(const std::string& dir, uint64_t seed, bool immediate, const ChildReport& report) {
  auto engine = Engine::open(dir, workload_options(immediate));
  ASSERT_TRUE(engine) << engine.error().fmt();
  const std::vector<Op> ops = make_workload(seed, report.acked + 1);
  const Model actual = read_state(**engine, ops);
  Model model;
  for (uint64_t i = 0; i < report.durable; ++i) model.apply(ops[i], i);
  for (uint64_t n = report.durable;; ++n) {
    if (model == actual) return;
    if (n > report.acked) break;
    model.apply(ops[n], n);
  }
  ADD_FAILURE() << "recovered state matches no prefix between " << report.durable << " and " << report.acked + 1
                << " ops (" << actual.nodes.size() << " nodes, " << actual.edges.size() << " edges)";
}

class FailpointCrash : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

constexpr uint64_t kFailpointOps = 300;

TEST_P(FailpointCrash, AcknowledgedWritesSurvive) {
  const auto [failpoint, immediate] = GetParam();
  for (int hit = 1; hit <= 3; ++hit) {
    SCOPED_TRACE(hit);
    TempDir tmp;
    const uint64_t seed = 11 + hit;
    ChildReport report = run_and_crash(tmp.path(), seed, immediate, kFailpointOps, failpoint, hit, 0);
    ASSERT_LT(report.acked, kFailpointOps) << "the failpoint was never reached";
    check_recovered(tmp.path(), seed, immediate, report);
    // The recovered database keeps working: write, flush, reopen.
    {
      auto engine = Engine::open(tmp.path(), workload_options(immediate));
      ASSERT_TRUE(engine);
      ASSERT_TRUE((*engine)->upsert_node(2, "after", {}, 1.0f));
      ASSERT_TRUE((*engine)->flush());
      ASSERT_TRUE(Engine::close(*engine, false));
    }
    auto engine = Engine::open(tmp.path(), workload_options(immediate));
    ASSERT_TRUE(engine);
    EXPECT_TRUE((*engine)->get_node_by_key(2, "after").value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    FlushCompactionAndManifestSteps, FailpointCrash,
    ::testing::Combine(::testing::Values("flush_before_segment_rename", "flush_after_segment_rename",
                                         "manifest_tmp_written", "manifest_current_rotated", "manifest_tmp_renamed",
                                         "flush_after_manifest_write", "flush_after_wal_reset",
                                         "compaction_before_output_rename", "compaction_after_output_rename",
                                         "compaction_after_manifest_write",
                                         "background_compaction_after_output_rename",
                                         "background_compaction_after_manifest_write"),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<FailpointCrash::ParamType>& info) {
      return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_immediate" : "_group_commit");
    });

// Eight rounds, each killing a fresh workload (seeds first_seed, first_seed+1,
// ...) after a delay drawn from `rng_seed`, then checking what reopens.
void kill_at_random_times(uint32_t rng_seed, uint64_t first_seed, bool immediate) {
  std::mt19937 rng(rng_seed);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    TempDir tmp;
    const uint64_t seed = first_seed + round;
    ChildReport report = run_and_crash(tmp.path(), seed, immediate, 200'000, nullptr, 0,
                                       2000 + static_cast<int>(rng() % 60'000));
    check_recovered(tmp.path(), seed, immediate, report);
  }
}

TEST(RandomKill, ImmediateModeLosesNothingAcknowledged) { kill_at_random_times(99, 100, true); }

TEST(RandomKill, GroupCommitKeepsEverythingUpToTheLastSync) { kill_at_random_times(7, 200, false); }

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// The model itself must agree with an engine that never crashes, through
// flushes, foreground and background compactions, cascades and deletions in
// memtable and segments alike, and reopens.
TEST(WorkloadModel, MatchesTheEngineAfterEveryStepAndReopen) {
  TempDir tmp;
  auto engine = Engine::open(tmp.path(), workload_options(true));
  ASSERT_TRUE(engine);
  const std::vector<Op> ops = make_workload(5, 600);
  Model model;
  for (uint64_t i = 0; i < ops.size(); ++i) {
    ASSERT_TRUE(run_op(**engine, ops[i], i));
    model.apply(ops[i], i);
    if (i % 60 == 59) {
      ASSERT_TRUE(Engine::close(*engine, false));
      engine = Engine::open(tmp.path(), workload_options(true));
      ASSERT_TRUE(engine);
    }
    ASSERT_TRUE(read_state(**engine, ops) == model) << "after op " << i;
  }
}

}  // namespace
}  // namespace quillmere
