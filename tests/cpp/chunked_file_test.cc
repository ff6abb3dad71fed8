// The segment writers' output file keeps every byte in order, whatever the
// mix of small appends and spans longer than a chunk, and across the points
// where it hands written bytes to the kernel's writeback.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "chunked_file.h"
#include "support/temp_dir.h"

namespace quillmere {
namespace {

using quillmere::testing::read_file;
using quillmere::testing::TempDir;

TEST(ChunkedFileTest, ManyMegabytesOfMixedAppendsReadBackInOrder) {
  TempDir dir;
  const std::string path = dir.file("out.dat");
  std::mt19937_64 rng(7);
  std::string expected;
  auto file = ChunkedFile::create(path);
  ASSERT_TRUE(file);
  while (expected.size() < (size_t{20} << 20)) {
    // Mostly small pieces, now and then one longer than a chunk.
    const size_t size = rng() % 16 == 0 ? (size_t{1} << 20) + rng() % 300'000 : rng() % 5'000;
    std::string piece(size, '\0');
    for (char& c : piece) c = static_cast<char>(rng());
    ASSERT_TRUE(file->append(piece));
    expected += piece;
    if (rng() % 7 == 0) {
      ASSERT_TRUE(file->append_u64(expected.size()));
      std::string word(8, '\0');
      encode_fixed64(word.data(), expected.size());
      expected += word;
    }
  }
  ASSERT_TRUE(file->finish());
  EXPECT_TRUE(read_file(path) == expected);
}

}  // namespace
}  // namespace quillmere
