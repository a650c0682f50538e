#pragma once
// A TCP port on the loopback address that nothing listens on at this
// moment: the system's own pick for port 0.

#include "util/error.h"

namespace vq::platform {

Result<int> freeLoopbackPort();

// Whether a server could bind 127.0.0.1:port now: nothing listens there
// and no live socket holds it (a client's socket of an outgoing connection
// included).
bool loopbackPortFree(int port);

}  // namespace vq::platform
