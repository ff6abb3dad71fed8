// Engine batch writes, against bare Memtable::apply_batch of the equivalent
// prepared operations measured in the same run:
//  - batch_upsert_nodes of new keys with three small properties, and
//    batch_upsert_edges with two, in batches of BATCH entries, in group-commit
//    mode, with the default flush thresholds (flushes timed) and with
//    flushing off.
//
// Usage: batch_bench [entry_count]   (Release build)

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/engine.h"
#include "file_util.h"
#include "memtable.h"

namespace quillmere {
namespace {

using bench::Clock;
using bench::check;
using bench::seconds_since;

using bench::TempRoot;

// Each configuration runs three times and only the shortest time is kept, so one slow round does
// not count.
constexpr int REPEATS = 3;
// Entries per write call; the last batch holds the remainder. For example, n = 25,000 gives
// batches of 10,000, 10,000 and 5,000.
constexpr uint64_t BATCH = 10'000;
// A fixed value used as every timestamp of the prepared memtable records, so the baseline records
// do not depend on the clock.
constexpr int64_t BASE_MS = 1'700'000'000'000;

// Both modes set compact_after_n_flushes to 0. The flushing and non-flushing runs therefore differ
// only in the two memtable limits, which are zeroed when flushes is false.
DbOptions bench_options(bool flushes) {
  DbOptions options;  // group commit
  if (!flushes) {
    options.memtable_flush_threshold = 0;
    options.memtable_hard_cap_bytes = 0;
  }
  options.compact_after_n_flushes = 0;
  return options;
}

// Keys run "pkg0", "pkg1" and so on, one per i, so every entry is a new key. Every node has type 1
// and weight 1.0.
std::vector<std::vector<NodeInput>> node_batches(uint64_t n) {
  std::vector<std::vector<NodeInput>> batches;
  for (uint64_t start = 0; start < n; start += BATCH) {
    std::vector<NodeInput>& batch = batches.emplace_back();
    for (uint64_t i = start; i < std::min(n, start + BATCH); ++i) {
      std::string key = "pkg" + std::to_string(i);
      Props props = make_props({{"name", PropValue::make_string(key)},
                                {"size", PropValue::make_int(static_cast<int64_t>(i))},
                                {"score", PropValue::make_float(0.5)}});
      batch.push_back(NodeInput{1, std::move(key), std::move(props), 1.0f});
    }
  }
  return batches;
}

std::vector<std::vector<EdgeInput>> edge_batches(uint64_t n) {
  // The fixed seed makes the endpoint sequence the same on every run. Because edge_batches is
  // called once, all repeats and both modes write the same edges.
  std::mt19937_64 rng(5);
  std::vector<std::vector<EdgeInput>> batches;
  for (uint64_t start = 0; start < n; start += BATCH) {
    std::vector<EdgeInput>& batch = batches.emplace_back();
    for (uint64_t i = start; i < std::min(n, start + BATCH); ++i) {
      Props props = make_props({{"kind", PropValue::make_string("depends")},
                                {"optional", PropValue::make_int(static_cast<int64_t>(i & 1))}});
      // Both endpoints are drawn in 1..n; with n = 1,000,000 they range from 1 to 1,000,000. The
      // "optional" property alternates 0 and 1 with the low bit of i.
      batch.push_back(EdgeInput{rng() % n + 1, rng() % n + 1, 2, std::move(props), 0.5f, std::nullopt, std::nullopt});
    }
  }
  return batches;
}

// Builds the record the memtable baseline applies. The id comes from the caller, and BASE_MS fills
// both timestamps.
WalOp op_of(uint64_t id, const NodeInput& in) {
  return UpsertNodeOp{NodeRecord{id, in.type_id, in.key, in.props, BASE_MS, BASE_MS, in.weight}};
}

// The validity interval runs from BASE_MS to VALID_FOREVER.
WalOp op_of(uint64_t id, const EdgeInput& in) {
  return UpsertEdgeOp{EdgeRecord{.id = id,
                                 .from_id = in.from_id,
                                 .to_id = in.to_id,
                                 .type_id = in.type_id,
                                 .weight = in.weight,
                                 .props = in.props,
                                 .created_at = BASE_MS,
                                 .updated_at = BASE_MS,
                                 .valid_from = BASE_MS,
                                 .valid_to = VALID_FOREVER}};
}

// Best wall time in seconds for each mode. Each field starts at 1e300 so the first measured round
// always replaces it with std::min.
struct Times {
  double flushing_s = 1e300;
  double no_flush_s = 1e300;
  double memtable_s = 1e300;
};

// For each repeat, opens two fresh engines, one with flushes and one without, and times feeding
// them every batch. It then times the memtable baseline on operations prepared before its clock
// starts.
template <class Input, class Write>
Times time_batches(const TempRoot& root, const char* name, const std::vector<std::vector<Input>>& batches,
                   Write write) {
  Times t;
  for (int r = 0; r < REPEATS; ++r) {
    for (bool flushes : {true, false}) {
      // The write callback takes each batch by move, so every run needs its own copy. The copy is
      // made before the clock starts.
      std::vector<std::vector<Input>> copy = batches;
      // The directory name is unique per kind, repeat and mode, for example "edges2n", so no run
      // reopens data from an earlier one.
      auto engine = check(Engine::open(root.sub(std::string(name) + std::to_string(r) + (flushes ? "f" : "n")),
                                       bench_options(flushes)),
                          "open");
      const auto start = Clock::now();
      for (auto& batch : copy) check(write(*engine, std::move(batch)), "batch");
      double& best = flushes ? t.flushing_s : t.no_flush_s;
      best = std::min(best, seconds_since(start));
    }
  }
  // Building the WalOps stays outside the timed region, so only apply_batch is measured.
  for (int r = 0; r < REPEATS; ++r) {
    std::vector<std::vector<WalOp>> ops;
    // Ids restart at 1 on each repeat and run on across batch boundaries: the second batch starts
    // at 10,001.
    uint64_t id = 1;
    for (const auto& batch : batches) {
      auto& out = ops.emplace_back();
      out.reserve(batch.size());
      for (const Input& in : batch) out.push_back(op_of(id++, in));
    }
    // Each repeat starts from an empty memtable. Its destruction at the end of the iteration
    // happens after seconds_since has been read, so it is not timed.
    auto memtable = std::make_unique<Memtable>();
    const auto start = Clock::now();
    for (auto& batch : ops) memtable->apply_batch(std::move(batch));
    t.memtable_s = std::min(t.memtable_s, seconds_since(start));
  }
  return t;
}

// The first three columns are entries per second. The last is memtable_s / no_flush_s, which
// equals the engine rate over the memtable rate. For example, engine 2 s and memtable 0.5 s gives
// 0.25x.
void report(const char* what, uint64_t n, const Times& t) {
  std::printf("%-20s %12.0f/s %12.0f/s %12.0f/s   %5.2fx\n", what, n / t.flushing_s, n / t.no_flush_s,
              n / t.memtable_s, t.memtable_s / t.no_flush_s);
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  using namespace quillmere;
  // A non-numeric argument parses as 0. That yields no batches, so every run writes nothing.
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  // The scratch directory is removed when root is destroyed on return from main.
  TempRoot root("batch_bench");
  std::printf("%llu entries in batches of %llu, best of %d\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(BATCH), REPEATS);
  std::printf("%-20s %14s %14s %14s   %s\n", "", "with flushes", "no flushes", "memtable", "no flushes / memtable");
  report("batch_upsert_nodes", n,
         time_batches(root, "nodes", node_batches(n),
                      [](Engine& e, std::vector<NodeInput> b) { return e.batch_upsert_nodes(std::move(b)); }));
  report("batch_upsert_edges", n,
         time_batches(root, "edges", edge_batches(n),
                      [](Engine& e, std::vector<EdgeInput> b) { return e.batch_upsert_edges(std::move(b)); }));
  return 0;
}
