/*
 * Small process primitives over POSIX calls: the effective-root test, the current pid and a polite
 * SIGTERM.
 */
#include "platform/process_extra.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vq::platform {

bool isSuperUser() {
  return ::geteuid() == 0;
}

int currentProcessId() {
  return static_cast<int>(::getpid());
}

Status terminateProcess(int pid) {
  // To kill, 0 and negative pids mean whole process groups.
  if (pid <= 1 || pid == ::getpid()) return failf("拒绝结束进程 {}", pid);
  if (::kill(pid, SIGTERM) != 0) return failf("kill {}: {}", pid, std::strerror(errno));
  return ok();
}

}  // namespace vq::platform
