#include "memory_release.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace quillmere {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quillmere
