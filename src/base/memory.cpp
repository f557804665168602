#include "base/memory.h"

#include <malloc.h>

namespace fwk {

void KeepLargeBuffers() {
  // Pieces are 1 MiB; a read route buffer and the write-behind queue are a
  // few of them.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Free memory at the top of a heap is returned past this much only.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Two heaps between all threads: a buffer freed by the cache's writer is
  // the next one a fetch takes, instead of each thread's heap keeping its
  // own spares (which grew resident memory by a third on a long read).
  mallopt(M_ARENA_MAX, 2);
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace fwk
