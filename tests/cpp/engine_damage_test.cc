// Damage that open must not pass over in silence: a segment's record file
// cut or at odds with its meta file fails the open with CorruptRecord; a
// segment directory the manifest lists but the disk lacks, and a log whose
// replay stops before its end, open with one "warning: " line on stderr. A
// healthy store, whatever it went through, opens without a word.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "coding.h"
#include "engine/engine.h"
#include "engine_test_util.h"
#include "support/temp_dir.h"
#include "wal_test_util.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::make_edge;
using testing::make_node;
using testing::must;
using testing::put;
using testing::quiet_options;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Opened = Result<std::unique_ptr<Engine>>;

// Opens with stderr captured; `err` receives what the open wrote there.
Opened open_capturing(const std::string& path, const DbOptions& options, std::string& err) {
  ::testing::internal::CaptureStderr();
  Opened opened = Engine::open(path, options);
  err = ::testing::internal::GetCapturedStderr();
  return opened;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class EngineDamage : public ::testing::Test {
 protected:
  void TearDown() override { engine_.reset(); }

  void open() { engine_ = must(Engine::open(path_, quiet_options())); }
  void close() { must(Engine::close(engine_, false)); }
  void apply(WalOp op) { must(engine_->append_and_apply(std::move(op))); }
  void flush() { ASSERT_TRUE(must(engine_->flush()).has_value()); }
  // Opens the store, which must open and write exactly one "warning: " line
  // to stderr; returns that line, or "" with the failure recorded.
  std::string open_with_one_warning() {
    std::string err;
    Opened opened = open_capturing(path_, quiet_options(), err);
    if (!opened) {
      ADD_FAILURE() << opened.error().fmt();
      return "";
    }
    engine_ = std::move(*opened);
    const std::vector<std::string> lines = lines_of(err);
    if (lines.size() != 1 || !lines[0].starts_with("warning: ")) {
      ADD_FAILURE() << "expected one warning line, got: " << err;
      return "";
    }
    return lines[0];
  }
  std::string segment_file(const char* segment, const char* name) const {
    return path_ + "/segments/" + segment + "/" + name;
  }

  // seg_0001: nodes 1 and 2 and the edge 1 -> 2; seg_0002: node 3.
  void write_two_segments() {
    open();
    apply(put(make_node(1, 1, "a")));
    apply(put(make_node(2, 1, "b")));
    apply(put(make_edge(1, 1, 2)));
    flush();
    apply(put(make_node(3, 1, "c")));
    flush();
    close();
  }

  TempDir tmp_;
  const std::string path_ = tmp_.file("db");
  std::unique_ptr<Engine> engine_;
};

// Every writer puts the 8-byte count at the head of nodes.dat, edges.dat and
// their meta files, the same count in both, so a file without it or a count
// the other file does not share is damage.
TEST_F(EngineDamage, RecordFileCutOrAtOddsWithItsMetaFailsTheOpen) {
  struct Case {
    const char* name;
    const char* file;
    std::string (*damage)(std::string);
    const char* message;  // after "corrupt record: ", {seg} standing for the segment's directory
  } cases[] = {
      {"nodes.dat emptied", "nodes.dat", [](std::string) { return std::string(); },
       "segment file {seg}/nodes.dat holds 0 bytes, too few for its 8-byte record count"},
      {"nodes.dat cut to 5 bytes", "nodes.dat", [](std::string b) { return b.substr(0, 5); },
       "segment file {seg}/nodes.dat holds 5 bytes, too few for its 8-byte record count"},
      {"edges.dat emptied", "edges.dat", [](std::string) { return std::string(); },
       "segment file {seg}/edges.dat holds 0 bytes, too few for its 8-byte record count"},
      {"edge_meta.dat cut to 7 bytes", "edge_meta.dat", [](std::string b) { return b.substr(0, 7); },
       "segment file {seg}/edge_meta.dat holds 7 bytes, too few for its 8-byte record count"},
      {"nodes.dat counts one record less", "nodes.dat",
       [](std::string b) {
         encode_fixed64(b.data(), decode_fixed64(b.data()) - 1);
         return b;
       },
       "segment {seg}: nodes.dat has a record count of 1 but node_meta.dat has 2"},
      {"edge_meta.dat counts one record more", "edge_meta.dat",
       [](std::string b) {
         encode_fixed64(b.data(), decode_fixed64(b.data()) + 1);
         return b;
       },
       "segment {seg}: edges.dat has a record count of 1 but edge_meta.dat has 2"},
  };
  write_two_segments();
  const std::string seg = path_ + "/segments/seg_0001";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = segment_file("seg_0001", c.file);
    const std::string original = read_file(file);
    write_file(file, c.damage(original));
    std::string err;
    Opened opened = open_capturing(path_, quiet_options(), err);
    ASSERT_FALSE(opened.has_value());
    std::string message = c.message;
    message.replace(message.find("{seg}"), 5, seg);
    EXPECT_EQ(opened.error().kind(), ErrorKind::CorruptRecord);
    EXPECT_EQ(opened.error().fmt(), "corrupt record: " + message);
    EXPECT_EQ(err, "");
    write_file(file, original);
  }
  // Mended, the store opens and reads as written.
  open();
  EXPECT_TRUE(must(engine_->get_node(1)).has_value());
  EXPECT_TRUE(must(engine_->get_edge(1)).has_value());
}

