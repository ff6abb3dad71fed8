// Engine write and read throughput, each against a baseline measured in the
// same run:
//  - upsert_node of new keys and upsert_edge through the whole write path
//    (identity lookup, WAL append in group-commit mode, memtable apply)
//    against bare Memtable::apply of the equivalent prepared operations;
//  - get_node by id and neighbors of degree-20 nodes with the data in one
//    segment and spread over eight.
//
// Usage: engine_bench [write_count [writes|reads]]   (Release build)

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

// Each measurement repeats three times and keeps the best (shortest) time.
constexpr int REPEATS = 3;
// Out-edges per node in the read graph. Every neighbors call is checked to return exactly this
// many.
constexpr uint64_t DEGREE = 20;
// Fixed timestamp for all written records; the read queries' epoch is derived from it.
constexpr int64_t BASE_MS = 1'700'000'000'000;

// With group_commit set, the WAL uses group commit with default GroupCommitOptions; otherwise it
// syncs immediately. The zeroed limits hold in both cases.
DbOptions bench_options(bool group_commit) {
  DbOptions options;
  options.wal_sync_mode = group_commit ? WalSyncMode::group(GroupCommitOptions{}) : WalSyncMode::immediate();
  options.memtable_flush_threshold = 0;  // the write path alone, no flushes
  options.memtable_hard_cap_bytes = 0;
  options.compact_after_n_flushes = 0;
  return options;
}

// Any open error ends the program through check.
std::unique_ptr<Engine> open_engine(const std::string& path, bool group_commit) {
  return check(Engine::open(path, bench_options(group_commit)), "open");
}

// For example, i = 7 gives score 7 and tag "odd"; i = 100 gives score 0 and tag "even".
Props node_props(uint64_t i) {
  return make_props({{"score", PropValue::make_int(static_cast<int64_t>(i % 100))},
                     {"tag", PropValue::make_string(i % 2 ? "odd" : "even")}});
}

// Keys are 1-based, so keys[i] is "node-(i+1)", matching the id i + 1 the memtable baseline gives
// that node.
std::vector<std::string> make_keys(uint64_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (uint64_t i = 1; i <= n; ++i) keys.push_back("node-" + std::to_string(i));
  return keys;
}

// ---- writes ----

struct WriteTimes {
  // Both fields start at 1e300 so the first round's time replaces them.
  double engine_s = 1e300;
  double memtable_s = 1e300;
};

// Keys and properties are built once, outside any timing. The engine run spreads nodes over types
// 0..3 by i % 4, and the baseline applies the same keys and properties as prepared records.
WriteTimes time_node_writes(const TempRoot& root, uint64_t n) {
  const std::vector<std::string> keys = make_keys(n);
  std::vector<Props> props;
  props.reserve(n);
  for (uint64_t i = 1; i <= n; ++i) props.push_back(node_props(i));
  WriteTimes t;
  for (int r = 0; r < REPEATS; ++r) {
    // upsert_node consumes its key and properties by move, so each repeat works on fresh copies
    // made before the clock starts.
    std::vector<std::string> k = keys;
    std::vector<Props> p = props;
    // A new directory per repeat ("nodes0", "nodes1", ...) keeps every run writing new keys into
    // an empty engine.
    auto engine = open_engine(root.sub("nodes" + std::to_string(r)), true);
    const auto start = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
      check(engine->upsert_node(static_cast<uint32_t>(i % 4), std::move(k[i]), std::move(p[i]), 1.0f), "upsert_node");
    }
    t.engine_s = std::min(t.engine_s, seconds_since(start));
  }
  // The baseline reads keys[i] and props[i] without moving them, so the originals stay intact for
  // every repeat.
  for (int r = 0; r < REPEATS; ++r) {
    std::vector<WalOp> ops;
    ops.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      NodeRecord node{i + 1, static_cast<uint32_t>(i % 4), keys[i], props[i], BASE_MS, BASE_MS, 1.0f};
      ops.push_back(UpsertNodeOp{std::move(node)});
    }
    // The memtable is destroyed when the iteration ends, after its time is recorded.
    auto memtable = std::make_unique<Memtable>();
    const auto start = Clock::now();
    for (WalOp& op : ops) memtable->apply(std::move(op));
    t.memtable_s = std::min(t.memtable_s, seconds_since(start));
  }
  return t;
}

