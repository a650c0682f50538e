// glibc keeps freed heap pages in its arenas; malloc_trim gives back every
// free page of every arena, not only the top of the main heap.
#include "platform/memory.h"

#include <malloc.h>

namespace vq::platform {

void releaseFreeMemory() {
  malloc_trim(0);
}

}  // namespace vq::platform
