// Large writer scratch is kept for reuse once freed, whichever thread frees
// it, leaves the process on release, and holds its contents meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "page_allocator.h"
#include "support/resident.h"

namespace quillmere {
namespace {

using quillmere::testing::resident_bytes;

TEST(PageAllocatorTest, FreedLargeBlocksAreKeptUntilReleased) {
  constexpr size_t kBytes = size_t{64} << 20;
  release_cached_pages();
  uint64_t with_block = 0;
  // Freed on another thread, as a writer task's scratch is: the pages must
  // not stay with that thread's heap.
  std::thread([&] {
    PageVector<char> block(kBytes, 'x');
    with_block = resident_bytes();
    EXPECT_EQ(block[kBytes - 1], 'x');
  }).join();
  EXPECT_EQ(cached_page_bytes(), kBytes);
  release_cached_pages();
  const uint64_t after = resident_bytes();
  EXPECT_EQ(cached_page_bytes(), 0u);
  ASSERT_GT(with_block, kBytes);
  EXPECT_LT(after + kBytes / 2, with_block) << "resident before release " << with_block << ", after " << after;
}

TEST(PageAllocatorTest, AFreedBlockServesTheNextOfItsSizeClass) {
  release_cached_pages();
  void* first = allocate_pages(size_t{3} << 20);
  std::thread([&] { free_pages(first, size_t{3} << 20); }).join();
  EXPECT_EQ(cached_page_bytes(), size_t{4} << 20);  // lengths round up to a power of two
  void* other_class = allocate_pages(size_t{5} << 20);
  EXPECT_NE(other_class, first);
  void* same_class = allocate_pages((size_t{3} << 20) + 12345);
  EXPECT_EQ(same_class, first);
  EXPECT_EQ(cached_page_bytes(), 0u);
  free_pages(same_class, (size_t{3} << 20) + 12345);
  free_pages(other_class, size_t{5} << 20);
  EXPECT_EQ(cached_page_bytes(), size_t{12} << 20);
  release_cached_pages();
}

TEST(PageAllocatorTest, AnImpossibleSizeIsBadAlloc) {
  EXPECT_THROW(allocate_pages(SIZE_MAX - 4095), std::bad_alloc);
  PageVector<uint64_t> values;
  EXPECT_THROW(values.reserve(values.max_size()), std::bad_alloc);
}

TEST(PageAllocatorTest, BlocksBeyondTheCacheLimitsAreUnmapped) {
  release_cached_pages();
  // Never touched: only address space.
  void* huge = allocate_pages(MAX_CACHED_BLOCK_BYTES + 1);
  free_pages(huge, MAX_CACHED_BLOCK_BYTES + 1);
  EXPECT_EQ(cached_page_bytes(), 0u);
  std::vector<void*> blocks;
  for (size_t total = 0; total <= MAX_CACHED_PAGE_BYTES; total += MAX_CACHED_BLOCK_BYTES) {
    blocks.push_back(allocate_pages(MAX_CACHED_BLOCK_BYTES));
  }
  for (void* block : blocks) free_pages(block, MAX_CACHED_BLOCK_BYTES);
  EXPECT_EQ(cached_page_bytes(), MAX_CACHED_PAGE_BYTES);
  release_cached_pages();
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

// A fork while another thread holds the block cache must not leave the child
// a cache it can never lock: the child takes and frees a cached block.
TEST(PageAllocatorTest, AForkedChildCanAllocateWhileAnotherThreadWasAllocating) {
  constexpr size_t kBytes = size_t{1} << 20;
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    while (!stop.load(std::memory_order_relaxed)) free_pages(allocate_pages(kBytes), kBytes);
  });
  for (int fork_number = 0; fork_number < 100; ++fork_number) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);  // a deadlocked child dies of SIGALRM
      free_pages(allocate_pages(kBytes), kBytes);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << fork_number << " status " << status;
  }
  stop = true;
  churn.join();
  release_cached_pages();
}

}  // namespace
}  // namespace quillmere
