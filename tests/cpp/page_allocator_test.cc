// Large writer scratch leaves the process when freed, whichever thread frees
// it, and holds its contents meanwhile.
#include <gtest/gtest.h>

#include <thread>

#include "page_allocator.h"
#include "support/resident.h"

namespace quillmere {
namespace {

using quillmere::testing::resident_bytes;

TEST(PageAllocatorTest, LargeBlocksLeaveTheProcessWhenFreed) {
  constexpr size_t kBytes = size_t{64} << 20;
  uint64_t with_block = 0;
  // Freed on another thread, as a writer task's scratch is: the pages must
  // not stay with that thread's heap.
  std::thread([&] {
    PageVector<char> block(kBytes, 'x');
    with_block = resident_bytes();
    EXPECT_EQ(block[kBytes - 1], 'x');
  }).join();
  const uint64_t after = resident_bytes();
  ASSERT_GT(with_block, kBytes);
  EXPECT_LT(after + kBytes / 2, with_block) << "resident before free " << with_block << ", after " << after;
}

TEST(PageAllocatorTest, SmallAndLargeBlocksHoldTheirContents) {
  PageVector<uint64_t> values;
  for (uint64_t i = 0; i < 100'000; ++i) values.push_back(i * 3);  // grows through both kinds
  for (uint64_t i = 0; i < 100'000; ++i) ASSERT_EQ(values[i], i * 3);
  PageString text;
  for (int i = 0; i < 20'000; ++i) text.append("abcdefgh");
  EXPECT_EQ(text.size(), 160'000u);
  EXPECT_EQ(text.substr(159'992), "abcdefgh");
}

}  // namespace
}  // namespace quillmere
