// PageAllocator: a standard allocator for the large scratch containers of the
// segment writers. A block of at least DIRECT_PAGES_BYTES is mapped straight
// from the system, its length rounded up to a power of two; smaller ones come
// from operator new.
//
// Why: the writers build their files on worker threads, and the C allocator
// gives every such thread a heap arena of its own. Large blocks freed into a
// thread's arena stay resident after the flush (trimming returns the main
// heap's top, not those arenas'), so a process that flushed once kept a
// couple of hundred MB it no longer used. Pages mapped here are gone from the
// process the moment their container lets go of them, whichever thread that
// is.
//
// A freed mapped block of at most MAX_CACHED_BLOCK_BYTES is kept for the next
// block of its size class, up to MAX_CACHED_PAGE_BYTES in all, until
// release_cached_pages(). Each flush builds containers of much the same sizes
// as the last one, and a page that is already mapped costs nothing, while
// faulting in a fresh one (zeroing it, charging it to the process) costs
// about as much as writing it several times over. release_free_memory() gives
// the kept blocks back. The bounds keep what a process that writes without
// pause holds on to small: a compaction's largest blocks are not kept.
//
// Thread-safety: any thread may allocate and any thread may free; the cache
// is guarded by a mutex of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quillmere {

inline constexpr size_t DIRECT_PAGES_BYTES = size_t{64} << 10;
inline constexpr size_t MAX_CACHED_BLOCK_BYTES = size_t{64} << 20;
inline constexpr size_t MAX_CACHED_PAGE_BYTES = size_t{256} << 20;

// `bytes` of page-aligned memory, mapped for this block alone or kept from a
// freed block of the same size class (operator new below DIRECT_PAGES_BYTES);
// its contents are unspecified. std::bad_alloc when the system refuses.
void* allocate_pages(size_t bytes);
// Gives back a block of allocate_pages with the same `bytes`: kept for reuse
// while the cache has room, unmapped otherwise.
void free_pages(void* block, size_t bytes) noexcept;
// Unmaps every kept block.
void release_cached_pages() noexcept;
// The bytes of the blocks kept now (their mapped lengths).
size_t cached_page_bytes() noexcept;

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