// Endpoints come from a fixed seed and are uniform over 1..node_count; main passes n / 2. The same
// endpoints feed both the engine and the baseline.
WriteTimes time_edge_writes(const TempRoot& root, uint64_t n, uint64_t node_count) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<uint64_t> node(1, node_count);
  std::vector<std::pair<uint64_t, uint64_t>> ends(n);
  for (auto& e : ends) e = {node(rng), node(rng)};
  WriteTimes t;
  for (int r = 0; r < REPEATS; ++r) {
    auto engine = open_engine(root.sub("edges" + std::to_string(r)), true);
    const auto start = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
      // Arguments are the endpoints, type i % 4, empty properties, weight 0.5, and std::nullopt
      // for the last two parameters.
      check(engine->upsert_edge(ends[i].first, ends[i].second, static_cast<uint32_t>(i % 4), {}, 0.5f, std::nullopt,
                                std::nullopt),
            "upsert_edge");
    }
    t.engine_s = std::min(t.engine_s, seconds_since(start));
  }
  for (int r = 0; r < REPEATS; ++r) {
    std::vector<WalOp> ops;
    ops.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      EdgeRecord e;
      // Baseline edge ids run 1..n in write order.
      e.id = i + 1;
      e.from_id = ends[i].first;
      e.to_id = ends[i].second;
      e.type_id = static_cast<uint32_t>(i % 4);
      // Only valid_from is set among the validity fields; valid_to keeps the EdgeRecord default.
      e.created_at = e.updated_at = e.valid_from = BASE_MS;
      e.weight = 0.5f;
      ops.push_back(UpsertEdgeOp{std::move(e)});
    }
    auto memtable = std::make_unique<Memtable>();
    const auto start = Clock::now();
    for (WalOp& op : ops) memtable->apply(std::move(op));
    t.memtable_s = std::min(t.memtable_s, seconds_since(start));
  }
  return t;
}

// ---- reads ----

// node_count nodes, each with DEGREE outgoing edges, written in
// `segment_count` rounds, one flush per round: with 8 segments every node's
// nodes and edges are spread over all of them (node i in round i % 8, edge j
// of each node in round j % 8).
std::unique_ptr<Engine> build_graph(const std::string& path, uint64_t node_count, int segment_count) {
  // The graph is built with immediate WAL sync, unlike the write tests. With segment_count 1,
  // every node and edge lands in round 0.
  auto engine = open_engine(path, false);
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<uint64_t> node(1, node_count);
  for (int round = 0; round < segment_count; ++round) {
    std::vector<WalOp> ops;
    for (uint64_t id = 1; id <= node_count; ++id) {
      // A node goes to the round equal to id % segment_count. With 8 segments, node 8 goes to
      // round 0 and node 9 to round 1.
      if (static_cast<int>(id % segment_count) != round) continue;
      std::string key = "n";
      key += std::to_string(id);
      ops.push_back(UpsertNodeOp{NodeRecord{id, 1, std::move(key), node_props(id), BASE_MS, BASE_MS, 1.0f}});
    }
    for (uint64_t id = 1; id <= node_count; ++id) {
      for (uint64_t j = 0; j < DEGREE; ++j) {
        if (static_cast<int>(j % segment_count) != round) continue;
        EdgeRecord e;
        // Ids are contiguous from 1 to node_count * DEGREE without collisions. For example, node
        // 3, j = 5 gives 2 * 20 + 5 + 1 = 46.
        e.id = (id - 1) * DEGREE + j + 1;
        e.from_id = id;
        e.to_id = node(rng);
        e.type_id = static_cast<uint32_t>(j % 3);
        // Each later edge of a node is 60,000 earlier: j = 19 gives BASE_MS - 1,140,000.
        e.created_at = e.updated_at = e.valid_from = BASE_MS - static_cast<int64_t>(j) * 60'000;
        // Weights rise with j, from 0.5 at j = 0 to 0.796875 at j = 19.
        e.weight = 0.5f + static_cast<float>(j) / 64.0f;
        ops.push_back(UpsertEdgeOp{std::move(e)});
      }
    }
    check(engine->append_and_apply_batch(std::move(ops)), "write");
    check(engine->flush(), "flush");
  }
  return engine;
}

// Operations per second, except get_nodes_batch, which counts ids per second.
struct ReadRates {
  double get_node = 0;
  double neighbors = 0;
  double neighbors_decay = 0;
  double neighbors_hot = 0;
  double get_nodes_batch = 0;
};

