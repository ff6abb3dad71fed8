// KeyFilter: an in-memory filter over the (type id, key) pairs of one
// segment's key_index.dat, so that a lookup by key (a read, or the identity
// check of a node write) skips the segments that cannot hold the key instead
// of searching each one. "No" is certain; "maybe" is wrong for about one key
// in a hundred. It is built when a segment is opened and never stored, so the
// segment format is unchanged and segments written before it exist read the
// same.
//
// Layout: a split-block filter. Each key picks one 32-byte block and sets one
// bit in each of its eight 32-bit words, so a probe touches one cache line.
// About 12 bits per key: a segment of 100,000 keys costs 150 KB.
//
// Thread-safety: immutable after construction; const methods may run
// concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillmere {

class KeyFilter {
 public:
  // The hash the filter is built and probed with. Stable within a process
  // only: the filter is never written to disk.
  static uint64_t hash(uint32_t type_id, std::string_view key);

  // An empty filter for about `expected_keys` keys.
  explicit KeyFilter(uint64_t expected_keys);

  void add(uint64_t hash);
  // False only if no key with this hash was added.
  bool may_contain(uint64_t hash) const;
  bool may_contain(uint32_t type_id, std::string_view key) const { return may_contain(hash(type_id, key)); }

  // Bytes held.
  uint64_t memory_bytes() const { return blocks_.size() * sizeof(Block); }

  // The filter over every key listed by the key_index.dat image `file`, or
  // none when some entry cannot be read whole or its key is not valid UTF-8:
  // lookups in such a segment must search, so that they report the damage as
  // before.
  static std::optional<KeyFilter> build_from_key_index(std::string_view file);

 private:
  struct Block {
    uint32_t words[8];
  };
  size_t block_index(uint64_t hash) const;
  static uint32_t bit_of(uint64_t hash, int word);

  std::vector<Block> blocks_;
};

}  // namespace quillmere
