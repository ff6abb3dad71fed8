// Memtable write throughput: UpsertNode and UpsertEdge applies per second,
// each against a bare absl::flat_hash_map of the same records measured in the
// same run, plus the cost of one full size-estimate walk.
//
// Times are the thread's CPU time, so that other load on the machine (which
// takes the core away) does not count; caches are still shared.
//
// Usage: memtable_bench [edge_count]   (Release build)

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "memtable.h"

namespace quillmere {
namespace {

// CPU time of the calling thread.
struct Clock {
  using time_point = std::chrono::nanoseconds;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

constexpr int REPEATS = 3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<WalOp> make_edge_ops(uint64_t count, uint64_t node_count) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<uint64_t> node(1, node_count);
  std::vector<WalOp> ops;
  ops.reserve(count);
  for (uint64_t i = 1; i <= count; ++i) {
    EdgeRecord e;
    e.id = i;
    e.from_id = node(rng);
    e.to_id = node(rng);
    e.type_id = static_cast<uint32_t>(i % 4);
    e.created_at = e.updated_at = e.valid_from = 1'700'000'000'000;
    e.weight = 0.5f;
    ops.push_back(UpsertEdgeOp{std::move(e)});
  }
  return ops;
}

std::vector<WalOp> make_node_ops(uint64_t count) {
  std::vector<WalOp> ops;
  ops.reserve(count);
  for (uint64_t i = 1; i <= count; ++i) {
    NodeRecord n;
    n.id = i;
    n.type_id = static_cast<uint32_t>(i % 4);
    n.key = "node-" + std::to_string(i);
    n.props = make_props({{"score", PropValue::make_int(static_cast<int64_t>(i % 100))},
                          {"tag", PropValue::make_string(i % 2 ? "odd" : "even")}});
    n.created_at = n.updated_at = 1'700'000'000'000 + static_cast<int64_t>(i);
    ops.push_back(UpsertNodeOp{std::move(n)});
  }
  return ops;
}

// Best of REPEATS: applies every op (copied) into a fresh memtable.
double time_memtable(const std::vector<WalOp>& ops, uint64_t* estimate) {
  double best = 1e300;
  for (int r = 0; r < REPEATS; ++r) {
    auto mt = std::make_unique<Memtable>();
    const auto start = Clock::now();
    for (const WalOp& op : ops) mt->apply(op);
    best = std::min(best, seconds_since(start));
    *estimate = mt->estimated_bytes();
  }
  return best;
}

double time_memtable_moved(const std::vector<WalOp>& ops) {
  double best = 1e300;
  for (int r = 0; r < REPEATS; ++r) {
    std::vector<WalOp> copy = ops;
    auto mt = std::make_unique<Memtable>();
    const auto start = Clock::now();
    for (WalOp& op : copy) mt->apply(std::move(op));
    best = std::min(best, seconds_since(start));
  }
  return best;
}

double time_memtable_batch(const std::vector<WalOp>& ops) {
  double best = 1e300;
  for (int r = 0; r < REPEATS; ++r) {
    auto mt = std::make_unique<Memtable>();
    const auto start = Clock::now();
    mt->apply_batch(std::span<const WalOp>(ops));
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Baseline: the same records copied into one bare hash map by id.
template <class Record, class Op>
double time_baseline(const std::vector<WalOp>& ops, Record Op::*field) {
  double best = 1e300;
  for (int r = 0; r < REPEATS; ++r) {
    auto map = std::make_unique<absl::flat_hash_map<uint64_t, Record>>();
    const auto start = Clock::now();
    for (const WalOp& op : ops) {
      const Record& rec = std::get<Op>(op).*field;
      map->insert_or_assign(rec.id, rec);
    }
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void report(const char* what, uint64_t count, double memtable_s, double baseline_s) {
  std::printf("%-34s %10.0f ops/s  (%.3f s)   baseline flat_hash_map %10.0f ops/s  ratio %.2fx slower\n", what,
              count / memtable_s, memtable_s, count / baseline_s, memtable_s / baseline_s);
}

void run(uint64_t edge_count) {
  const uint64_t node_count = edge_count / 2;

  const std::vector<WalOp> edge_ops = make_edge_ops(edge_count, node_count);
  const std::vector<WalOp> node_ops = make_node_ops(node_count);
  std::printf("\n%llu edge upserts over %llu nodes, %llu node upserts (2 props), best of %d, CPU time\n",
              static_cast<unsigned long long>(edge_count), static_cast<unsigned long long>(node_count),
              static_cast<unsigned long long>(node_count), REPEATS);

  uint64_t edge_estimate = 0, node_estimate = 0;
  const double edge_s = time_memtable(edge_ops, &edge_estimate);
  const double edge_base = time_baseline(edge_ops, &UpsertEdgeOp::edge);
  report("UpsertEdge apply (copy)", edge_count, edge_s, edge_base);
  report("UpsertEdge apply (move)", edge_count, time_memtable_moved(edge_ops), edge_base);
  report("UpsertEdge apply_batch (copy)", edge_count, time_memtable_batch(edge_ops), edge_base);

  const double node_s = time_memtable(node_ops, &node_estimate);
  const double node_base = time_baseline(node_ops, &UpsertNodeOp::node);
  report("UpsertNode apply (copy)", node_count, node_s, node_base);
  report("UpsertNode apply (move)", node_count, time_memtable_moved(node_ops), node_base);
  report("UpsertNode apply_batch (copy)", node_count, time_memtable_batch(node_ops), node_base);
  std::printf("estimate after edges %.1f MiB, after nodes %.1f MiB\n", edge_estimate / 1048576.0,
              node_estimate / 1048576.0);

  // Re-upserting the same edges (updates in place, no new entries).
  Memtable mt;
  for (const WalOp& op : edge_ops) mt.apply(op);
  const auto start = Clock::now();
  for (const WalOp& op : edge_ops) mt.apply(op);
  const double s = seconds_since(start);
  std::printf("%-34s %10.0f ops/s  (%.3f s)\n", "UpsertEdge re-apply (same ids)", edge_count / s, s);

  const auto walk_start = Clock::now();
  const uint64_t walked = mt.estimated_bytes_full_walk();
  const double walk_s = seconds_since(walk_start);
  std::printf("estimated_bytes: running %llu, full walk %llu (%s); one walk %.3f ms, the counter O(1)\n",
              static_cast<unsigned long long>(mt.estimated_bytes()), static_cast<unsigned long long>(walked),
              walked == mt.estimated_bytes() ? "equal" : "MISMATCH", walk_s * 1e3);
}

}  // namespace
}  // namespace quillmere

// Without an argument: a memtable the size of the default flush threshold
// (about 150k edges for a 32 MiB estimate), then a far larger one.
int main(int argc, char** argv) {
  if (argc > 1) {
    quillmere::run(std::strtoull(argv[1], nullptr, 10));
  } else {
    quillmere::run(150'000);
    quillmere::run(2'000'000);
  }
  return 0;
}
