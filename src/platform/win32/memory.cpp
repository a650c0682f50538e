// The C runtime's heap gives its free blocks back through _heapmin.
#include "platform/memory.h"

#include <malloc.h>

namespace vq::platform {

void releaseFreeMemory() {
  _heapmin();
}

}  // namespace vq::platform
