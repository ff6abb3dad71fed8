#include "page_allocator.h"

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

namespace quillmere {

namespace {

// Freed mapped blocks by size class: class c holds blocks of 2^c bytes.
struct BlockCache {
  std::mutex mu;
  std::array<std::vector<void*>, 64> blocks;
  size_t bytes = 0;
};

// Constant-initialised, so that no first use can race a fork() or another
// thread, and never destroyed: containers in static storage may free blocks
// during exit.
union CacheStorage {
  constexpr CacheStorage() : cache() {}
  ~CacheStorage() {}
  BlockCache cache;
};
constinit CacheStorage g_storage;

BlockCache& block_cache() { return g_storage.cache; }

// The cache's mutex is held across fork(), so that a child never inherits it
// locked by a thread that does not exist there. Registered while the library
// is loaded, before any thread of ours runs.
void lock_for_fork() { block_cache().mu.lock(); }
void unlock_after_fork() { block_cache().mu.unlock(); }
[[maybe_unused]] const bool g_fork_handlers = pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork) == 0;

// No block this large can be mapped; rounding it up would overflow.
constexpr size_t kLargestBlock = size_t{1} << 62;

size_t mapped_length(size_t bytes) { return std::bit_ceil(bytes); }

void* take_cached(size_t length) {
  BlockCache& cache = block_cache();
  std::lock_guard lock(cache.mu);
  std::vector<void*>& kept = cache.blocks[std::countr_zero(length)];
  if (kept.empty()) return nullptr;
  void* block = kept.back();
  kept.pop_back();
  cache.bytes -= length;
  return block;
}

bool keep(void* block, size_t length) noexcept {
  BlockCache& cache = block_cache();
  std::lock_guard lock(cache.mu);
  if (length > MAX_CACHED_BLOCK_BYTES || cache.bytes + length > MAX_CACHED_PAGE_BYTES) return false;
  try {
    cache.blocks[std::countr_zero(length)].push_back(block);
  } catch (const std::bad_alloc&) {
    return false;
  }
  cache.bytes += length;
  return true;
}

}  // namespace

void* allocate_pages(size_t bytes) {
  if (bytes < DIRECT_PAGES_BYTES) return ::operator new(bytes);
  if (bytes > kLargestBlock) throw std::bad_alloc();
  const size_t length = mapped_length(bytes);
  if (void* block = take_cached(length)) return block;
  void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void free_pages(void* block, size_t bytes) noexcept {
  if (bytes < DIRECT_PAGES_BYTES) {
    ::operator delete(block, bytes);
    return;
  }
  const size_t length = mapped_length(bytes);
  if (!keep(block, length)) ::munmap(block, length);
}

void release_cached_pages() noexcept {
  std::array<std::vector<void*>, 64> blocks;
  {
    BlockCache& cache = block_cache();
    std::lock_guard lock(cache.mu);
    blocks.swap(cache.blocks);
    cache.bytes = 0;
  }
  for (size_t c = 0; c < blocks.size(); ++c) {
    for (void* block : blocks[c]) ::munmap(block, size_t{1} << c);
  }
}

size_t cached_page_bytes() noexcept {
  BlockCache& cache = block_cache();
  std::lock_guard lock(cache.mu);
  return cache.bytes;
}

}  // namespace quillmere
