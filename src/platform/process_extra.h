#pragma once
// Process facts the service manager needs beyond process.h: the panel's
// own pid, whether it runs as the superuser, and a polite end request.

#include "util/error.h"

namespace vq::platform {

// The panel's own process id.
int currentProcessId();

// POSIX: the panel runs as root (some servers then need to be told to).
// Windows: always false.
bool isSuperUser();

// Asks the process to end in its own way (SIGTERM on POSIX, where JVMs and
// most servers shut down cleanly on it). Fails when it cannot be delivered.
Status terminateProcess(int pid);

}  // namespace vq::platform