TEST_F(EngineDamage, MissingListedSegmentOpensWithOneWarning) {
  write_two_segments();
  fs::remove_all(path_ + "/segments/seg_0001");
  const std::string line = open_with_one_warning();
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("seg_0001"), std::string::npos) << line;
  EXPECT_EQ(line.find("seg_0002"), std::string::npos) << line;
  EXPECT_FALSE(must(engine_->get_node(1)).has_value());
  EXPECT_TRUE(must(engine_->get_node(3)).has_value());
}

// Three logged nodes; the replay stops at the second record (a flipped byte
// in its payload) or after it (a partial third record).
TEST_F(EngineDamage, ReplayStoppingBeforeTheLogsEndWarnsWithOffsetAndBytesLeft) {
  struct Case {
    const char* name;
    bool flip_second;   // else the third record is cut in half
    uint64_t replayed;  // nodes 1..replayed read back
  } cases[] = {{"flipped byte in the middle", true, 1}, {"partial last record", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    open();
    const std::string wal = path_ + "/data.wal";
    std::vector<uint64_t> ends;
    for (uint64_t id = 1; id <= 3; ++id) {
      apply(put(make_node(id, 1, "key" + std::to_string(id))));
      ends.push_back(fs::file_size(wal));
    }
    close();
    std::string bytes = read_file(wal);
    uint64_t stop = 0;
    if (c.flip_second) {
      stop = ends[0];
      bytes[stop + WAL_RECORD_HEADER_LEN + 3] ^= 0x40;
    } else {
      stop = ends[1];
      bytes.resize(stop + (ends[2] - stop) / 2);
    }
    write_file(wal, bytes);
    const uint64_t left = bytes.size() - stop;

    const std::string line = open_with_one_warning();
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find(wal), std::string::npos) << line;
    EXPECT_NE(line.find("offset " + std::to_string(stop)), std::string::npos) << line;
    EXPECT_NE(line.find(std::to_string(left) + " bytes"), std::string::npos) << line;
    for (uint64_t id = 1; id <= 3; ++id) {
      EXPECT_EQ(must(engine_->get_node(id)).has_value(), id <= c.replayed) << "node " << id;
    }
    engine_.reset();
  }
}

DbOptions group_commit_options() {
  DbOptions options = quiet_options();
  options.wal_sync_mode = WalSyncMode::group(GroupCommitOptions{});
  return options;
}

DbOptions automatic_options(WalSyncMode mode) {
  DbOptions options;
  options.wal_sync_mode = mode;
  options.memtable_flush_threshold = 4 << 10;
  options.compact_after_n_flushes = 2;
  return options;
}

// Writes, flushes and compactions (foreground, and background under small
// thresholds), then a close or a teardown without close, in each durability
// mode: nothing on stderr from the first open to the reopen, and the data is
// all there.
TEST_F(EngineDamage, HealthyStoreOpensWithoutAWord) {
  struct Case {
    const char* name;
    DbOptions options;
    bool close;
  } cases[] = {
      {"immediate, close", quiet_options(), true},
      {"immediate, teardown", quiet_options(), false},
      {"group commit, close", group_commit_options(), true},
      {"group commit, teardown", group_commit_options(), false},
      {"immediate, automatic flushes", automatic_options(WalSyncMode::immediate()), true},
      {"group commit, automatic flushes", automatic_options(WalSyncMode::group(GroupCommitOptions{})), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    ::testing::internal::CaptureStderr();
    engine_ = must(Engine::open(path_, c.options));
    uint64_t id = 1;
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 30; ++i, ++id) {
        apply(put(make_node(id, 1, "k" + std::to_string(id), 1.0f, 100, testing::props1("v", int64_t(id)))));
        if (id > 1) apply(put(make_edge(id, id - 1, id)));
      }
      // Round 3's writes stay in the log.
      if (round == 1 || round == 2) must(engine_->flush());
      if (round == 2) must(engine_->compact());
    }
    must(engine_->sync());
    if (c.close) {
      close();
    } else {
      engine_.reset();
    }
    engine_ = must(Engine::open(path_, c.options));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    for (uint64_t n = 1; n < id; n += 7) EXPECT_TRUE(must(engine_->get_node(n)).has_value()) << n;
    EXPECT_TRUE(must(engine_->get_edge(id - 1)).has_value());
    close();
  }
}

}  // namespace
}  // namespace quillmere
