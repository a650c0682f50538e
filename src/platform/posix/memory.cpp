// glibc keeps freed heap pages in its arenas; malloc_trim gives back the
// free pages of every arena, but not the free top of a thread's arena. And
// after each large block it frees, glibc raises the size from which blocks
// get pages of their own (up to 32 MB), so that later large values land in
// those arenas. The sizes are fixed at their defaults on the first call:
// large blocks keep pages of their own, which go back when freed. Arenas
// are at most four: each thread of a burst (up to 256 request workers)
// would otherwise get one of up to 8 per core, each keeping its own freed
// pages (measured in bench/README.md).
#include "platform/memory.h"

#include <malloc.h>

#include <mutex>

namespace vq::platform {

void releaseFreeMemory() {
  static std::once_flag fixed;
  std::call_once(fixed, [] {
    constexpr int kOwnPagesFrom = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
    mallopt(M_TRIM_THRESHOLD, 2 * kOwnPagesFrom);
    constexpr int kArenas = 4;
    mallopt(M_ARENA_MAX, kArenas);
  });
  malloc_trim(0);
}

}  // namespace vq::platform
