// KeyFilter: an in-memory filter over the (type id, key) pairs of one
// segment's key_index.dat, so that a lookup by key (a read, or the identity
// check of a node write) skips the segments that cannot hold the key instead
// of searching each one; and likewise over the node ids of its adjacency
// indexes, for neighbour reads. "No" is certain; "maybe" is wrong for about one key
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
  // The same for a filter over node ids.
  static uint64_t hash_id(uint64_t node_id);

  // An empty filter for about `expected_keys` keys.
  explicit KeyFilter(uint64_t expected_keys);

  void add(uint64_t hash);
  // False only if no key with this hash was added. Inline: a neighbour read
  // probes one filter per segment.
  bool may_contain(uint64_t hash) const {
    const Block& block = blocks_[block_index(hash)];
    uint32_t missing = 0;
    for (int w = 0; w < 8; ++w) missing |= bit_of(hash, w) & ~block.words[w];
    return missing == 0;
  }
  bool may_contain(uint32_t type_id, std::string_view key) const { return may_contain(hash(type_id, key)); }

  // Bytes held.
  uint64_t memory_bytes() const { return blocks_.size() * sizeof(Block); }

  // The filter over every key listed by the key_index.dat image `file`, or
  // none when some entry cannot be read whole or its key is not valid UTF-8:
  // lookups in such a segment must search, so that they report the damage as
  // before.
  static std::optional<KeyFilter> build_from_key_index(std::string_view file);
  // The filter over the node ids of both adjacency index images (adj_out.idx,
  // adj_in.idx), probed with hash_id: "no" means the segment lists no
  // neighbour of the node in either direction. None when an index's count
  // does not fit its file, so that lookups search and report the damage.
  static std::optional<KeyFilter> build_from_adjacency(std::string_view out_index, std::string_view in_index);

 private:
  struct Block {
    uint32_t words[8];
  };
  // Odd constants that spread one hash over the eight words' bit positions.
  static constexpr uint32_t kSalt[8] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                                        0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};

  // The high half of the hash picks the block (a multiply instead of a
  // modulo), the low half the bits.
  size_t block_index(uint64_t hash) const { return static_cast<size_t>(((hash >> 32) * blocks_.size()) >> 32); }
  static uint32_t bit_of(uint64_t hash, int word) {
    return uint32_t{1} << ((static_cast<uint32_t>(hash) * kSalt[word]) >> 27);
  }

  std::vector<Block> blocks_;
};

}  // namespace quillmere
