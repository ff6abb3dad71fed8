// Returning freed heap memory to the system. The allocators keep the pages of
// freed blocks for reuse; after a flush releases a whole memtable, or a
// compaction its merge tables, that is tens of MB the process would keep
// resident for nothing.
//
// Thread-safety: any thread may call release_free_memory(); a
// DeferredMemoryRelease may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace quillmere {

// Gives the free pages of every heap arena back to the system (where the
// allocator has such a call), and unmaps the blocks PageAllocator keeps.
void release_free_memory();

// release_free_memory() once no request has come for a quiet period. During
// a burst of flushes the next memtable reuses the pages the last one freed,
// rather than faulting fresh ones in after every release; once writes pause,
// the memory goes back all the same. The thread starts at the first request;
// when it cannot be started, requests release at once.
class DeferredMemoryRelease {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_QUIET_PERIOD{1000};

  explicit DeferredMemoryRelease(std::chrono::milliseconds quiet_period = DEFAULT_QUIET_PERIOD)
      : quiet_period_(quiet_period) {}
  DeferredMemoryRelease(const DeferredMemoryRelease&) = delete;
  DeferredMemoryRelease& operator=(const DeferredMemoryRelease&) = delete;
  // Stops the thread; a pending release is made at once.
  ~DeferredMemoryRelease();

  // Schedules a release for a quiet period from now, replacing one already
  // scheduled.
  void request();

 private:
  void run();

  const std::chrono::milliseconds quiet_period_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // guarded by mu_
  bool stopping_ = false;                                     // guarded by mu_
  std::thread thread_;                                        // started under mu_
};

}  // namespace quillmere
