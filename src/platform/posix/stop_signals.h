#pragma once
// The signals that ask a program to stop: SIGTERM (systemd, kill, the
// service host) and SIGINT (Ctrl+C in a terminal).

#include <signal.h>

namespace vq::platform {

inline sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace vq::platform
