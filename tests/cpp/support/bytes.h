// Hex renderings of byte strings, so that byte-exact expectations read as
// text and mismatches print legibly. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::testing {

// Two lowercase hex digits per byte, no separators: "81a16e".
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Sixteen bytes a line, bytes separated by spaces: "81 a1 6e\n...".
inline std::string hex_dump(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (i) out.push_back(i % 16 ? ' ' : '\n');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The bytes written as hex pairs in `text`, spaces ignored: "81 a1 6e" and
// "81a16e" give the same three bytes. A trailing odd digit is dropped.
inline std::string unhex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace quillmere::testing
