// Compaction throughput: MB/s of input segment bytes merged by a foreground
// compaction, against a plain sequential copy of the same files (read, write,
// fsync each) measured in the same run. Eight segments of nodes with
// properties and edges, about a fifth of the nodes rewritten in later segments
// and some edges deleted, so that the merge has versions to choose between.
//
// Usage: compaction_bench [edge_count]   (Release build)

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/engine.h"
#include "file_util.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::check;
using bench::seconds_since;

constexpr int SEGMENTS = 8;
constexpr int REPEATS = 3;

std::string make_temp_root() {
  char pattern[] = "/tmp/qm_compaction_bench_XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) std::exit(1);
  return made;
}

DbOptions bench_options() {
  DbOptions options;
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  options.compact_after_n_flushes = 0;
  return options;
}

// Eight flushed segments holding `edges` edges over edges / 5 nodes.
void build(Engine& engine, uint64_t edges) {
  const uint64_t nodes = edges / 5;
  std::mt19937_64 rng(7);
  const uint64_t per_segment = edges / SEGMENTS;
  uint64_t edge_id = 1;
  for (int s = 0; s < SEGMENTS; ++s) {
    std::vector<WalOp> ops;
    // The first segment writes every node; later ones rewrite a share and
    // delete a few.
    for (uint64_t n = 1; n <= nodes; ++n) {
      if (s > 0 && rng() % (4 * SEGMENTS) != 0) continue;
      NodeRecord node;
      node.id = n;
      node.type_id = 1 + n % 4;
      node.key = "package-" + std::to_string(n);
      node.props = make_props({{"version", PropValue::make_string("1." + std::to_string(s))},
                               {"size", PropValue::make_int(static_cast<int64_t>(rng() % 100000))}});
      node.created_at = node.updated_at = 1'700'000'000'000 + s;
      ops.push_back(UpsertNodeOp{std::move(node)});
    }
    for (uint64_t e = 0; e < per_segment; ++e) {
      EdgeRecord edge;
      edge.id = edge_id++;
      edge.from_id = 1 + rng() % nodes;
      edge.to_id = 1 + rng() % nodes;
      edge.type_id = 1 + e % 3;
      edge.weight = 0.5f;
      edge.created_at = edge.updated_at = 1'700'000'000'000 + s;
      ops.push_back(UpsertEdgeOp{std::move(edge)});
    }
    if (s > 0) {
      for (int d = 0; d < 50; ++d) ops.emplace_back(DeleteEdgeOp{1 + rng() % (edge_id - 1), 1});
    }
    check(engine.append_and_apply_batch(std::move(ops)), "write");
    check(engine.flush(), "flush");
  }
}

uint64_t directory_bytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Copies every file of the segment directories to `to`, each read whole in
// 1 MiB pieces, written and fsynced: the floor for moving the same bytes.
void copy_segments(const std::string& segments, const std::string& to) {
  fs::create_directories(to);
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(segments)) {
    if (!entry.is_regular_file()) continue;
    const std::string target = to + "/" + entry.path().parent_path().filename().string() + "_" +
                               entry.path().filename().string();
    const int in = ::open(entry.path().c_str(), O_RDONLY);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0) std::exit(1);
    ssize_t n;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
      if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) std::exit(1);
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
  }
  check(fsync_dir(to), "fsync");
}

int run(uint64_t edges) {
  const std::string root = make_temp_root();
  double best_compact = 1e30;
  double best_copy = 1e30;
  uint64_t input_bytes = 0;
  CompactionStats stats;
  for (int r = 0; r < REPEATS; ++r) {
    const std::string path = root + "/db" + std::to_string(r);
    auto engine = check(Engine::open(path, bench_options()), "open");
    build(*engine, edges);
    input_bytes = directory_bytes(path + "/segments");

    // The copy first, so that both read from the same warm page cache.
    const auto copy_start = Clock::now();
    copy_segments(path + "/segments", root + "/copy" + std::to_string(r));
    best_copy = std::min(best_copy, seconds_since(copy_start));
    (void)remove_tree(root + "/copy" + std::to_string(r));

    const auto start = Clock::now();
    std::optional<CompactionStats> done = check(engine->compact(), "compact");
    best_compact = std::min(best_compact, seconds_since(start));
    stats = *done;
    engine.reset();
    (void)remove_tree(path);
  }
  (void)remove_tree(root);
  const double mb = static_cast<double>(input_bytes) / 1e6;
  const double compact_rate = mb / best_compact;
  const double copy_rate = mb / best_copy;
  std::printf("input: %d segments, %.1f MB, %llu node / %llu edge records in, %llu / %llu kept\n", SEGMENTS, mb,
              static_cast<unsigned long long>(stats.nodes_kept + stats.nodes_removed),
              static_cast<unsigned long long>(stats.edges_kept + stats.edges_removed),
              static_cast<unsigned long long>(stats.nodes_kept), static_cast<unsigned long long>(stats.edges_kept));
  std::printf("compaction        %8.1f MB/s of input  (%.3f s)\n", compact_rate, best_compact);
  std::printf("sequential copy   %8.1f MB/s           (%.3f s)\n", copy_rate, best_copy);
  std::printf("ratio             %8.2f  (target >= 0.50)\n", compact_rate / copy_rate);
  return 0;
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  const uint64_t edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
  return quillmere::run(edges);
}
