// The stored form of a Bytes property value, written out from its definition
// rather than by the encoder under test: an array header in its shortest
// form (fixarray, array16, array32), then each byte as a positive fixint
// below 0x80 and as cc and the byte from 0x80. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "props.h"

namespace quillmere::testing {

// The array alone, as it follows the variant name.
inline std::string reference_bytes_payload(const Bytes& bytes) {
  std::string out;
  const size_t n = bytes.size();
  if (n < 16) {
    out += static_cast<char>(0x90 | n);
  } else if (n < 65536) {
    out += '\xdc';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += '\xdd';
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  for (uint8_t b : bytes) {
    if (b >= 0x80) out += '\xcc';
    out += static_cast<char>(b);
  }
  return out;
}

// The whole tagged value: 81 a5 "Bytes" and the array.
inline std::string reference_bytes_value(const Bytes& bytes) {
  return "\x81\xa5" "Bytes" + reference_bytes_payload(bytes);
}

}  // namespace quillmere::testing
