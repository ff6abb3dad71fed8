// Damaged segments: every file of a written segment truncated at many lengths,
// and seeded random byte changes, then opened and read through every lookup.
// Each read must answer (possibly wrongly) or fail with CorruptRecord; none
// may read outside a mapping (the sanitizer build checks that).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "file_util.h"
#include "segment_reader.h"
#include "segment_test_util.h"
#include "segment_writer.h"

namespace quillmere {
namespace {

using testing::kSegmentFiles;
using testing::TempDir;

constexpr uint64_t kNodes = 24;
constexpr uint64_t kEdges = 40;

// Counts outcomes; any error must be CorruptRecord.
struct Outcomes {
  uint64_t ok = 0;
  uint64_t corrupt = 0;

  template <class R>
  void operator()(const R& result, const char* what) {
    if (result.has_value()) {
      ++ok;
      return;
    }
    ++corrupt;
    EXPECT_EQ(result.error().kind(), ErrorKind::CorruptRecord) << what << ": " << result.error().fmt();
  }
};

void exercise(const SegmentReader& reader, const testing::SegmentQueries& q, Outcomes& out) {
  testing::exercise_segment(reader, q, out);
}

class SegmentDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Memtable memtable = testing::random_memtable(42, kNodes, kEdges);
    queries_ = testing::segment_queries(memtable);
    dir_ = tmp_.file("seg");
    ASSERT_TRUE(create_dir_all(dir_).has_value());
    ASSERT_TRUE(write_segment(dir_, memtable).has_value());
    for (const char* name : kSegmentFiles) originals_[name] = testing::read_file(dir_ + "/" + name);
  }

  // Replaces one file, opens the segment and runs every lookup; restores it.
  void try_damaged(const std::string& name, const std::string& bytes) {
    testing::write_file(dir_ + "/" + name, bytes);
    {
      auto reader = SegmentReader::open(dir_, 1);
      if (reader) {
        exercise(*reader, queries_, outcomes_);
      } else {
        EXPECT_EQ(reader.error().kind(), ErrorKind::CorruptRecord) << name << ": " << reader.error().fmt();
        ++open_failures_;
      }
    }  // unmapped before the file changes again
    testing::write_file(dir_ + "/" + name, originals_[name]);
  }

  TempDir tmp_;
  std::string dir_;
  testing::SegmentQueries queries_;
  std::map<std::string, std::string> originals_;
  Outcomes outcomes_;
  uint64_t open_failures_ = 0;
};

TEST_F(SegmentDamageTest, IntactSegmentAnswersEverything) {
  SegmentReader reader = *SegmentReader::open(dir_, 1);
  exercise(reader, queries_, outcomes_);
  EXPECT_EQ(outcomes_.corrupt, 0u);
}

TEST_F(SegmentDamageTest, EveryFileTruncated) {
  for (const char* name : kSegmentFiles) {
    const std::string& original = originals_[name];
    std::vector<size_t> lengths;
    // Every length of a small file; otherwise both ends densely and a stride between.
    const size_t stride = original.size() <= 96 ? 1 : original.size() / 24;
    for (size_t length = 0; length < original.size(); ++length) {
      if (length < 24 || original.size() - length <= 24 || length % stride == 0) lengths.push_back(length);
    }
    for (size_t length : lengths) try_damaged(name, original.substr(0, length));
  }
  EXPECT_GT(outcomes_.corrupt, 0u);
  EXPECT_GT(open_failures_, 0u);  // format.ver and tombstones.dat
}

TEST_F(SegmentDamageTest, SeededRandomByteChanges) {
  std::mt19937_64 rng(20240611);
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = kSegmentFiles[1 + rng() % (std::size(kSegmentFiles) - 1)];  // format.ver has its own tests
    std::string bytes = originals_[name];
    if (bytes.empty()) continue;
    const int changes = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < changes; ++c) {
      const size_t at = rng() % bytes.size();
      if (rng() % 4 == 0 && at + 8 <= bytes.size()) {
        // A large or all-ones word: counts and offsets far beyond the file.
        const uint64_t word = rng() % 2 ? UINT64_MAX - rng() % 64 : uint64_t{1} << (rng() % 64);
        std::memcpy(bytes.data() + at, &word, 8);
      } else {
        bytes[at] = static_cast<char>(bytes[at] ^ static_cast<char>(1 + rng() % 255));
      }
    }
    try_damaged(name, bytes);
  }
  EXPECT_GT(outcomes_.corrupt, 0u);
}

}  // namespace
}  // namespace quillmere
