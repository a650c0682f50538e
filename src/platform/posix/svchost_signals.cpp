// The service manager on POSIX systems is systemd (or whatever runs the
// unit): it starts the process, and its stop request is SIGTERM (SIGINT
// from a terminal). The status reports go to systemd's notify socket when
// there is one; the exit status is the final report.

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/stop_signals.h"
#include "platform/service.h"
#include "platform/settings.h"

namespace vq::platform {

namespace {

void notifySystemd(std::string_view message) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

class SignalSession : public ServiceSession {
 public:
  void report(ServiceState state) override {
    switch (state) {
      case ServiceState::kRunning:
        notifySystemd("READY=1");
        break;
      case ServiceState::kStopPending:
        notifySystemd("STOPPING=1");
        break;
      case ServiceState::kStartPending:
      case ServiceState::kStopped:
        break;
    }
  }

  std::optional<ServiceControl> nextControl(std::chrono::milliseconds timeout) override {
    sigset_t set = stopSignals();
    auto ms = timeout.count() < 0 ? 0 : timeout.count();
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGTERM || sig == SIGINT) return ServiceControl::kStop;
    return std::nullopt;
  }
};

}  // namespace

Result<bool> startedByServiceManager() {
  // Tests and unusual set-ups name the answer: "none" (or "0") says the
  // process was not started by a service manager, any other value says it was.
  if (auto forced = settingFromEnv(Setting::kServiceManager)) {
    return *forced != "none" && *forced != "0";
  }
  if (std::getenv("INVOCATION_ID") != nullptr || std::getenv("NOTIFY_SOCKET") != nullptr) {
    return true;
  }
  return ::getppid() == 1;
}

Status runServiceDispatcher(std::string_view, const ServiceBody& body) {
  // Blocked before the body starts any thread, so every thread inherits the
  // mask and the stop signals wait for nextControl instead of ending the
  // process. Children get a clean mask from launch().
  sigset_t set = stopSignals();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return fail(std::string("pthread_sigmask: ") + std::strerror(err));
  }
  SignalSession session;
  int code = body(session);
  if (code != 0) return fail(fmt::format("面板进程异常退出，服务以退出码 {} 结束", code));
  return ok();
}

}  // namespace vq::platform
