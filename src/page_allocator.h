// PageAllocator: a standard allocator for the large scratch containers of the
// segment writers. A block of at least DIRECT_PAGES_BYTES is mapped straight
// from the system and unmapped when freed; smaller ones come from operator
// new.
//
// Why: the writers build their files on worker threads, and the C allocator
// gives every such thread a heap arena of its own. Large blocks freed into a
// thread's arena stay resident after the flush (trimming returns the main
// heap's top, not those arenas'), so a process that flushed once kept a
// couple of hundred MB it no longer used. Pages mapped here are gone from the
// process the moment their container lets go of them, whichever thread that
// is.
//
// Thread-safety: stateless; any thread may allocate and any thread may free.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quillmere {

inline constexpr size_t DIRECT_PAGES_BYTES = size_t{64} << 10;

// `bytes` of zeroed, page-aligned memory mapped for this block alone (operator
// new below DIRECT_PAGES_BYTES); std::bad_alloc when the system refuses.
void* allocate_pages(size_t bytes);
// Gives back a block of allocate_pages with the same `bytes`.
void free_pages(void* block, size_t bytes) noexcept;

template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_pages(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { free_pages(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;
using PageString = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

}  // namespace quillmere
