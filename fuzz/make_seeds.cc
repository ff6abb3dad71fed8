// Writes the seed corpora of the fuzz targets, from files the engine itself
// writes: make_seeds OUT_DIR fills OUT_DIR/<target>/seed-N. Existing files of
// the same names are replaced; others (what the fuzzers added) are kept.

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "coding.h"
#include "file_util.h"
#include "fuzz_util.h"
#include "manifest.h"
#include "segment_test_util.h"
#include "segment_writer.h"
#include "wal_codec.h"

using namespace quillmere;

namespace {

// Creates out/target with its parents, then writes the seeds as seed-0, seed-1 and so on, in
// vector order.
void write_corpus(const std::string& out, const std::string& target, const std::vector<std::string>& seeds) {
  const std::string dir = join_path(out, target);
  fuzz::require(create_dir_all(dir).has_value(), "create " + dir);
  for (size_t i = 0; i < seeds.size(); ++i) fuzz::write_file_or_die(join_path(dir, "seed-" + std::to_string(i)), seeds[i]);
}

// A selector byte before the bytes, as the targets with two modes read it.
std::string with_mode(uint8_t mode, std::string_view bytes) {
  std::string seed(1, static_cast<char>(mode));
  seed += bytes;
  return seed;
}

// Covers each value kind with edge values: INT64_MIN, an unsigned value with only the top bit set,
// a huge float, a negative float, null, bool, bytes including 255, an array nested in a map, and
// non-ASCII text.
Props rich_props() {
  PropArray array = {PropValue(Null{}), PropValue(true), PropValue::make_float(-0.5), PropValue(Bytes{1, 2, 255})};
  Props inner = testing::one_prop("deep", PropValue(PropArray{PropValue::make_uint(uint64_t{1} << 63)}));
  return make_props({
      PropEntry{"a", PropValue::make_int(-7)},
      PropEntry{"big", PropValue::make_int(std::numeric_limits<int64_t>::min())},
      PropEntry{"f", PropValue::make_float(1e300)},
      PropEntry{"list", PropValue(std::move(array))},
      PropEntry{"map", PropValue(std::move(inner))},
      PropEntry{"s", PropValue::make_string("ключ ✓")},
  });
}

// Builds the same ops into one log of single records and one of a batch, then adds a torn copy and
// an empty log. Every seed carries mode 1, except one copy of the plain log with mode 0.
std::vector<std::string> wal_seeds() {
  const testing::FixtureOps fixture = testing::golden_fixture_ops();
  std::vector<WalOp> ops = fixture.free_order;
  // The ops are concatenated in fixture order, free_order before fixed_tail.
  ops.insert(ops.end(), fixture.fixed_tail.begin(), fixture.fixed_tail.end());
  // One extra node op carries rich_props, so the WAL payload decoder meets every property kind.
  ops.push_back(testing::node_op(5, 3, "r", rich_props(), 7, 8, 2.5f));

  std::string plain = wal_header_bytes();
  for (const WalOp& op : ops) fuzz::require(append_wal_record(op, plain).has_value(), "append record");
  std::string batched = wal_header_bytes();
  fuzz::require(append_wal_batch(ops, batched).has_value(), "append batch");
  // A single record after the batch makes this log mix batch and record framing.
  fuzz::require(append_wal_record(ops.front(), batched).has_value(), "append record");
  // Dropping the last 3 bytes cuts the final record short, leaving a torn tail.
  const std::string torn = batched.substr(0, batched.size() - 3);
  return {with_mode(1, plain), with_mode(1, batched), with_mode(1, torn), with_mode(0, plain), with_mode(1, "")};
}

std::vector<std::string> props_seeds() {
  std::vector<std::string> seeds;
  const Props rich = rich_props();
  // Mode 0 makes the props target decode these bytes as a whole property map.
  seeds.push_back(with_mode(0, fuzz::encode_or_die(rich, "rich props")));
  // {} is the empty map, whose encoding is a seed of its own.
  seeds.push_back(with_mode(0, fuzz::encode_or_die({}, "empty props")));
  // Each value of rich is also encoded alone under mode 1, the odd selector that the props target
  // decodes as a single value.
  for (const PropEntry& entry : rich) {
    std::string value;
    fuzz::require(encode_value(entry.value, value).has_value(), "encode value");
    seeds.push_back(with_mode(1, value));
  }
  return seeds;
}

std::vector<std::string> json_seeds() {
  return {
      R"({"a": 1, "b": -0, "c": 1.5e3, "d": 18446744073709551615, "e": -9223372036854775808})",
      R"({"s": "ключ \u2713 \ud83d\ude00 \n\t\"", "n": null, "t": true, "f": false})",
      R"({"list": [1, [2, [3, {"x": []}]]], "m": {"z": 1, "a": 2, "z": 3}})",
      R"(  {}  )",
      R"([1, 2])",
  };
}

