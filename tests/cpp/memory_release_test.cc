// Freed heap pages and kept scratch blocks go back to the system once
// requests stop for the quiet period, not at each request; teardown never
// waits for the period.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "memory_release.h"
#include "page_allocator.h"
#include "support/resident.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using quillmere::testing::resident_bytes;

#if defined(__SANITIZE_ADDRESS__) || defined(__GLIBC__) == 0
constexpr bool kHeapIsGlibc = false;
#else
constexpr bool kHeapIsGlibc = true;
#endif

// Frees `bytes` of small heap blocks (below the allocator's own mapping
// threshold) but the last, so that the free pages sit in
// the middle of the heap where only a release returns them.
std::unique_ptr<char[]> free_heap_pages(size_t bytes) {
  std::vector<std::unique_ptr<char[]>> blocks;
  constexpr size_t kBlock = 4096;
  for (size_t i = 0; i < bytes / kBlock; ++i) {
    blocks.emplace_back(new char[kBlock]);
    blocks.back()[0] = 1;
    blocks.back()[kBlock - 1] = 1;
  }
  // The last block is the highest: kept, it stops the heap's top from
  // shrinking by itself.
  std::unique_ptr<char[]> pin = std::move(blocks.back());
  blocks.clear();
  return pin;
}

TEST(DeferredMemoryReleaseTest, ReleasesOnceRequestsStopForTheQuietPeriod) {
  if (!kHeapIsGlibc) GTEST_SKIP() << "needs glibc's heap";
  constexpr size_t kBytes = size_t{64} << 20;
  DeferredMemoryRelease release(500ms);
  auto pin = free_heap_pages(kBytes);
  const uint64_t freed = resident_bytes();
  release.request();
  std::this_thread::sleep_for(200ms);
  release.request();  // moves the deadline on
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(resident_bytes() + kBytes / 2, freed) << "released before the quiet period ended";
  std::this_thread::sleep_for(1000ms);
  EXPECT_LT(resident_bytes() + kBytes / 2, freed) << "not released after the quiet period";
}

TEST(DeferredMemoryReleaseTest, TeardownReleasesAtOnceAndDoesNotWait) {
  if (!kHeapIsGlibc) GTEST_SKIP() << "needs glibc's heap";
  constexpr size_t kBytes = size_t{64} << 20;
  auto pin = free_heap_pages(kBytes);
  const uint64_t freed = resident_bytes();
  const auto start = std::chrono::steady_clock::now();
  {
    DeferredMemoryRelease release(1h);
    release.request();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_LT(resident_bytes() + kBytes / 2, freed);
}

TEST(DeferredMemoryReleaseTest, RequestsFromManyThreadsAndIdleTeardown) {
  { DeferredMemoryRelease never_asked; }
  DeferredMemoryRelease release(1ms);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) release.request();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The writers' freed scratch blocks are kept for the next flush; the release
// after writes pause unmaps them with the heap's free pages.
TEST(DeferredMemoryReleaseTest, TheReleaseAlsoUnmapsKeptScratchBlocks) {
  release_cached_pages();
  { PageVector<char> scratch(size_t{8} << 20, 'x'); }
  ASSERT_EQ(cached_page_bytes(), size_t{8} << 20);
  DeferredMemoryRelease release(500ms);
  release.request();
  EXPECT_EQ(cached_page_bytes(), size_t{8} << 20) << "released before the quiet period ended";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cached_page_bytes() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cached_page_bytes(), 0u);
}

}  // namespace
}  // namespace quillmere
