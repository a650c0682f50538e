#pragma once
// A TCP port on the loopback address that nothing listens on at this
// moment: the system's own pick for port 0.

#include "util/error.h"

namespace vq::platform {

Result<int> freeLoopbackPort();

}  // namespace vq::platform
