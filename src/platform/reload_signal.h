#pragma once
// Asking a running server to read its configuration again without starting
// a program for it: Nginx's "-s reload" parses the whole configuration only
// to find the master's pid, which the panel knows already.

#include "util/error.h"

namespace vq::platform {

// Kind tag of the error when the system has no such request (Windows:
// Nginx there is asked through its own command).
inline constexpr std::string_view kNoReloadSignal = "no_reload_signal";

// POSIX: SIGHUP to the process. Windows: an error of kind kNoReloadSignal.
Status signalReload(int pid);

// The same for a graceful stop (SIGQUIT): Nginx's own "-s quit" parses the
// whole configuration first and fails while any file of it is broken.
Status signalQuit(int pid);

// The process has a reload signal it has not taken yet (one it blocks
// while busy). Windows, without the signal, has none; nor has a process
// whose state cannot be read.
bool reloadPending(int pid);

}  // namespace vq::platform
