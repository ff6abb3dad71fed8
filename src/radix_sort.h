// radix_sort: a stable least-significant-digit sort of plain values by an
// unsigned integer key, eight bits per pass. One counting walk finds every
// digit's histogram; a pass whose digit is the same for every item (the high
// bytes of small ids, a single type id) is skipped. Being stable, a sort by
// several fields is one call per field, the least significant first.
//
// Used where the segment writers sort many compact rows: a comparison sort's
// unpredictable branches cost far more there than a few linear passes.
//
// Thread-safety: touches only its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmere {

// Sorts `items` by key_of(item) ascending (unsigned comparison), keeping the
// order of equal keys. `scratch` is working space; its contents are
// unspecified afterwards.
template <class T, class Alloc, class KeyOf>
void radix_sort(std::vector<T, Alloc>& items, KeyOf key_of, std::vector<T, Alloc>& scratch) {
  using Key = std::make_unsigned_t<decltype(key_of(items.front()))>;
  static_assert(std::is_trivially_copyable_v<T>, "radix_sort moves items as plain bytes");
  constexpr size_t kDigits = sizeof(Key);
  if (items.size() < 2) return;
  std::array<std::array<size_t, 256>, kDigits> counts{};
  for (const T& item : items) {
    const Key key = static_cast<Key>(key_of(item));
    for (size_t d = 0; d < kDigits; ++d) ++counts[d][(key >> (8 * d)) & 0xff];
  }
  scratch.resize(items.size());
  for (size_t d = 0; d < kDigits; ++d) {
    std::array<size_t, 256>& count = counts[d];
    const Key first = static_cast<Key>(key_of(items.front()));
    if (count[(first >> (8 * d)) & 0xff] == items.size()) continue;
    size_t offset = 0;
    for (size_t& c : count) offset += std::exchange(c, offset);
    for (const T& item : items) scratch[count[(static_cast<Key>(key_of(item)) >> (8 * d)) & 0xff]++] = item;
    items.swap(scratch);
  }
}

template <class T, class Alloc, class KeyOf>
void radix_sort(std::vector<T, Alloc>& items, KeyOf key_of) {
  std::vector<T, Alloc> scratch;
  radix_sort(items, key_of, scratch);
}

}  // namespace quillmere
