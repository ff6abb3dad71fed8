// Lookups by edge triple (from, to, type) and the writes that depend on them:
//  - get_edge_by_triple hits the memtable's triple index answers, hits from
//    segments (the edges written in four rounds, one flush each), misses
//    against those segments, and hits whose memtable entry a deletion of a
//    duplicate edge dropped (the lookup then looks further);
//  - with edge_uniqueness, upsert_edge of new triples (each a miss in the
//    memtable and every segment) and of existing ones (found in a segment,
//    then in the memtable), and batch_upsert_edges of new and of existing
//    triples in batches of 1000.
// Every write is in group-commit mode, without flushes while timed.
//
// Usage: triple_bench [edge_count]   (Release build)

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/engine.h"

namespace quillmere {
namespace {

using bench::Clock;
using bench::check;
using bench::seconds_since;
using bench::TempRoot;

constexpr int REPEATS = 3;
// A pass of lookups takes some tens of milliseconds: more of them are timed.
constexpr int LOOKUP_REPEATS = 15;
constexpr int SEGMENTS = 4;
constexpr uint64_t SOURCES = 20'000;
constexpr uint32_t TYPES = 4;
constexpr size_t BATCH = 1000;

struct Triple {
  uint64_t from_id;
  uint64_t to_id;
  uint32_t type_id;
};

// Triple i: sources in turn, a scattered target, four types. `salt` gives
// a disjoint family (the targets lie apart).
Triple triple(uint64_t i, uint64_t salt) {
  const uint64_t to = 1 + ((((i + 1) * 0x9E3779B97F4A7C15ULL) >> 34) | (salt << 31));
  return Triple{1 + i % SOURCES, to, static_cast<uint32_t>(i % TYPES)};
}

std::vector<Triple> triples(uint64_t n, uint64_t salt) {
  std::vector<Triple> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(triple(i, salt));
  return out;
}

std::vector<Triple> shuffled(std::vector<Triple> list, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::shuffle(list.begin(), list.end(), rng);
  return list;
}

std::unique_ptr<Engine> open_engine(const std::string& path, bool uniqueness) {
  DbOptions options;
  options.wal_sync_mode = WalSyncMode::group(GroupCommitOptions{});
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  options.compact_after_n_flushes = 0;
  options.edge_uniqueness = uniqueness;
  return check(Engine::open(path, options), "open");
}

std::vector<EdgeInput> inputs(const std::vector<Triple>& list, size_t begin, size_t end) {
  std::vector<EdgeInput> out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    out.push_back(EdgeInput{list[i].from_id, list[i].to_id, list[i].type_id, {}, 0.5f, std::nullopt, std::nullopt});
  }
  return out;
}

// Writes `list` in batches; with `rounds` > 0 in that many rounds, each
// flushed into a segment of its own.
void load(Engine& engine, const std::vector<Triple>& list, int rounds) {
  const size_t per_round = rounds > 0 ? (list.size() + rounds - 1) / rounds : list.size();
  for (size_t start = 0; start < list.size(); start += per_round) {
    const size_t stop = std::min(list.size(), start + per_round);
    for (size_t b = start; b < stop; b += BATCH) {
      check(engine.batch_upsert_edges(inputs(list, b, std::min(stop, b + BATCH))), "batch_upsert_edges");
    }
    if (rounds > 0) check(engine.flush(), "flush");
  }
}

// Best rate of LOOKUP_REPEATS passes of get_edge_by_triple over `list`,
// printed with how many of the triples the last pass found.
double lookup_rate(const Engine& engine, const std::vector<Triple>& list, const char* what) {
  double best = 1e300;
  uint64_t found = 0;
  for (int r = 0; r < LOOKUP_REPEATS; ++r) {
    found = 0;
    const auto start = Clock::now();
    for (const Triple& t : list) {
      found += check(engine.get_edge_by_triple(t.from_id, t.to_id, t.type_id), what).has_value();
    }
    best = std::min(best, seconds_since(start));
  }
  std::printf("  %-56s %11.0f ops/s  (%llu of %zu found)\n", what, list.size() / best,
              static_cast<unsigned long long>(found), list.size());
  return list.size() / best;
}

void time_lookups(const TempRoot& root, uint64_t n) {
  const std::vector<Triple> loaded = triples(n, 0);
  const std::vector<Triple> order = shuffled(loaded, 5);
  std::printf("get_edge_by_triple: %llu edges of distinct triples, looked up in random order\n",
              static_cast<unsigned long long>(n));
  {
    auto engine = open_engine(root.sub("lookups_memtable"), false);
    load(*engine, loaded, 0);
    lookup_rate(*engine, order, "hits, memtable entry");
  }
  {
    auto engine = open_engine(root.sub("lookups_segments"), false);
    load(*engine, loaded, SEGMENTS);
    lookup_rate(*engine, order, "hits, 4 segments, memtable empty");
    lookup_rate(*engine, shuffled(triples(n, 1), 6), "misses, 4 segments, memtable empty");
  }
  {
    // Each triple twice; the second edge of each deleted: the memtable's
    // entry goes with it, and the first edge must still be found.
    auto engine = open_engine(root.sub("lookups_dropped"), false);
    const uint64_t m = n / 4;
    const std::vector<Triple> dup = triples(m, 2);
    load(*engine, dup, 0);
    std::vector<uint64_t> seconds;
    for (size_t b = 0; b < dup.size(); b += BATCH) {
      auto ids = check(engine->batch_upsert_edges(inputs(dup, b, std::min(dup.size(), b + BATCH))), "batch");
      seconds.insert(seconds.end(), ids.begin(), ids.end());
    }
    for (size_t b = 0; b < seconds.size(); b += BATCH) {
      GraphPatch patch;
      patch.delete_edge_ids.assign(seconds.begin() + b, seconds.begin() + std::min(seconds.size(), b + BATCH));
      check(engine->graph_patch(std::move(patch)), "graph_patch");
    }
    lookup_rate(*engine, shuffled(dup, 7), "hits, memtable entry dropped by a duplicate's delete");
  }
}

void print_rate(const char* what, uint64_t count, double seconds) {
  std::printf("  %-56s %11.0f ops/s\n", what, count / seconds);
}

void time_unique_writes(const TempRoot& root, uint64_t n) {
  const std::vector<Triple> loaded = triples(n, 0);
  const std::vector<Triple> existing = shuffled(loaded, 8);
  const std::vector<Triple> fresh = shuffled(triples(n, 3), 9);
  const size_t half = n / 2;
  std::printf("edge_uniqueness writes: %llu edges preloaded in 4 segments; %zu ops per workload, random order\n",
              static_cast<unsigned long long>(n), half);
  double single_new = 1e300, single_seg = 1e300, single_mem = 1e300, batch_new = 1e300, batch_seg = 1e300;
  for (int r = 0; r < REPEATS; ++r) {
    auto engine = open_engine(root.sub("unique" + std::to_string(r)), true);
    load(*engine, loaded, SEGMENTS);
    auto upsert_each = [&](const std::vector<Triple>& list, size_t begin, size_t end) {
      const auto start = Clock::now();
      for (size_t i = begin; i < end; ++i) {
        check(engine->upsert_edge(list[i].from_id, list[i].to_id, list[i].type_id, {}, 0.75f, std::nullopt,
                                  std::nullopt),
              "upsert_edge");
      }
      return seconds_since(start);
    };
    auto upsert_batches = [&](const std::vector<Triple>& list, size_t begin, size_t end) {
      const auto start = Clock::now();
      for (size_t b = begin; b < end; b += BATCH) {
        check(engine->batch_upsert_edges(inputs(list, b, std::min(end, b + BATCH))), "batch_upsert_edges");
      }
      return seconds_since(start);
    };
    single_new = std::min(single_new, upsert_each(fresh, 0, half));
    single_seg = std::min(single_seg, upsert_each(existing, 0, half));
    single_mem = std::min(single_mem, upsert_each(existing, 0, half));
    batch_new = std::min(batch_new, upsert_batches(fresh, half, n));
    batch_seg = std::min(batch_seg, upsert_batches(existing, half, n));
    // Every existing triple must have kept its one edge.
    const uint64_t edges = check(engine->edges_by_type(0), "edges_by_type").size() +
                           check(engine->edges_by_type(1), "edges_by_type").size() +
                           check(engine->edges_by_type(2), "edges_by_type").size() +
                           check(engine->edges_by_type(3), "edges_by_type").size();
    if (edges != n + n) {
      std::fprintf(stderr, "uniqueness: %llu edges, expected %llu\n", static_cast<unsigned long long>(edges),
                   static_cast<unsigned long long>(n + n));
      std::exit(1);
    }
  }
  print_rate("upsert_edge, new triples", half, single_new);
  print_rate("upsert_edge, existing triples found in a segment", half, single_seg);
  print_rate("upsert_edge, existing triples found in the memtable", half, single_mem);
  print_rate("batch_upsert_edges (1000), new triples", n - half, batch_new);
  print_rate("batch_upsert_edges (1000), existing, found in a segment", n - half, batch_seg);
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  using namespace quillmere;
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  TempRoot root("triple_bench");
  std::printf("triple_bench: best of %d passes (lookups), of %d (writes)\n", LOOKUP_REPEATS, REPEATS);
  time_lookups(root, n);
  time_unique_writes(root, n);
  return 0;
}
