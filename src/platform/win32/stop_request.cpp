#include "platform/stop_request.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/win32/wide.h"

namespace vq::platform {

namespace {

// The event another process sets to ask this one to stop; named after the
// process, in the session's own namespace, where the service host and its
// child both live.
std::wstring stopEventName(int pid) {
  return win::toWide(fmt::format("Local\\VarnokeStop-{}", pid));
}

std::mutex requestMu;  // guards onRequest; a leaf lock
std::function<void()> onRequest;
std::atomic<bool> requested{false};

// The first request of either kind runs the stop; it ends the process.
void runStop() {
  if (requested.exchange(true)) return;
  std::function<void()> stop;
  {
    std::lock_guard lock(requestMu);
    stop = onRequest;
  }
  if (stop) stop();
}

// Runs on a thread the system starts for the event; the process ends when
// a close, log-off or shutdown handler returns, so it waits in runStop.
BOOL WINAPI consoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      runStop();
      return TRUE;
    default:
      return FALSE;
  }
}

class EventWatcher final : public StopRequests {
 public:
  explicit EventWatcher(HANDLE event)
      : event_(event), thread_([h = event](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (::WaitForSingleObject(h, 200) == WAIT_OBJECT_0) {
              runStop();
              return;
            }
          }
        }) {}
  ~EventWatcher() override {
    thread_.request_stop();
    thread_.join();
    ::SetConsoleCtrlHandler(consoleControl, FALSE);
  }

 private:
  win::Handle event_;
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<StopRequests>> StopRequests::watch(std::function<void()> onStop) {
  {
    std::lock_guard lock(requestMu);
    onRequest = std::move(onStop);
  }
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE,
                                stopEventName(static_cast<int>(::GetCurrentProcessId())).c_str());
  if (event == nullptr) return fail(win::errorText("CreateEvent", "stop", ::GetLastError()));
  // Without a console (a hidden child of the service host) only the event
  // asks it to stop.
  (void)::SetConsoleCtrlHandler(consoleControl, TRUE);
  return std::unique_ptr<StopRequests>(new EventWatcher(event));
}

Status askToStop(int pid) {
  win::Handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, stopEventName(pid).c_str()));
  if (!event.valid())
    return fail(win::errorText("OpenEvent", std::to_string(pid), ::GetLastError()));
  if (!::SetEvent(event.get()))
    return fail(win::errorText("SetEvent", std::to_string(pid), ::GetLastError()));
  return ok();
}

}  // namespace vq::platform
