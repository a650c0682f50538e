#include "platform/service.h"

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/wide.h"

namespace vq::platform {

namespace {

// The service manager starts every service process itself. A process whose
// parent is anything else is no service, and is told so at once: the
// dispatcher's own test may take seconds to give up (it does under Wine).
bool parentIsServiceManager() {
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return true;  // unknown: let the dispatcher decide
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parentName;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  std::vector<std::pair<DWORD, std::wstring>> names;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more;
       more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
    names.emplace_back(e.th32ProcessID, e.szExeFile);
  }
  for (const auto& [pid, name] : names) {
    if (pid == parent) parentName = name;
  }
  // services.exe never ends, so a parent that is gone was something else.
  if (parentName.empty()) return false;
  return ::lstrcmpiW(parentName.c_str(), L"services.exe") == 0;
}

// The one service of this process. Whether the service manager started the
// process is known for sure only by trying: StartServiceCtrlDispatcherW
// connects to it or fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT. So the
// test starts the dispatcher on a thread of its own, and the service main
// that the manager then calls waits until runServiceDispatcher hands it the
// body.
class Dispatcher {
 public:
  static Dispatcher& instance() {
    static Dispatcher d;
    return d;
  }

  Result<bool> started() {
    std::unique_lock lock(mu_);
    if (!threadStarted_ && !parentIsServiceManager()) {
      notService_ = true;
      return false;
    }
    if (notService_) return false;
    startLocked();
    // A service manager calls the service main right after connecting; the
    // bound only keeps a broken manager from hanging the start-up.
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return mainCalled_ || ended_; })) {
      return fail("服务控制管理器无响应");
    }
    if (mainCalled_) return true;
    if (dispatchError_ == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;
    return fail(win::errorText("StartServiceCtrlDispatcher", "", dispatchError_));
  }

  Status run(std::string_view name, const ServiceBody& body) {
    auto isService = started();
    if (!isService) return fail(isService.error());
    if (!*isService) {
      return fail(win::errorText("StartServiceCtrlDispatcher", "",
                                 ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    }
    {
      std::lock_guard lock(mu_);
      name_ = win::toWide(name);
      body_ = &body;
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    if (!serviceError_.empty()) return fail(serviceError_);
    if (dispatchError_ != 0)
      return fail(win::errorText("StartServiceCtrlDispatcher", "", dispatchError_));
    return ok();
  }

 private:
  void startLocked() {
    if (threadStarted_) return;
    threadStarted_ = true;
    // Detached, the one thread of the program that is: nothing can cut the
    // dispatcher call short, so a manager that never answers would hold the
    // process's end forever if it were joined. Otherwise it ends when the
    // dispatcher returns, which run() waits for.
    std::thread([this] {
      static wchar_t emptyName[] = L"";
      // A service of its own process: the manager ignores the name here.
      SERVICE_TABLE_ENTRYW table[] = {{emptyName, &Dispatcher::serviceMain}, {nullptr, nullptr}};
      DWORD err = ::StartServiceCtrlDispatcherW(table) ? 0 : ::GetLastError();
      std::lock_guard lock(mu_);
      dispatchError_ = err;
      ended_ = true;
      cv_.notify_all();
    }).detach();
  }

  static void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
    instance().serve(argc > 0 && argv ? std::wstring(argv[0]) : std::wstring());
  }

  void serve(std::wstring scmName);

  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  bool threadStarted_ = false;
  bool notService_ = false;
  bool mainCalled_ = false;
  bool ended_ = false;
  DWORD dispatchError_ = 0;
  std::wstring name_;
  const ServiceBody* body_ = nullptr;
  std::string serviceError_;
};

// The session handed to the body: control requests queued from the
// manager's handler, status reports passed on with SetServiceStatus.
class Session : public ServiceSession {
 public:
  Status registerHandler(const std::wstring& name) {
    handle_ = ::RegisterServiceCtrlHandlerExW(name.c_str(), &Session::handler, this);
    if (!handle_) return fail(win::errorText("RegisterServiceCtrlHandlerEx", "", ::GetLastError()));
    return ok();
  }

  void report(ServiceState state) override {
    // The stopped state is reported once, when the body has returned, so
    // that it carries the body's exit code.
    if (state == ServiceState::kStopped) return;
    std::lock_guard lock(mu_);
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    switch (state) {
      case ServiceState::kStartPending:
        st.dwCurrentState = SERVICE_START_PENDING;
        st.dwWaitHint = 10000;
        break;
      case ServiceState::kRunning:
        st.dwCurrentState = SERVICE_RUNNING;
        st.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        break;
      case ServiceState::kStopPending:
        st.dwCurrentState = SERVICE_STOP_PENDING;
        // The stop command may take 30 seconds, the child's end 5 more.
        st.dwWaitHint = 40000;
        break;
      case ServiceState::kStopped:
        break;
    }
    st.dwCheckPoint = st.dwWaitHint ? ++checkPoint_ : 0;
    current_ = state;
    ::SetServiceStatus(handle_, &st);
  }

  void reportStopped(DWORD exitCode) {
    std::lock_guard lock(mu_);
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = SERVICE_STOPPED;
    st.dwWin32ExitCode = exitCode;
    ::SetServiceStatus(handle_, &st);
  }

  std::optional<ServiceControl> nextControl(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
    ServiceControl c = queue_.front();
    queue_.pop_front();
    return c;
  }

 private:
  static DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<Session*>(context);
    ServiceControl c = ServiceControl::kOther;
    DWORD answer = NO_ERROR;
    switch (control) {
      case SERVICE_CONTROL_STOP:
        c = ServiceControl::kStop;
        break;
      case SERVICE_CONTROL_SHUTDOWN:
        c = ServiceControl::kShutdown;
        break;
      case SERVICE_CONTROL_INTERROGATE:
        c = ServiceControl::kInterrogate;
        break;
      default:
        answer = ERROR_CALL_NOT_IMPLEMENTED;
    }
    // Stop pending is reported before the handler returns, so that whoever
    // sent the request (net stop) sees it taken and waits for the stop.
    if (c == ServiceControl::kStop || c == ServiceControl::kShutdown) {
      bool running = false;
      {
        std::lock_guard lock(self->mu_);
        running = self->current_ == ServiceState::kRunning;
      }
      if (running) self->report(ServiceState::kStopPending);
    }
    {
      std::lock_guard lock(self->mu_);
      self->queue_.push_back(c);
    }
    self->cv_.notify_all();
    return answer;
  }

  std::mutex mu_;  // guards queue_, checkPoint_, current_ and the SetServiceStatus calls
  std::condition_variable cv_;
  std::deque<ServiceControl> queue_;
  DWORD checkPoint_ = 0;
  ServiceState current_ = ServiceState::kStartPending;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
};

void Dispatcher::serve(std::wstring scmName) {
  std::unique_lock lock(mu_);
  mainCalled_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return body_ != nullptr; });
  const ServiceBody& body = *body_;
  std::wstring name = name_.empty() ? scmName : name_;
  lock.unlock();

  Session session;
  if (auto st = session.registerHandler(name); !st) {
    std::lock_guard relock(mu_);
    serviceError_ = st.error().message;
    return;
  }
  int code = 1;
  try {
    code = body(session);
  } catch (const std::exception& e) {
    std::lock_guard relock(mu_);
    serviceError_ = e.what();
  }
  session.reportStopped(static_cast<DWORD>(code));
}

}  // namespace

Result<bool> startedByServiceManager() {
  return Dispatcher::instance().started();
}

Status runServiceDispatcher(std::string_view name, const ServiceBody& body) {
  return Dispatcher::instance().run(name, body);
}

}  // namespace vq::platform
