/*
 * Implements DenseIdSet: in bitmap form an id lives at bit id % 64 of word (id - base_) / 64, and
 * once hashed_ exists every call goes to it instead. Insert lets cover widen the bitmap up or down
 * while dense_enough allows. Otherwise it moves every id into the hash set and retries there. The
 * iterator walks set bits word by word.
 */
#include "dense_id_set.h"

#include <algorithm>

namespace quillmere {

namespace {

constexpr uint64_t kWordBits = 64;

// For example, id 130 maps to bit 2, since 130 % 64 = 2.
uint64_t bit_of(uint64_t id) { return uint64_t{1} << (id % kWordBits); }

}  // namespace

// ---- const_iterator ----

DenseIdSet::const_iterator::const_iterator(const DenseIdSet* set, size_t word) : set_(set), word_(word) {
  const std::vector<uint64_t>& words = set->words_;
  while (word_ < words.size() && words[word_] == 0) ++word_;
  // Empty words are skipped; past the last one, word_ equals words.size() and bits_ is 0, which
  // compares equal to end().
  bits_ = word_ < words.size() ? words[word_] : 0;
}

DenseIdSet::const_iterator& DenseIdSet::const_iterator::operator++() {
  if (set_ == nullptr) {
    ++it_;
    return *this;
  }
  // Clears the lowest set bit, so ctz in operator* finds the next id (0b1100 becomes 0b1000).
  bits_ &= bits_ - 1;
  if (bits_ == 0) *this = const_iterator(set_, word_ + 1);
  return *this;
}

// ---- DenseIdSet ----

bool DenseIdSet::insert(uint64_t id) {
  if (hashed_) {
    const bool added = hashed_->insert(id).second;
    size_ += added;
    return added;
  }
  // If cover refuses, the set converts, and the recursive call then takes the hashed branch.
  if (!in_range(id) && !cover(id)) {
    convert_to_hashed();
    return insert(id);
  }
  uint64_t& word = words_[(id - base_) / kWordBits];
  if ((word & bit_of(id)) != 0) return false;
  word |= bit_of(id);
  ++size_;
  return true;
}

bool DenseIdSet::erase(uint64_t id) {
  if (hashed_) {
    const bool removed = hashed_->erase(id) != 0;
    size_ -= removed;
    return removed;
  }
  if (!in_range(id)) return false;
  uint64_t& word = words_[(id - base_) / kWordBits];
  if ((word & bit_of(id)) == 0) return false;
  word &= ~bit_of(id);
  --size_;
  // An emptied set starts afresh wherever its next id falls.
  if (size_ == 0) words_.clear();
  return true;
}

bool DenseIdSet::contains(uint64_t id) const {
  if (hashed_) return hashed_->contains(id);
  return in_range(id) && (words_[(id - base_) / kWordBits] & bit_of(id)) != 0;
}

void DenseIdSet::prefetch(uint64_t id) const {
  if (hashed_) {
    hashed_->prefetch(id);
  } else if (in_range(id)) {
    __builtin_prefetch(&words_[(id - base_) / kWordBits], 1);
  }
}

bool DenseIdSet::cover(uint64_t id) {
  const uint64_t id_base = id - id % kWordBits;
  if (words_.empty()) {
    base_ = id_base;
    words_.assign(1, 0);
    return true;
  }
  if (id >= base_) {
    const uint64_t needed = (id - base_) / kWordBits + 1;
    // For example, with base 0, one id, and id 4480 (word 70), needed is 71 > 2 + 64, so the set
    // converts.
    if (!dense_enough(needed, size_ + 1)) return false;
    words_.resize(needed, 0);
    return true;
  }
  // A lower id prepends empty words and moves base_ down.
  const uint64_t extra = (base_ - id_base) / kWordBits;
  if (!dense_enough(words_.size() + extra, size_ + 1)) return false;
  words_.insert(words_.begin(), extra, 0);
  base_ = id_base;
  return true;
}

void DenseIdSet::convert_to_hashed() {
  auto hashed = std::make_unique<Hashed>();
  // The extra slot is for the id insert retries with.
  hashed->reserve(size_ + 1);
  for (const_iterator it = begin(); it != end(); ++it) hashed->insert(*it);
  hashed_ = std::move(hashed);
  // Swapping with an empty vector frees the capacity, which clear() would keep.
  std::vector<uint64_t>().swap(words_);
}

DenseIdSet::const_iterator DenseIdSet::begin() const {
  return hashed_ ? const_iterator(hashed_->cbegin()) : const_iterator(this, 0);
}

DenseIdSet::const_iterator DenseIdSet::end() const {
  return hashed_ ? const_iterator(hashed_->cend()) : const_iterator(this, words_.size());
}

}  // namespace quillmere
