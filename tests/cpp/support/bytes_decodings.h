// Runs a check under each way of decoding Bytes elements that this processor
// has (byte compress, bit extract, portable), so that every path is tested on
// the machine at hand. Not thread-safe: it switches the process-wide choice.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "byte_array_coding.h"

namespace quillmere::testing {

// Calls `check` with the name of each way in turn, then restores the default.
inline void for_each_bytes_decoding(const std::function<void(const std::string& way)>& check) {
  struct Restore {
    ~Restore() { use_bytes_decoding(BytesDecoding::Fastest); }
  } restore;
  const std::pair<BytesDecoding, const char*> ways[] = {
      {BytesDecoding::Compress, "compress"}, {BytesDecoding::BitExtract, "bit extract"},
      {BytesDecoding::Portable, "portable"}};
  for (const auto& [way, name] : ways) {
    if (use_bytes_decoding(way)) check(name);
  }
}

}  // namespace quillmere::testing
