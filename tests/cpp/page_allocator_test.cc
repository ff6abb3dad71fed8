// Large writer scratch leaves the process when freed, whichever thread frees
// it, and holds its contents meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "page_allocator.h"

namespace quillmere {
namespace {

uint64_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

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
