#include "utf8.h"

#include <cstring>

namespace quillmere {

// One pass over the text. A lead byte fixes the sequence length and the range
// of its second byte (which excludes overlong forms, surrogates and code
// points above U+10FFFF); every later byte must be a continuation byte. The
// text ending inside a sequence is told apart from a bad byte, and a bad byte
// ends the invalid sequence before it.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {  // ASCII runs eight bytes at a time
      uint64_t chunk;
      std::memcpy(&chunk, p + i, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80;
    uint8_t hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;  // no overlong forms
      if (b == 0xed) hi = 0x9f;  // no surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;  // no overlong forms
      if (b == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return Utf8Error{i, 1};
    }
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= n) return Utf8Error{i, 0};
      const uint8_t c = p[i + k];
      const bool fits = k == 1 ? (c >= lo && c <= hi) : (c & 0xc0) == 0x80;
      if (!fits) return Utf8Error{i, static_cast<uint8_t>(k)};
    }
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !find_utf8_error(bytes).has_value(); }

std::string Utf8Error::message() const {
  if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

}  // namespace quillmere