// A million node ids are drawn once with a fixed seed and reused everywhere. get_node walks all of
// them, neighbors uses the first 300,000, the hot test uses ids[0], and get_nodes takes them in
// chunks.
ReadRates time_reads(Engine& engine, uint64_t node_count) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<uint64_t> node(1, node_count);
  const uint64_t lookups = 1'000'000;
  std::vector<uint64_t> ids(lookups);
  for (auto& id : ids) id = node(rng);
  ReadRates rates;
  // Every result is added into sink, which is read at the end, so each read's result is used.
  uint64_t sink = 0;

  double best = 1e300;
  for (int r = 0; r < REPEATS; ++r) {
    const auto start = Clock::now();
    for (uint64_t id : ids) sink += check(engine.get_node(id), "get_node")->type_id;
    best = std::min(best, seconds_since(start));
  }
  rates.get_node = lookups / best;

  // The query epoch is 1000 past the latest timestamp written by build_graph.
  NeighborQuery plain;
  plain.at_epoch = BASE_MS + 1000;
  NeighborQuery decay = plain;
  decay.decay_lambda = 0.5f;
  const uint64_t traversals = 300'000;
  // Pairs each query with the ReadRates field its rate is stored in, so both traversal kinds share
  // one timing loop.
  for (auto [query, rate] : {std::pair{&plain, &rates.neighbors}, std::pair{&decay, &rates.neighbors_decay}}) {
    best = 1e300;
    for (int r = 0; r < REPEATS; ++r) {
      const auto start = Clock::now();
      for (uint64_t k = 0; k < traversals; ++k) {
        const auto list = check(engine.neighbors(ids[k], *query), "neighbors");
        // A list of any other length ends the benchmark, for the decay query as well as the plain
        // one.
        if (list.size() != DEGREE) {
          std::fprintf(stderr, "degree %zu\n", list.size());
          std::exit(1);
        }
        sink += list.size();
      }
      best = std::min(best, seconds_since(start));
    }
    *rate = traversals / best;
  }

  // One node asked again and again: the traversal's own cost, without the
  // cache misses of random start nodes over eight indexes.
  best = 1e300;
  for (int r = 0; r < REPEATS; ++r) {
    const auto start = Clock::now();
    for (uint64_t k = 0; k < traversals; ++k) sink += check(engine.neighbors(ids[0], plain), "neighbors").size();
    best = std::min(best, seconds_since(start));
  }
  rates.neighbors_hot = traversals / best;

  best = 1e300;
  // 1,000,000 ids give 1,000 chunks of 1,000. Copying each chunk into a vector happens inside the
  // timed loop and is counted.
  const size_t batch = 1000;
  for (int r = 0; r < REPEATS; ++r) {
    const auto start = Clock::now();
    // The condition drops a trailing partial chunk; here there is none.
    for (size_t k = 0; k + batch <= lookups; k += batch) {
      const auto first = ids.begin() + static_cast<ptrdiff_t>(k);
      std::vector<uint64_t> chunk(first, first + static_cast<ptrdiff_t>(batch));
      sink += check(engine.get_nodes(chunk), "get_nodes").size();
    }
    best = std::min(best, seconds_since(start));
  }
  rates.get_nodes_batch = lookups / best;
  // Reading sink here keeps it, and so every read's result, in use.
  if (sink == 42) std::printf(" ");
  return rates;
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  using namespace quillmere;
  // The write count applies to node writes and edge writes alike.
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  // "reads" skips the write tests and "writes" stops after them; any other value runs both.
  const std::string only = argc > 2 ? argv[2] : "";
  TempRoot root("engine_bench");
  std::printf("engine_bench: %llu writes per kind (group commit, no flushes), best of %d\n",
              static_cast<unsigned long long>(n), REPEATS);

  if (only != "reads") {
    const WriteTimes nodes = time_node_writes(root, n);
    std::printf("%-24s %10.0f ops/s   Memtable::apply %10.0f ops/s   ratio %.2fx\n", "upsert_node (new keys)",
                n / nodes.engine_s, n / nodes.memtable_s, nodes.engine_s / nodes.memtable_s);
    // Edge endpoints range over half as many ids as there are writes: 200,000 writes gives ids
    // 1..100,000.
    const WriteTimes edges = time_edge_writes(root, n, n / 2);
    std::printf("%-24s %10.0f ops/s   Memtable::apply %10.0f ops/s   ratio %.2fx\n", "upsert_edge",
                n / edges.engine_s, n / edges.memtable_s, edges.engine_s / edges.memtable_s);
  }
  if (only == "writes") return 0;

  // 20,000 nodes at degree 20 give 400,000 edges.
  const uint64_t graph_nodes = 20'000;
  std::printf("reads: %llu nodes, degree %llu, memtable empty\n", static_cast<unsigned long long>(graph_nodes),
              static_cast<unsigned long long>(DEGREE));
  ReadRates by_segments[2];
  const int segment_counts[2] = {1, 8};
  for (int i = 0; i < 2; ++i) {
    // Each layout is built in its own directory, "graph1" or "graph8".
    auto engine = build_graph(root.sub("graph" + std::to_string(segment_counts[i])), graph_nodes, segment_counts[i]);
    by_segments[i] = time_reads(*engine, graph_nodes);
    const ReadRates& r = by_segments[i];
    std::printf("%d segment(s): get_node %9.0f/s  get_nodes(1000) %9.0f ids/s  neighbors: random %8.0f/s, "
                "random+decay %8.0f/s, one hot node %8.0f/s\n",
                segment_counts[i], r.get_node, r.get_nodes_batch, r.neighbors, r.neighbors_decay, r.neighbors_hot);
  }
  // Dividing the one-segment rate by the eight-segment rate gives the eight-segment time over the
  // one-segment time. For example, 1,000,000/s against 500,000/s prints 2.00x.
  std::printf("8 vs 1 segment (time ratio): get_node %.2fx  neighbors random %.2fx  hot %.2fx\n",
              by_segments[0].get_node / by_segments[1].get_node, by_segments[0].neighbors / by_segments[1].neighbors,
              by_segments[0].neighbors_hot / by_segments[1].neighbors_hot);
  return 0;
}
