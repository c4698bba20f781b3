#include "sdk/core/memory_release.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace core {

void KeepLargeBlocksOutOfTheHeap() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("GLIBC_TUNABLES")) return;
  constexpr int kMmapThreshold = 1024 * 1024;
  // Setting it stops its growth, and that of the trim threshold.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // A poll's message goes out through the bus library's own copies (blocks
  // below the map threshold, in the publishing thread's arena), freed when
  // sent. Freed at the heap's top, they were trimmed (past the default 128
  // KiB) and their pages faulted in and zeroed again at the next poll: a
  // quarter of the driver's time at 5000 tags. Room for a few such blocks
  // keeps them resident; a new configuration still hands everything back
  // (ReleaseFreedMemory).
  mallopt(M_TRIM_THRESHOLD, 2 * kMmapThreshold);
#endif
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);  // every arena, and free pages inside the heap, not only its top
#endif
}

}  // namespace core
