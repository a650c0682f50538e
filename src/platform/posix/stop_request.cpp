#include "platform/stop_request.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "platform/posix/stop_signals.h"

namespace vq::platform {

namespace {

class SignalWatcher final : public StopRequests {
 public:
  explicit SignalWatcher(std::function<void()> onStop)
      : thread_([onStop = std::move(onStop)](std::stop_token stop) {
          const sigset_t set = stopSignals();
          // Looks at its stop token between waits, so that the owner's end
          // is never held up for long.
          const timespec step{0, 200'000'000};
          while (!stop.stop_requested()) {
            int sig = ::sigtimedwait(&set, nullptr, &step);
            if (sig == SIGTERM || sig == SIGINT) {
              onStop();
              return;
            }
          }
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<StopRequests>> StopRequests::watch(std::function<void()> onStop) {
  const sigset_t set = stopSignals();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    return fail(std::string("pthread_sigmask: ") + std::strerror(err));
  return std::unique_ptr<StopRequests>(new SignalWatcher(std::move(onStop)));
}

Status askToStop(int pid) {
  if (pid <= 1) return failf("拒绝结束进程 {}", pid);
  if (::killpg(pid, SIGTERM) == 0) return ok();
  // Not (or no longer) a group's leader: the process itself.
  if (::kill(pid, SIGTERM) == 0) return ok();
  return failf("kill {}: {}", pid, std::strerror(errno));
}

}  // namespace vq::platform
