// Helpers shared by the engine tests: a temporary database directory with an
// engine opened over it in Immediate mode with both flush thresholds off (so
// records stay in the memtable until flush() moves them into a segment), a
// settable test clock, and builders of logged operations.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "props.h"
#include "records.h"
#include "support/temp_dir.h"
#include "wal_codec.h"

namespace quillmere::testing {

// Unwraps a Result, failing the current test (by an exception gtest reports)
// when it holds an error.
template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error("unexpected engine error: " + result.error().fmt());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline std::atomic<int64_t> g_clock_ms{1'000'000'000};
inline std::atomic<int> g_clock_reads{0};
inline int64_t test_clock() {
  g_clock_reads.fetch_add(1, std::memory_order_relaxed);
  return g_clock_ms.load(std::memory_order_relaxed);
}

inline DbOptions quiet_options() {
  DbOptions options;
  options.wal_sync_mode = WalSyncMode::immediate();
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  options.compact_after_n_flushes = 0;
  return options;
}

class EngineFixture : public ::testing::Test {
 public:
  void SetUp() override {
    g_clock_ms = 1'000'000'000;
    set_clock_for_testing(&test_clock);
    open(quiet_options());
  }

  void TearDown() override {
    engine_.reset();
    set_clock_for_testing(nullptr);
  }

  void open(const DbOptions& options) {
    engine_.reset();
    auto opened = Engine::open(path_, options);
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
    engine_ = std::move(*opened);
  }

  Engine& db() { return *engine_; }
  void flush() { ASSERT_TRUE(must(engine_->flush()).has_value()); }
  void apply(WalOp op) { must(engine_->append_and_apply(std::move(op))); }
  void apply_all(std::vector<WalOp> ops) { must(engine_->append_and_apply_batch(std::move(ops))); }
  // Operations logged since the last flush.
  std::vector<WalOp> logged() { return must(replay_wal(path_)).ops; }

  TempDir tmp_;
  // The database directory, created by the first open.
  const std::string path_ = tmp_.file("db");
  std::unique_ptr<Engine> engine_;
};

inline NodeRecord make_node(uint64_t id, uint32_t type_id, std::string key, float weight = 1.0f,
                            int64_t updated_at = 100, Props props = {}) {
  NodeRecord n;
  n.id = id;
  n.type_id = type_id;
  n.key = std::move(key);
  n.props = std::move(props);
  n.created_at = 50;
  n.updated_at = updated_at;
  n.weight = weight;
  return n;
}

inline EdgeRecord make_edge(uint64_t id, uint64_t from, uint64_t to, uint32_t type_id = 1, float weight = 1.0f,
                            int64_t valid_from = 0, int64_t valid_to = VALID_FOREVER, Props props = {}) {
  EdgeRecord e;
  e.id = id;
  e.from_id = from;
  e.to_id = to;
  e.type_id = type_id;
  e.props = std::move(props);
  e.created_at = 50;
  e.updated_at = 100;
  e.weight = weight;
  e.valid_from = valid_from;
  e.valid_to = valid_to;
  return e;
}

inline WalOp put(NodeRecord n) { return UpsertNodeOp{std::move(n)}; }
inline WalOp put(EdgeRecord e) { return UpsertEdgeOp{std::move(e)}; }
inline WalOp del_node(uint64_t id, int64_t t = 7) { return DeleteNodeOp{id, t}; }
inline WalOp del_edge(uint64_t id, int64_t t = 7) { return DeleteEdgeOp{id, t}; }

inline Props props1(std::string name, int64_t value) {
  return make_props({PropEntry{std::move(name), PropValue::make_int(value)}});
}

}  // namespace quillmere::testing
