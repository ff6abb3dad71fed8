// UTF-8 validation, shared by every layer that accepts or stores text (keys,
// property strings, JSON text, the manifest's policy names).
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// Strict UTF-8 check: no overlong forms, surrogates or code points above
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Where and how a text first fails the strict UTF-8 check: the bytes before
// `valid_up_to` are valid; `error_len` is the length (1 to 3) of the invalid
// sequence that starts there, the longest prefix of a valid sequence that it
// holds being counted, or 0 when the text ends inside a sequence.
struct Utf8Error {
  size_t valid_up_to = 0;
  uint8_t error_len = 0;

  // "invalid utf-8 sequence of {error_len} bytes from index {valid_up_to}", or
  // "incomplete utf-8 byte sequence from index {valid_up_to}".
  std::string message() const;
};
// The first error of `bytes`, or nullopt when the text is valid UTF-8.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

}  // namespace quillmere
