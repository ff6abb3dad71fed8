#include "memory_release.h"

#include <system_error>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace quillmere {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void MemoryReclaimer::wait() {
  if (thread_.joinable()) thread_.join();
}

void MemoryReclaimer::start_job(std::unique_ptr<Job> job) {
  wait();
  const auto run = [](std::unique_ptr<Job> owned) {
    owned->run();
    owned.reset();
    release_free_memory();
  };
  try {
    thread_ = std::thread(run, std::move(job));
  } catch (const std::system_error&) {
    // No thread: the job, moved into the thread's state, has been destroyed
    // with it already; what is left is the trim.
    if (job) job->run();
    release_free_memory();
  }
}

}  // namespace quillmere
