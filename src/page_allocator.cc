#include "page_allocator.h"

#include <sys/mman.h>

#include <new>

namespace quillmere {

void* allocate_pages(size_t bytes) {
  if (bytes < DIRECT_PAGES_BYTES) return ::operator new(bytes);
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void free_pages(void* block, size_t bytes) noexcept {
  if (bytes < DIRECT_PAGES_BYTES) {
    ::operator delete(block, bytes);
  } else {
    ::munmap(block, bytes);
  }
}

}  // namespace quillmere
