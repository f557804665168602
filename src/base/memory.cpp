#include "base/memory.h"

#include <malloc.h>

namespace fwk {

void KeepLargeBuffers() {
  // Pieces are 1 MiB; a read route buffer and the write-behind queue are a
  // few of them.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Free memory at the top of a heap is returned past this much only.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace fwk
