#include "memory_release.h"

#include <system_error>

#include "page_allocator.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace quillmere {

void release_free_memory() {
  release_cached_pages();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

DeferredMemoryRelease::~DeferredMemoryRelease() {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    pending = due_.has_value();
    due_.reset();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (pending) release_free_memory();
}

void DeferredMemoryRelease::request() {
  {
    std::lock_guard lock(mu_);
    const bool idle = !due_.has_value();
    due_ = std::chrono::steady_clock::now() + quiet_period_;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        due_.reset();
      }
    }
    if (due_) {
      // A thread waiting for a deadline wakes at the old one and waits on;
      // only an idle thread needs waking.
      if (idle) cv_.notify_all();
      return;
    }
  }
  release_free_memory();
}

void DeferredMemoryRelease::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!due_) {
      cv_.wait(lock, [&] { return stopping_ || due_.has_value(); });
      continue;
    }
    const auto due = *due_;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due, [&] { return stopping_; });
      continue;  // a later request may have moved the deadline
    }
    due_.reset();
    lock.unlock();
    release_free_memory();
    lock.lock();
  }
}

}  // namespace quillmere
