// Memory the engine lets go of leaves the process: large writer scratch is
// unmapped when freed, and a flushed memtable is destroyed off the caller's
// thread, one at a time, before the reclaimer (and so the engine) goes away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "memory_release.h"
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

// Notes the thread that destroyed it and how many were alive then.
struct Tracked {
  std::atomic<int>* alive;
  std::thread::id* destroyed_on;
  explicit Tracked(std::atomic<int>* a, std::thread::id* d) : alive(a), destroyed_on(d) { ++*alive; }
  Tracked(Tracked&& other) noexcept : alive(other.alive), destroyed_on(other.destroyed_on) { other.alive = nullptr; }
  ~Tracked() {
    if (alive == nullptr) return;
    *destroyed_on = std::this_thread::get_id();
    --*alive;
  }
};

TEST(MemoryReclaimerTest, DestroysOffTheCallersThreadOneAtATime) {
  std::atomic<int> alive{0};
  std::thread::id first;
  std::thread::id second;
  {
    MemoryReclaimer reclaimer;
    reclaimer.reclaim(Tracked(&alive, &first));
    reclaimer.reclaim(Tracked(&alive, &second));
    // The first was waited for before the second was handed over.
    EXPECT_NE(first, std::thread::id());
    EXPECT_NE(first, std::this_thread::get_id());
    EXPECT_LE(alive.load(), 1);
  }  // the destructor waits for the second
  EXPECT_EQ(alive.load(), 0);
  EXPECT_NE(second, std::thread::id());
  EXPECT_NE(second, std::this_thread::get_id());
}

TEST(MemoryReclaimerTest, WaitReturnsWithNothingPending) {
  MemoryReclaimer reclaimer;
  reclaimer.wait();
  std::atomic<int> alive{0};
  std::thread::id on;
  reclaimer.reclaim(Tracked(&alive, &on));
  reclaimer.wait();
  EXPECT_EQ(alive.load(), 0);
  reclaimer.wait();
}

}  // namespace
}  // namespace quillmere
