// Helpers shared by the segment reader's binary searches over index tables:
// a u64 entry count followed by fixed-size entries.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "coding.h"
#include "segment_format.h"

namespace quillmere {

// The u64 count at the head of an index file, 0 for a file shorter than 8 bytes.
inline uint64_t table_count(std::string_view file) {
  return file.size() >= COUNT_HEADER_SIZE ? decode_fixed64(file.data()) : 0;
}

// Whether `n` entries of `entry_size` bytes after the count lie inside `file`.
// When they do, no probe of a search can fail, and the entries may be loaded
// raw after this one check.
inline bool table_fits(std::string_view file, uint64_t n, uint64_t entry_size) {
  const Result<uint64_t> end = checked_offset(COUNT_HEADER_SIZE, entry_size, n, "u64");
  return end.has_value() && *end <= file.size();
}

// The probe of the range [lo, hi) in a binary search.
inline uint64_t probe_of(uint64_t lo, uint64_t hi) { return lo + (hi - lo) / 2; }

}  // namespace quillmere
