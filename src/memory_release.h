// Returning freed heap memory to the system. The allocator keeps the pages of
// freed blocks for reuse; after a flush releases a whole memtable, or a
// compaction its merge tables, that is tens of MB the process would keep
// resident for nothing.
//
// MemoryReclaimer moves that work off the caller's path: destroying a large
// structure of many small blocks (a frozen memtable) and trimming the heap
// take milliseconds that a write which triggered a flush need not wait for.
//
// Thread-safety: release_free_memory may be called from any thread. A
// MemoryReclaimer is used by one thread at a time (the engine's, under its
// mutex); what it is handed must share nothing with the caller.
#pragma once

#include <memory>
#include <thread>
#include <utility>

namespace quillmere {

// Gives the free pages of every heap arena back to the system (a no-op where
// the allocator has no such call).
void release_free_memory();

class MemoryReclaimer {
 public:
  MemoryReclaimer() = default;
  MemoryReclaimer(const MemoryReclaimer&) = delete;
  MemoryReclaimer& operator=(const MemoryReclaimer&) = delete;
  // Waits for the reclaim in progress.
  ~MemoryReclaimer() { wait(); }

  // Destroys `garbage` on a thread of its own and then returns the free
  // memory to the system, after waiting for the previous reclaim (so at most
  // one is ever pending). Inline when no thread can be started.
  template <class T>
  void reclaim(T&& garbage) {
    auto held = std::make_unique<std::decay_t<T>>(std::forward<T>(garbage));
    start([held = std::move(held)]() mutable { held.reset(); });
  }

  // Returns once the pending reclaim, if any, has finished.
  void wait();

 private:
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class Fn>
  class FnJob final : public Job {
   public:
    explicit FnJob(Fn fn) : fn_(std::move(fn)) {}
    void run() override { fn_(); }

   private:
    Fn fn_;
  };
  template <class Fn>
  void start(Fn fn) {
    start_job(std::make_unique<FnJob<Fn>>(std::move(fn)));
  }
  void start_job(std::unique_ptr<Job> job);

  std::thread thread_;
};

}  // namespace quillmere
