/*
 * Holds one process-wide hook in an atomic pointer; hit_failpoint calls it with the point's name
 * when one is set.
 */
#include "failpoint.h"

#include <atomic>

namespace quillmere {
namespace {
std::atomic<FailpointHook> g_hook{nullptr};
}  // namespace

void set_failpoint_hook(FailpointHook hook) { g_hook.store(hook); }

void hit_failpoint(const char* name) {
  if (FailpointHook hook = g_hook.load()) hook(name);
}

}  // namespace quillmere
