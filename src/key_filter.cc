#include "key_filter.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <algorithm>

#include "coding.h"
#include "props.h"
#include "segment_format.h"

namespace quillmere {

namespace {

constexpr uint64_t kBitsPerKey = 12;
constexpr uint64_t kBitsPerBlock = 256;

// Odd constants that spread one hash over the eight words' bit positions.
constexpr uint32_t kSalt[8] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                               0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};

}  // namespace

uint64_t KeyFilter::hash(uint32_t type_id, std::string_view key) {
  return absl::HashOf(type_id, absl::string_view(key.data(), key.size()));
}

KeyFilter::KeyFilter(uint64_t expected_keys)
    : blocks_(std::max<uint64_t>(1, (expected_keys * kBitsPerKey + kBitsPerBlock - 1) / kBitsPerBlock)) {}

size_t KeyFilter::block_index(uint64_t hash) const {
  // The high half picks the block (a multiply instead of a modulo), the low
  // half the bits.
  return static_cast<size_t>(((hash >> 32) * blocks_.size()) >> 32);
}

uint32_t KeyFilter::bit_of(uint64_t hash, int word) {
  return uint32_t{1} << ((static_cast<uint32_t>(hash) * kSalt[word]) >> 27);
}

void KeyFilter::add(uint64_t hash) {
  Block& block = blocks_[block_index(hash)];
  for (int w = 0; w < 8; ++w) block.words[w] |= bit_of(hash, w);
}

bool KeyFilter::may_contain(uint64_t hash) const {
  const Block& block = blocks_[block_index(hash)];
  uint32_t missing = 0;
  for (int w = 0; w < 8; ++w) missing |= bit_of(hash, w) & ~block.words[w];
  return missing == 0;
}

std::optional<KeyFilter> KeyFilter::build_from_key_index(std::string_view file) {
  if (file.size() < COUNT_HEADER_SIZE) return KeyFilter(0);
  const uint64_t n = decode_fixed64(file.data());
  if (n > (file.size() - COUNT_HEADER_SIZE) / KEY_INDEX_OFFSET_SIZE) return std::nullopt;
  KeyFilter filter(n);
  // Entries through their slots, as a search reaches them (the writer lays
  // them out in slot order, so this walks the file front to back).
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = decode_fixed64(file.data() + COUNT_HEADER_SIZE + KEY_INDEX_OFFSET_SIZE * i);
    if (at > file.size() || file.size() - at < KEY_INDEX_ENTRY_FIXED_SIZE) return std::nullopt;
    const char* entry = file.data() + at;
    const uint16_t key_len = decode_fixed16(entry + 12);
    if (file.size() - at - KEY_INDEX_ENTRY_FIXED_SIZE < key_len) return std::nullopt;
    const std::string_view key(entry + KEY_INDEX_ENTRY_FIXED_SIZE, key_len);
    if (!is_valid_utf8(key)) return std::nullopt;
    filter.add(hash(decode_fixed32(entry), key));
  }
  return filter;
}

}  // namespace quillmere
