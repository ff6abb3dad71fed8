// Running a handful of independent tasks at once: the segment writers build
// and fsync their files this way.
//
// Thread-safety: the tasks must share nothing they change.
#pragma once

#include <functional>
#include <vector>

#include "error.h"

namespace quillmere {

// Runs every task at once, each on a thread of its own (inline when no thread
// can be started), waits for all of them, and returns the first failure in
// task order. Besides spreading the work over cores, this overlaps the
// tasks' fsyncs, which would otherwise wait for the device one after
// another. An exception in a task propagates once the others are done.
Status run_concurrently(const std::vector<std::function<Status()>>& tasks);

}  // namespace quillmere
