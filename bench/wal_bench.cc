// WAL append throughput on this disk, each mode against a baseline measured
// in the same run:
//   immediate mode (WalWriter::append_durable)  vs  write(2) + fdatasync(2) per record
//   group commit   (GroupCommitState::append)   vs  pre-framed records through a BufferedWriter
// Group commit is also shown against encode + frame + BufferedWriter, which
// separates the codec's cost from the group-commit machinery's.
//
// Usage: wal_bench [directory]   (default: a fresh directory under the current one)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_util.h"
#include "wal_codec.h"
#include "wal_sync.h"
#include "wal_writer.h"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

// Each reported figure is the median of kRounds rounds; immediate mode uses only the first
// kImmediateRecords of the kGroupRecords records, since every one of its records waits on a sync.
constexpr int kRounds = 5;
constexpr size_t kImmediateRecords = 500;
constexpr size_t kGroupRecords = 1'000'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "wal_bench: %s\n", what.c_str());
  std::exit(1);
}

// Returns the value moved out of the Result, or prints the error and exits with status 1.
template <class T>
T check(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().fmt());
  return std::move(*r);
}
void check(Status s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().fmt());
}

// Each record is a node with id i + 1, a key "user:i" and one string property. Sizes grow slightly
// with the number of digits in i, which is why the header reports the first record's size as an
// approximation.
std::vector<WalOp> make_ops(size_t n) {
  std::vector<WalOp> ops;
  ops.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    NodeRecord node;
    node.id = i + 1;
    node.type_id = 1;
    node.key = std::string("user:").append(std::to_string(i));
    node.props = {PropEntry{"name", PropValue::make_string(std::string("n").append(std::to_string(i)))}};
    node.created_at = node.updated_at = 1700000000000 + static_cast<int64_t>(i);
    ops.push_back(UpsertNodeOp{std::move(node)});
  }
  return ops;
}

// Frames every op ahead of time so the raw baselines write exactly the bytes the WAL paths would,
// with no encoding inside their timers.
std::vector<std::string> frame_all(const std::vector<WalOp>& ops) {
  std::vector<std::string> records;
  records.reserve(ops.size());
  for (const WalOp& op : ops) {
    std::string out;
    check(append_wal_record(op, out), "frame");
    records.push_back(std::move(out));
  }
  return records;
}

// A fresh database directory per measurement.
class Scratch {
 public:
  explicit Scratch(std::string root) : root_(std::move(root)) {}
  // Each call returns run0, run1, … under the root, first removing anything left there, so no
  // measurement sees a WAL from an earlier one.
  std::string fresh() {
    std::string dir = join_path(root_, "run" + std::to_string(next_++));
    check(remove_tree(dir), "remove");
    check(create_dir_all(dir), "mkdir");
    return dir;
  }

 private:
  std::string root_;
  int next_ = 0;
};

