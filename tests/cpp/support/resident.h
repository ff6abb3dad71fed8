// The process's resident memory, for tests that check memory goes back to the
// system. Any thread.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace quillmere::testing {

// Resident bytes of this process now; 0 when /proc cannot be read.
inline uint64_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace quillmere::testing
