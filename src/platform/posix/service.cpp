#include "platform/service.h"

// The POSIX side (systemd's stop signals and notify socket) lives in
// svchost_signals.cpp beside this file.
