#include "sdk/core/memory_release.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace core {

void KeepLargeBlocksOutOfTheHeap() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("GLIBC_TUNABLES")) return;
  // Setting it stops its growth, and that of the trim threshold (128 KiB).
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);  // every arena, and free pages inside the heap, not only its top
#endif
}

}  // namespace core
