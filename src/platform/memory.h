#pragma once
// Handing freed memory back to the system. The allocator keeps what a large
// answer (a console result, a task's output) freed for later use, so the
// panel's resident size would stay near its peak; the callers that build
// such answers call this once they are sent.

namespace vq::platform {

// Returns the allocator's free pages to the system. A few milliseconds at
// most: fine after every large answer, not after every small one. The first
// call also keeps the allocator from holding later large blocks where no
// trim reaches them: the program calls it once at start-up.
void releaseFreeMemory();

}  // namespace vq::platform