// The layout is a u32 count, then for each node a u32 (4), an f32, a u16-length key and a
// u32-length JSON props text. The second node has empty props.
std::string node_batch() {
  std::string b;
  put_u32(b, 2);
  for (const auto& [key, props] : {std::pair<std::string, std::string>{"alpha", R"({"n": 1})"}, {"βeta", ""}}) {
    put_u32(b, 4);
    put_f32(b, 0.5f);
    // The length counts bytes, not characters. "βeta" gives 5, because β takes two bytes in UTF-8.
    put_u16(b, static_cast<uint16_t>(key.size()));
    b += key;
    put_u32(b, static_cast<uint32_t>(props.size()));
    b += props;
  }
  return b;
}

// The layout is a u32 count, then for each edge two u64, a u32, an f32, two i64 and u32-length
// JSON props. The edge with empty props has 0 in both i64 fields.
std::string edge_batch() {
  std::string b;
  put_u32(b, 2);
  for (const std::string& props : {std::string(R"({"w": [1.5, "x"]})"), std::string()}) {
    put_u64(b, 1);
    put_u64(b, 2);
    put_u32(b, 7);
    put_f32(b, 1.0f);
    put_i64(b, props.empty() ? 0 : 100);
    put_i64(b, props.empty() ? 0 : 200);
    put_u32(b, static_cast<uint32_t>(props.size()));
    b += props;
  }
  return b;
}

// One rich state with two segments, set id counters and three prune policies, one of them with a
// non-ASCII name and one with an infinite float field. The second seed is the fresh state.
std::vector<std::string> manifest_seeds() {
  ManifestState state = ManifestState::fresh();
  state.segments = {{1, 10, 20}, {4, 0, 3}};
  state.next_node_id = 11;
  state.next_edge_id = 24;
  state.prune_policies["old"] = PrunePolicy{int64_t{86400000}, 0.25f, uint32_t{3}};
  state.prune_policies["light ✓"] = PrunePolicy{std::nullopt, 0.1f, std::nullopt};
  state.prune_policies["inf"] = PrunePolicy{std::nullopt, INFINITY, std::nullopt};
  Result<std::string> rich = render_manifest(state);
  Result<std::string> fresh = render_manifest(ManifestState::fresh());
  fuzz::require(rich.has_value() && fresh.has_value(), "render manifest");
  return {*rich, *fresh};
}

// Writes one segment per memtable into a scratch directory under out and packs it. The directory
// is rebuilt before each write, so no file from one seed survives into the next.
std::vector<std::string> segment_seeds(const std::string& out) {
  const std::string dir = join_path(out, "segment-scratch");
  std::vector<std::string> seeds;
  Memtable golden_table;
  testing::FixtureOps fixture = testing::golden_fixture_ops();
  testing::apply_all(golden_table, fixture.free_order);
  testing::apply_all(golden_table, fixture.fixed_tail);
  // The golden table is built by applying free_order first and fixed_tail second.
  const Memtable& golden = golden_table;
  const Memtable seeded = fuzz::seed_memtable();
  // Larger than the queried ids span, so that batch lookups search instead of
  // walking the whole table.
  const Memtable larger = testing::random_memtable(2, 32, 48);
  const Memtable empty;
  // seeded comes first, so seed-0 is the segment that the reader target's queries are built from.
  for (const Memtable* memtable : {&seeded, &golden, &larger, &empty}) {
    fuzz::require(remove_tree(dir).has_value() && create_dir_all(dir).has_value(), "segment scratch directory");
    fuzz::require(write_segment(dir, *memtable).has_value(), "write segment");
    seeds.push_back(fuzz::pack_segment(dir));
  }
  // Removes the scratch directory so it is not left in the output tree.
  fuzz::require(remove_tree(dir).has_value(), "remove segment scratch directory");
  return seeds;
}

}  // namespace

// Returns 2 on wrong usage. Every failure while building or writing seeds aborts through require.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds OUT_DIR\n");
    return 2;
  }
  const std::string out = argv[1];
  write_corpus(out, "wal_replay_fuzz", wal_seeds());
  write_corpus(out, "props_decode_fuzz", props_seeds());
  write_corpus(out, "json_props_fuzz", json_seeds());
  // Mode 0 precedes the node batch and mode 1 the edge batch.
  write_corpus(out, "binary_batch_fuzz", {with_mode(0, node_batch()), with_mode(1, edge_batch())});
  write_corpus(out, "manifest_fuzz", manifest_seeds());
  write_corpus(out, "segment_reader_fuzz", segment_seeds(out));
  return 0;
}
