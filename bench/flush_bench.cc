// Flush benchmark: write_segment on a memtable the size of one default flush
// (nodes with three small properties, filled until the 32 MiB threshold, as a
// bulk load from Python does) and on a memtable of one node, against the
// floor of the old durability pattern measured in the same run: the same
// seventeen files with the same bytes, written and fsynced one after another.
//
// Then the flush as a writing call sees it: Engine::flush after a batch of
// as many nodes, and the part of it that destroying the frozen memtable
// takes (measured alone on a memtable of that size).
//
// Usage: flush_bench [node_count] [directory]
//   node_count 0 (the default) fills the memtable up to the default threshold.

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/engine.h"
#include "file_util.h"
#include "memtable.h"
#include "segment_format.h"
#include "segment_writer.h"

namespace quillmere {
namespace {

using bench::check;
using bench::Clock;
using bench::fresh_dir;
using bench::seconds_since;

constexpr uint64_t kDefaultThreshold = uint64_t{32} << 20;
constexpr int kRounds = 7;

// CPU seconds of every thread of the process so far: the work of a flush
// whatever the load of the machine.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Nodes as the Python bulk load writes them: type 1, key "pkg<i>", props
// {name: "pkg<i>", score: 0.5, size: i}.
Memtable build_memtable(uint64_t nodes) {
  Memtable memtable;
  for (uint64_t id = 1; nodes == 0 ? memtable.estimated_bytes() < kDefaultThreshold : id <= nodes; ++id) {
    NodeRecord node;
    node.id = id;
    node.type_id = 1;
    node.key = "pkg" + std::to_string(id);
    node.props = make_props({PropEntry{"name", PropValue::make_string(node.key)},
                             PropEntry{"size", PropValue::make_int(static_cast<int64_t>(id))},
                             PropEntry{"score", PropValue::make_float(0.5)}});
    node.created_at = node.updated_at = 1700000000000 + static_cast<int64_t>(id);
    memtable.apply(UpsertNodeOp{std::move(node)});
  }
  return memtable;
}

// The files of a written segment and their bytes.
std::vector<std::pair<std::string, std::string>> read_files(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  auto names = list_dir(dir);
  check(names.has_value() ? Status{} : Status(fail(names.error())), "list segment");
  for (const std::string& name : *names) {
    auto bytes = read_whole_file(join_path(dir, name));
    check(bytes.has_value() ? Status{} : Status(fail(bytes.error())), "read segment file");
    files.emplace_back(name, std::move(*bytes));
  }
  return files;
}

// Best time of write_segment into a fresh directory, and its least CPU time.
double best_flush_seconds(const std::string& dir, const Memtable& memtable, double& best_cpu) {
  double best = 1e9;
  best_cpu = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    check(remove_tree(dir), "clean segment");
    check(create_dir_all(dir), "mkdir segment");
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    auto counts = write_segment(dir, memtable);
    best = std::min(best, seconds_since(start));
    best_cpu = std::min(best_cpu, cpu_seconds() - cpu_start);
    check(counts.has_value() ? Status{} : Status(fail(counts.error())), "write_segment");
  }
  return best;
}

// Best time of writing `files` (already encoded) one after another, each
// created, written and fsynced before the next, then the directory fsynced.
double best_sequential_seconds(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    check(remove_tree(dir), "clean baseline");
    check(create_dir_all(dir), "mkdir baseline");
    const auto start = Clock::now();
    for (const auto& [name, bytes] : files) {
      auto fd = open_file(join_path(dir, name), O_WRONLY | O_CREAT | O_TRUNC);
      check(fd.has_value() ? Status{} : Status(fail(fd.error())), "open baseline");
      check(write_all(fd->get(), bytes), "write baseline");
      check(fsync_fd(fd->get()), "fsync baseline");
    }
    check(fsync_dir(dir), "fsync baseline dir");
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void report(const char* label, const std::string& root, const Memtable& memtable) {
  const uint64_t nodes = memtable.nodes().size();
  const std::string dir = join_path(root, "seg.tmp");
  double cpu = 0;
  const double flush = best_flush_seconds(dir, memtable, cpu);
  const auto files = read_files(dir);
  uint64_t bytes = 0;
  for (const auto& file : files) bytes += file.second.size();
  const double sequential = best_sequential_seconds(join_path(root, "baseline"), files);
  std::printf("%s: %llu nodes, %zu files, %.1f MB: flush %.2f ms (%.3f us/node, CPU %.2f ms); same bytes written "
              "and fsynced file by file %.2f ms; ratio %.2fx\n",
              label, static_cast<unsigned long long>(nodes), files.size(), static_cast<double>(bytes) / 1e6,
              flush * 1e3, flush * 1e6 / static_cast<double>(nodes), cpu * 1e3, sequential * 1e3, flush / sequential);
}

std::vector<NodeInput> node_inputs(uint64_t first, uint64_t count) {
  std::vector<NodeInput> nodes;
  nodes.reserve(count);
  for (uint64_t id = first; id < first + count; ++id) {
    NodeInput node;
    node.type_id = 1;
    node.key = "pkg" + std::to_string(id);
    node.props = make_props({PropEntry{"name", PropValue::make_string(node.key)},
                             PropEntry{"size", PropValue::make_int(static_cast<int64_t>(id))},
                             PropEntry{"score", PropValue::make_float(0.5)}});
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Median wall time of Engine::flush with `nodes` new nodes in the memtable,
// and of destroying a memtable of `nodes` nodes.
void report_engine_flush(const std::string& root, uint64_t nodes) {
  DbOptions options;
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  options.compact_after_n_flushes = 0;
  const std::string path = join_path(root, "db");
  check(remove_tree(path), "clean db");
  auto opened = Engine::open(path, options);
  check(opened.has_value() ? Status{} : Status(fail(opened.error())), "open");
  std::unique_ptr<Engine> engine = std::move(*opened);
  std::vector<double> flushes;
  std::vector<double> frees;
  for (int round = 0; round < kRounds; ++round) {
    auto written = engine->batch_upsert_nodes(node_inputs(round * nodes, nodes));
    check(written.has_value() ? Status{} : Status(fail(written.error())), "batch_upsert_nodes");
    const auto start = Clock::now();
    auto flushed = engine->flush();
    flushes.push_back(seconds_since(start));
    check(flushed.has_value() ? Status{} : Status(fail(flushed.error())), "flush");
    auto memtable = std::make_unique<Memtable>(build_memtable(nodes));
    const auto free_start = Clock::now();
    memtable.reset();
    frees.push_back(seconds_since(free_start));
  }
  engine.reset();
  std::sort(flushes.begin(), flushes.end());
  std::sort(frees.begin(), frees.end());
  std::printf("engine flush: %llu nodes: %.2f ms (median of %d); destroying such a memtable alone %.2f ms\n",
              static_cast<unsigned long long>(nodes), flushes[kRounds / 2] * 1e3, kRounds, frees[kRounds / 2] * 1e3);
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  using namespace quillmere;
  const uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  const std::string root = argc > 2 ? argv[2] : "/tmp/qm_flush_bench";
  fresh_dir(root);
  uint64_t full = 0;
  {
    const Memtable memtable = build_memtable(nodes);
    full = memtable.nodes().size();
    report("one flush", root, memtable);
  }
  report("one node", root, build_memtable(1));
  report_engine_flush(root, full);
  check(remove_tree(root), "clean");
  return 0;
}
