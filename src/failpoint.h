// Named failpoints for crash tests. In builds with QM_FAILPOINTS the engine
// calls the installed hook at each named point (a test's child process uses it
// to _exit there); elsewhere QM_FAILPOINT compiles to nothing.
//
// Thread-safety: set the hook before any engine thread starts.
#pragma once

namespace quillmere {

using FailpointHook = void (*)(const char* name);
void set_failpoint_hook(FailpointHook hook);
void hit_failpoint(const char* name);

}  // namespace quillmere

#ifdef QM_FAILPOINTS
#define QM_FAILPOINT(name) ::quillmere::hit_failpoint(name)
#else
#define QM_FAILPOINT(name) \
  do {                     \
  } while (0)
#endif