// Unlike the CPU-time clocks of the other benchmarks, Clock here is steady_clock wall time, so
// time spent blocked in fdatasync counts.
double seconds_of(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its vector by value and sorts the copy; with 5 rounds it returns the third smallest time.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- immediate mode ------------------------------------------------------

double raw_write_fdatasync(Scratch& scratch, const std::vector<std::string>& records) {
  const std::string dir = scratch.fresh();
  UniqueFd fd = check(open_file(join_path(dir, WAL_FILE_NAME), O_RDWR | O_APPEND | O_CREAT), "open");
  // The header is written and synced before the timer, so only the per-record write and sync pairs
  // are measured.
  check(write_all(fd.get(), wal_header_bytes()), "header");
  ::fdatasync(fd.get());
  return seconds_of([&] {
    for (const std::string& record : records) {
      check(write_all(fd.get(), record), "write");
      if (::fdatasync(fd.get()) != 0) die("fdatasync failed");
    }
  });
}

double immediate_appends(Scratch& scratch, const std::vector<WalOp>& ops) {
  const std::string dir = scratch.fresh();
  // The writer is opened before the timer, so only `append_durable` calls are measured.
  WalWriter wal = check(WalWriter::open(dir, 0), "open");
  return seconds_of([&] {
    for (const WalOp& op : ops) check(wal.append_durable(op), "append_durable");
  });
}

// ---- group commit --------------------------------------------------------

double raw_buffered_write(Scratch& scratch, const std::vector<std::string>& records) {
  const std::string dir = scratch.fresh();
  UniqueFd fd = check(open_file(join_path(dir, WAL_FILE_NAME), O_RDWR | O_APPEND | O_CREAT), "open");
  // The header goes in before the timer. The timed part ends with `flush`, so every buffered byte
  // has reached the file, with no fsync, when the timer stops.
  BufferedWriter writer(fd.get(), 0);
  check(writer.append(wal_header_bytes()), "header");
  return seconds_of([&] {
    for (const std::string& record : records) check(writer.append(record), "append");
    check(writer.flush(), "flush");
  });
}

double encode_and_buffered_write(Scratch& scratch, const std::vector<WalOp>& ops) {
  const std::string dir = scratch.fresh();
  UniqueFd fd = check(open_file(join_path(dir, WAL_FILE_NAME), O_RDWR | O_APPEND | O_CREAT), "open");
  BufferedWriter writer(fd.get(), 0);
  check(writer.append(wal_header_bytes()), "header");
  // The record string is cleared and reused across iterations, keeping its capacity. Compared with
  // the raw baseline, the only added cost inside the timer is encoding and framing.
  std::string record;
  return seconds_of([&] {
    for (const WalOp& op : ops) {
      record.clear();
      check(append_wal_record(op, record), "frame");
      check(writer.append(record), "append");
    }
    check(writer.flush(), "flush");
  });
}

// Appends can return before their data is synced, so the final sync during shutdown is timed apart
// from the appends.
struct GroupRun {
  double append_seconds;
  double shutdown_seconds;
};

GroupRun group_commit_appends(Scratch& scratch, const std::vector<WalOp>& ops) {
  const std::string dir = scratch.fresh();
  // 4 MiB and 16 MiB, printed by `run` as the soft and hard limits; the sync thread's 10 is
  // printed as a 10 ms interval.
  auto state = std::make_shared<GroupCommitState>(check(WalWriter::open(dir, 0), "open"),
                                                  4ull << 20, 16ull << 20);
  std::thread thread = start_wal_sync_thread(state, 10);
  GroupRun run;
  run.append_seconds = seconds_of([&] {
    for (const WalOp& op : ops) check(state->append(op), "append");
  });
  // `shutdown` is given the sync thread and completes the last sync; its time is reported
  // separately.
  run.shutdown_seconds = seconds_of([&] { check(state->shutdown(thread), "shutdown"); });
  return run;
}

// The rate is n / seconds; the ratio divides by the baseline time, so a baseline row passed
// against itself prints 1.000.
void report(const char* name, size_t n, double seconds, double baseline_seconds) {
  std::printf("  %-44s %12.0f appends/s   %6.3f x baseline time\n", name, n / seconds,
              seconds / baseline_seconds);
}

int run(std::string root) {
  Scratch scratch(root);
  const std::vector<WalOp> group_ops = make_ops(kGroupRecords);
  const std::vector<std::string> group_records = frame_all(group_ops);
  // The immediate sets are the first 500 ops and framed records of the group sets, so both
  // baselines write identical records.
  const std::vector<WalOp> immediate_ops(group_ops.begin(), group_ops.begin() + kImmediateRecords);
  const std::vector<std::string> immediate_records(group_records.begin(),
                                                   group_records.begin() + kImmediateRecords);
  std::printf("WAL bench in %s: UpsertNode records of about %zu bytes, median of %d rounds\n",
              root.c_str(), group_records[0].size(), kRounds);

  std::vector<double> raw_sync, immediate;
  // The baseline and the writer alternate within every round, so changes in disk behaviour over
  // the run affect both.
  for (int round = 0; round < kRounds; ++round) {
    raw_sync.push_back(raw_write_fdatasync(scratch, immediate_records));
    immediate.push_back(immediate_appends(scratch, immediate_ops));
  }
  std::printf("immediate mode (%zu records per round):\n", kImmediateRecords);
  report("baseline: write + fdatasync per record", kImmediateRecords, median(raw_sync), median(raw_sync));
  report("WalWriter::append_durable", kImmediateRecords, median(immediate), median(raw_sync));

  std::vector<double> raw_buffered, encode_buffered, group, group_shutdown;
  for (int round = 0; round < kRounds; ++round) {
    raw_buffered.push_back(raw_buffered_write(scratch, group_records));
    encode_buffered.push_back(encode_and_buffered_write(scratch, group_ops));
    GroupRun run = group_commit_appends(scratch, group_ops);
    group.push_back(run.append_seconds);
    group_shutdown.push_back(run.shutdown_seconds);
  }
  std::printf("group commit (%zu records per round; 10 ms interval, 4 MiB soft, 16 MiB hard):\n",
              kGroupRecords);
  report("baseline: framed records, BufferedWriter", kGroupRecords, median(raw_buffered), median(raw_buffered));
  report("encode + frame + BufferedWriter", kGroupRecords, median(encode_buffered), median(raw_buffered));
  report("GroupCommitState::append", kGroupRecords, median(group), median(raw_buffered));
  // Dividing by the encode + frame time leaves the cost of the group-commit machinery alone.
  std::printf("  %-44s %6.3f x encode + frame + BufferedWriter\n", "GroupCommitState::append",
              median(group) / median(encode_buffered));
  std::printf("  shutdown (last sync): %.1f ms\n", median(group_shutdown) * 1e3);

  check(remove_tree(root), "cleanup");
  return 0;
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  std::string root;
  if (argc > 1) {
    // With an argument, data goes into a wal_bench_data subdirectory of it, and that subdirectory
    // is removed at the end.
    root = quillmere::join_path(argv[1], "wal_bench_data");
  } else {
    // mkdtemp rewrites the XXXXXX suffix in place and creates the directory, so the template must
    // be a writable array.
    char templ[] = "./wal_bench_XXXXXX";
    if (::mkdtemp(templ) == nullptr) quillmere::die("mkdtemp failed");
    root = templ;
  }
  return quillmere::run(root);
}
