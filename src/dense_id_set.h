// DenseIdSet: a set of record ids built for how a memtable fills its type and
// property sets. Ids are handed out in ascending order, so the ids a set
// receives mostly lie close together and arrive in order. While they are
// dense enough the set is a bitmap over their range: an insert sets one bit
// near the previous one (no hashing, no probing, no rehash), iteration is
// ascending, and memory is at most about one word per id. A set whose ids
// spread too thin for that becomes a hash set for good.
//
// Thread-safety: not synchronised; const methods may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace quillmere {

// The member types and postfix increment of a forward iterator that yields
// ids by value; `Derived` supplies operator*, prefix ++ and ==.
template <class Derived>
struct IdIteratorBase {
  using value_type = uint64_t;
  using difference_type = std::ptrdiff_t;
  using reference = uint64_t;
  using pointer = void;
  using iterator_category = std::forward_iterator_tag;

  Derived operator++(int) {
    Derived& self = static_cast<Derived&>(*this);
    Derived old = self;
    ++self;
    return old;
  }
};

class DenseIdSet {
 public:
  using Hashed = absl::flat_hash_set<uint64_t>;

  // Yields ids by value: ascending in the bitmap form, in arbitrary order
  // once hashed.
  class const_iterator : public IdIteratorBase<const_iterator> {
   public:
    using IdIteratorBase::operator++;

    const_iterator() = default;
    uint64_t operator*() const { return set_ == nullptr ? *it_ : set_->base_ + 64 * word_ + __builtin_ctzll(bits_); }
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const {
      return set_ == nullptr ? it_ == other.it_ : word_ == other.word_ && bits_ == other.bits_;
    }

   private:
    friend class DenseIdSet;
    // Bitmap form: at the first set bit at or after word `word`.
    const_iterator(const DenseIdSet* set, size_t word);
    explicit const_iterator(Hashed::const_iterator it) : it_(it) {}

    const DenseIdSet* set_ = nullptr;  // null once hashed
    size_t word_ = 0;                  // bitmap: current word; words_.size() at the end
    uint64_t bits_ = 0;                // bitmap: the current word's bits not yet visited
    Hashed::const_iterator it_{};
  };
  using iterator = const_iterator;
  using value_type = uint64_t;

  // A bitmap may span at most this many words beyond one per id (a few
  // spread-out ids stay a bitmap).
  static constexpr size_t SLACK_WORDS = 64;

  DenseIdSet() = default;
  // A moved-from set is empty and usable.
  DenseIdSet(DenseIdSet&& other) noexcept
      : base_(other.base_),
        words_(std::move(other.words_)),
        size_(std::exchange(other.size_, 0)),
        hashed_(std::move(other.hashed_)) {
    other.words_.clear();
  }
  DenseIdSet& operator=(DenseIdSet&& other) noexcept {
    base_ = other.base_;
    words_ = std::move(other.words_);
    other.words_.clear();
    size_ = std::exchange(other.size_, 0);
    hashed_ = std::move(other.hashed_);
    return *this;
  }
  DenseIdSet(const DenseIdSet&) = delete;
  DenseIdSet& operator=(const DenseIdSet&) = delete;

  // True when `id` was not in the set.
  bool insert(uint64_t id);
  // True when `id` was in the set.
  bool erase(uint64_t id);
  bool contains(uint64_t id) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // True while iteration is ascending.
  bool is_bitmap() const { return hashed_ == nullptr; }
  // A hint only: starts fetching the memory that `id` takes.
  void prefetch(uint64_t id) const;

  const_iterator begin() const;
  const_iterator end() const;

 private:
  bool in_range(uint64_t id) const { return !words_.empty() && id >= base_ && (id - base_) / 64 < words_.size(); }
  // Whether a bitmap of `words` words may hold `ids` ids.
  static bool dense_enough(size_t words, size_t ids) { return words <= ids + SLACK_WORDS; }
  // Grows the bitmap to cover `id`; false when it would be too sparse.
  bool cover(uint64_t id);
  void convert_to_hashed();

  uint64_t base_ = 0;            // a multiple of 64: the id of bit 0 of words_[0]
  std::vector<uint64_t> words_;  // the bitmap form; empty once hashed
  size_t size_ = 0;
  std::unique_ptr<Hashed> hashed_;  // once made, holds every id
};

}  // namespace quillmere
