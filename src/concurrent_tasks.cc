#include "concurrent_tasks.h"

#include <future>
#include <utility>

namespace quillmere {

Status run_concurrently(const std::vector<std::function<Status()>>& tasks) {
  if (tasks.empty()) return {};
  std::vector<std::future<Status>> running;
  running.reserve(tasks.size() - 1);
  for (size_t i = 1; i < tasks.size(); ++i) {
    running.push_back(std::async(std::launch::async | std::launch::deferred, tasks[i]));
  }
  // The futures' destructors wait for tasks still running, should this
  // thread's task or a get() throw.
  Status first = tasks[0]();
  for (std::future<Status>& task : running) {
    Status status = task.get();
    if (first && !status) first = std::move(status);
  }
  return first;
}

}  // namespace quillmere
