/*
 * Builds a filter of 256-bit blocks from a segment's index files. hash turns a type id and key
 * pair into 64 bits, hash_id does the same for a node id, and add sets bits of such a value in one
 * block. Each builder sizes the filter from the entry count, then adds every entry's hash. A
 * count, offset or key that does not fit the file makes it return nullopt.
 */
#include "key_filter.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <algorithm>

#include "coding.h"
#include "segment_format.h"
#include "utf8.h"

namespace quillmere {

namespace {

constexpr uint64_t kBitsPerKey = 12;
constexpr uint64_t kBitsPerBlock = 256;

}  // namespace

uint64_t KeyFilter::hash(uint32_t type_id, std::string_view key) {
  return absl::HashOf(type_id, absl::string_view(key.data(), key.size()));
}

uint64_t KeyFilter::hash_id(uint64_t node_id) { return absl::HashOf(node_id); }

KeyFilter::KeyFilter(uint64_t expected_keys)
    : blocks_(std::max<uint64_t>(1, (expected_keys * kBitsPerKey + kBitsPerBlock - 1) / kBitsPerBlock)) {}

void KeyFilter::add(uint64_t hash) {
  Block& block = blocks_[block_index(hash)];
  // Only bits are set, so adding the same hash twice changes nothing.
  for (int w = 0; w < 8; ++w) block.words[w] |= bit_of(hash, w);
}

std::optional<KeyFilter> KeyFilter::build_from_key_index(std::string_view file) {
  // A file too short for the count header gives an empty one-block filter, not a failure.
  if (file.size() < COUNT_HEADER_SIZE) return KeyFilter(0);
  const uint64_t n = decode_fixed64(file.data());
  // The count must fit the offset table in the file's remaining bytes.
  if (n > (file.size() - COUNT_HEADER_SIZE) / KEY_INDEX_OFFSET_SIZE) return std::nullopt;
  KeyFilter filter(n);
  // Entries through their slots, as a search reaches them (the writer lays
  // them out in slot order, so this walks the file front to back).
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = decode_fixed64(file.data() + COUNT_HEADER_SIZE + KEY_INDEX_OFFSET_SIZE * i);
    // Checked this way round so that at + fixed size cannot overflow.
    if (at > file.size() || file.size() - at < KEY_INDEX_ENTRY_FIXED_SIZE) return std::nullopt;
    const char* entry = file.data() + at;
    const uint16_t key_len = decode_fixed16(entry + 12);
    if (file.size() - at - KEY_INDEX_ENTRY_FIXED_SIZE < key_len) return std::nullopt;
    const std::string_view key(entry + KEY_INDEX_ENTRY_FIXED_SIZE, key_len);
    // A key that is not valid UTF-8 rejects the whole file.
    if (!is_valid_utf8(key)) return std::nullopt;
    filter.add(hash(decode_fixed32(entry), key));
  }
  return filter;
}

std::optional<KeyFilter> KeyFilter::build_from_adjacency(std::string_view out_index, std::string_view in_index) {
  uint64_t total = 0;
  for (std::string_view index : {out_index, in_index}) {
    // An index shorter than its header counts as empty.
    if (index.size() < COUNT_HEADER_SIZE) continue;
    const uint64_t n = decode_fixed64(index.data());
    if (n > (index.size() - COUNT_HEADER_SIZE) / ADJACENCY_INDEX_ENTRY_SIZE) return std::nullopt;
    total += n;
  }
  // Sized by entries, not distinct nodes, so it may be larger than needed.
  KeyFilter filter(total);
  for (std::string_view index : {out_index, in_index}) {
    if (index.size() < COUNT_HEADER_SIZE) continue;
    const uint64_t n = decode_fixed64(index.data());
    // Entries hold their node id first; a node's groups are adjacent.
    uint64_t previous = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t node_id = decode_fixed64(index.data() + COUNT_HEADER_SIZE + ADJACENCY_INDEX_ENTRY_SIZE * i);
      // Only a change of node id adds a hash. A node present in both indexes is added twice, which
      // is harmless.
      if (i == 0 || node_id != previous) filter.add(hash_id(node_id));
      previous = node_id;
    }
  }
  return filter;
}

}  // namespace quillmere
