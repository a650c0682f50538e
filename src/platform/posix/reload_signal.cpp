#include "platform/reload_signal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vq::platform {

Status signalReload(int pid) {
  if (pid <= 1 || pid == ::getpid()) return failf("拒绝向进程 {} 发送信号", pid);
  if (::kill(pid, SIGHUP) != 0) return failf("kill -HUP {}: {}", pid, std::strerror(errno));
  return ok();
}

}  // namespace vq::platform
