// Segment benchmark: flush-writer throughput against a plain sequential
// write + fsync of the same number of bytes, and reader point lookups by id
// and by key on a segment of one million nodes (no property decoding).
//
// Usage: segment_bench [node_count] [directory]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "file_util.h"
#include "memtable.h"
#include "segment_format.h"
#include "segment_reader.h"
#include "segment_writer.h"

namespace quillmere {
namespace {

using bench::check;
using bench::Clock;
using bench::fresh_dir;
using bench::seconds_since;

std::string key_of(uint64_t id) { return "node-" + std::to_string(id * 2654435761u % 1000000007u); }

// Nodes come first with ids 1..nodes, then the same number of edges with ids 1..nodes, so the
// memtable holds exactly `nodes` of each. A single generator seeded with 1 feeds the node scores
// and then the edge fields, so every run builds identical content; edge endpoints are drawn from
// 1..nodes and always name nodes that exist.
Memtable build_memtable(uint64_t nodes) {
  Memtable memtable;
  std::mt19937_64 rng(1);
  for (uint64_t id = 1; id <= nodes; ++id) {
    NodeRecord node;
    node.id = id;
    // The type is id % 8; the key lookups rebuild the same pair from the id with `id % 8` and
    // `key_of(id)`, so they are expected to hit.
    node.type_id = static_cast<uint32_t>(id % 8);
    node.key = key_of(id);
    node.props = make_props({PropEntry{"score", PropValue::make_int(static_cast<int64_t>(rng() % 1000))}});
    node.created_at = node.updated_at = 1700000000000 + static_cast<int64_t>(id);
    memtable.apply(UpsertNodeOp{std::move(node)});
  }
  for (uint64_t id = 1; id <= nodes; ++id) {
    EdgeRecord edge;
    edge.id = id;
    edge.from_id = 1 + rng() % nodes;
    edge.to_id = 1 + rng() % nodes;
    edge.type_id = static_cast<uint32_t>(rng() % 4);
    edge.created_at = edge.updated_at = 1700000000000 + static_cast<int64_t>(id);
    memtable.apply(UpsertEdgeOp{std::move(edge)});
  }
  return memtable;
}

// Sums the mapped size of each entry in the segment directory. An entry that fails to map adds
// nothing and is skipped without an error, so the total covers only the files that map. The result
// sets how many bytes the plain-write baseline must write.
uint64_t directory_bytes(const std::string& dir) {
  uint64_t total = 0;
  auto names = list_dir(dir);
  check(names.has_value() ? Status{} : Status(fail(names.error())), "list segment");
  for (const std::string& name : *names) {
    auto file = MappedFile::map(join_path(dir, name));
    if (file) total += file->size();
  }
  return total;
}

// The baseline: the same number of bytes written sequentially in 8192-byte
// writes into one file, then fsynced.
double plain_write_seconds(const std::string& path, uint64_t bytes) {
  // The last write is cut to what remains: with a chunk of 8192 and 20000 bytes, the writes are
  // 8192, 8192 and 3616. The timer starts before the open, so opening and the final fsync both
  // count, and O_TRUNC makes each round overwrite the previous file.
  const std::string chunk(IO_BUFFER_SIZE, 'x');
  const auto start = Clock::now();
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  check(fd.has_value() ? Status{} : Status(fail(fd.error())), "open baseline");
  for (uint64_t done = 0; done < bytes; done += chunk.size()) {
    check(write_all(fd->get(), std::string_view(chunk).substr(0, std::min<uint64_t>(chunk.size(), bytes - done))),
          "write baseline");
  }
  check(fsync_fd(fd->get()), "fsync baseline");
  return seconds_since(start);
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  using namespace quillmere;
  const uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string root = argc > 2 ? argv[2] : "/tmp/qm_segment_bench";
  fresh_dir(root);

  std::printf("building a memtable of %llu nodes and %llu edges...\n", (unsigned long long)nodes,
              (unsigned long long)nodes);
  Memtable memtable = build_memtable(nodes);

  // Flush writer against the plain sequential write of the same bytes, best of three.
  const std::string dir = segment_tmp_dir(root, 1);
  double writer_best = 1e9;
  double plain_best = 1e9;
  uint64_t bytes = 0;
  for (int round = 0; round < 3; ++round) {
    // The directory is removed and recreated each round so `write_segment` always writes into an
    // empty directory; only the write itself is inside the timer.
    check(remove_tree(dir), "clean segment");
    check(create_dir_all(dir), "mkdir segment");
    const auto start = Clock::now();
    auto counts = write_segment(dir, memtable);
    writer_best = std::min(writer_best, seconds_since(start));
    check(counts.has_value() ? Status{} : Status(fail(counts.error())), "write_segment");
    // `bytes` is overwritten each round, so the baseline of each round writes that round's size
    // and the report uses the last one.
    bytes = directory_bytes(dir);
    plain_best = std::min(plain_best, plain_write_seconds(join_path(root, "plain.bin"), bytes));
  }
  // MB here is 10^6 bytes, not MiB.
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("flush writer: %.1f MB in %.3f s = %.1f MB/s; plain write+fsync: %.3f s = %.1f MB/s; ratio %.2fx\n", mb,
              writer_best, mb / writer_best, plain_best, mb / plain_best, writer_best / plain_best);

  auto reader = SegmentReader::open(dir, 1);
  check(reader.has_value() ? Status{} : Status(fail(reader.error())), "open");

  std::mt19937_64 rng(2);
  constexpr size_t kLookups = 2000000;
  // Every id lies in 1..nodes and names a written node. The same id list drives the id, key and
  // decoding passes, so their rates compare the same targets.
  std::vector<uint64_t> ids(kLookups);
  for (uint64_t& id : ids) id = 1 + rng() % nodes;

  uint64_t found = 0;
  auto start = Clock::now();
  for (uint64_t id : ids) found += reader->node_offset(id)->has_value();
  double elapsed = seconds_since(start);
  std::printf("lookups by id:  %.2f M/s (%llu of %zu found)\n", kLookups / elapsed / 1e6, (unsigned long long)found,
              kLookups);

  std::vector<std::pair<uint32_t, std::string>> keys;
  keys.reserve(kLookups);
  // Keys are built before the timer starts, so string building is not counted in the key lookup
  // rate.
  for (uint64_t id : ids) keys.emplace_back(static_cast<uint32_t>(id % 8), key_of(id));
  found = 0;
  start = Clock::now();
  for (const auto& [type_id, key] : keys) found += reader->find_node_by_key(type_id, key)->has_value();
  elapsed = seconds_since(start);
  std::printf("lookups by key: %.2f M/s (%llu of %zu found)\n", kLookups / elapsed / 1e6, (unsigned long long)found,
              kLookups);

  found = 0;
  start = Clock::now();
  // Only the first quarter of the ids is decoded: 500000 of the 2000000 lookups.
  const size_t decoded = kLookups / 4;
  for (size_t k = 0; k < decoded; ++k) found += reader->get_node(ids[k])->has_value();
  elapsed = seconds_since(start);
  std::printf("get_node with record and property decoding: %.2f M/s\n", decoded / elapsed / 1e6);

  // Removes the whole root, the baseline's plain.bin included.
  check(remove_tree(root), "clean");
  return 0;
}
