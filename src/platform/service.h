#pragma once
// The Windows service control dispatcher, as far as the service host needs
// it. On POSIX systems the same seam stands for systemd: SIGTERM or SIGINT
// is the stop request, the notify socket gets the reports, and
// VQ_SERVICE_MANAGER=test (or =none) overrides the detection.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/os.h"
#include "util/error.h"

namespace vq::platform {

// Where the panel's own registration as a system service is found, in the
// words of the start-up banner and of the service host's refusal. Windows
// installs it with a script beside the program, Linux with the systemd unit
// of the source tree's packaging folder.
struct ServiceRegistrationTexts {
  std::string_view bannerNote;
  std::string_view notStartedByManager;
};
inline constexpr ServiceRegistrationTexts kServiceRegistration[] = {
    {" 说明: 服务由面板托管；开机自启请用 varnoke-service 脚本注册系统服务",
     "当前不是由 Windows 服务管理器启动的，请用 varnoke-service.ps1 install 安装为服务"},
    {" 说明: 服务由面板托管；开机自启请用 packaging/varnoke.service 注册 systemd 服务",
     "当前不是由系统服务管理器启动的，请用 varnoke.service 安装为 systemd 服务"},
};
constexpr const ServiceRegistrationTexts& serviceRegistration() {
  return kServiceRegistration[isWindows() ? 0 : 1];
}

// States reported to the service manager, in the order they can occur.
enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };

enum class ServiceControl { kStop, kShutdown, kInterrogate, kOther };

// What a service body sees of the dispatcher. Control requests arrive on
// the dispatcher's own thread and are queued here for the body.
class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  // Reports a state; kRunning also says the service accepts stop and shutdown.
  virtual void report(ServiceState state) = 0;
  // The next queued control request, waiting up to timeout for one.
  virtual std::optional<ServiceControl> nextControl(std::chrono::milliseconds timeout) = 0;
};

// The service body: runs until the service ends and answers the Windows
// exit code (0 or 1) that goes with the final stopped report.
using ServiceBody = std::function<int(ServiceSession&)>;

// Whether the service manager started this process.
Result<bool> startedByServiceManager();

// Runs body as the service named name until it returns; the dispatcher then
// reports stopped with the body's exit code.
Status runServiceDispatcher(std::string_view name, const ServiceBody& body);

}  // namespace vq::platform
