#pragma once
// Process facts the service manager needs beyond process.h: the wall-clock
// start of a process (to tell a component from a newcomer that took over its
// pid after a reboot or crash), the panel's own pid, and a polite end request.

#include <chrono>

#include "util/error.h"

namespace vq::platform {

// When the process started, as wall-clock time (accurate to about a second).
// Fails when the process does not exist.
Result<std::chrono::system_clock::time_point> processStartedAt(int pid);

// The panel's own process id.
int currentProcessId();

// POSIX: the panel runs as root (some servers then need to be told to).
// Windows: always false.
bool isSuperUser();

// Asks the process to end in its own way (SIGTERM on POSIX, where JVMs and
// most servers shut down cleanly on it). Fails when it cannot be delivered.
Status terminateProcess(int pid);

}  // namespace vq::platform
