#pragma once
// The service host: under the system's service manager (the Windows service
// control manager, systemd on Linux) the process serves nothing itself. It
// runs the panel as a child (the same program with the root flag), appends
// the child's output to panel/logs/panel.log, and on stop runs the program's
// stop mode, then asks the child to stop as a stop signal does (it writes
// what it holds and exits) and ends its process tree by force only when it
// has not ended within the grace. A child that ends by
// itself ends the service, unless it ended with kRestartExitCode: a restart
// of the panel, whose new copy the host starts as its child in its place,
// so that the service runs on.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/process.h"
#include "platform/service.h"
#include "platform/stop_request.h"
#include "util/error.h"

namespace vq::svchost {

namespace fs = std::filesystem;

// The exit status with which the panel under the host ends for a restart.
inline constexpr int kRestartExitCode = 75;

// The panel's start-up: whether the service host started this process
// (VQ_SERVICE_CHILD, which the child's launch sets). The mark is removed
// from the process's environment, so nothing it starts inherits it.
bool takeServiceChildMark();

// The entry of -service: refuses outside a service manager, else runs the
// service body until the service has stopped. A child that failed comes
// back as an error on systems where the exit status is the only report.
Status runServiceHost(const std::string& name, const fs::path& root, const fs::path& exe);

// The forced end of the child's tree: taskkill /F /T /PID n without window
// settings on Windows, then the platform's tree kill where taskkill fails;
// the platform's tree kill elsewhere.
Status forcedEnd(int pid);
// The taskkill run of forcedEnd on Windows.
platform::CommandSpec forcedEndSpec(int pid);

// The operating-system calls of the body, replaced by fakes in tests.
struct HostCalls {
  std::function<Result<platform::Process>(const platform::LaunchSpec&)> launch = platform::launch;
  std::function<Result<platform::CommandOutput>(const platform::CommandSpec&)> run =
      platform::runCommand;
  std::function<Status(int)> askToStop = platform::askToStop;
  std::function<Status(int)> killTree = forcedEnd;
};

struct HostOptions {
  std::chrono::milliseconds stopTimeout = std::chrono::seconds(30);
  // How long the child has to end after it was asked to, and after the
  // forced end.
  std::chrono::milliseconds childGrace = std::chrono::seconds(5);
  HostCalls calls;
};

// The service body's state: both fields are set once.
struct Handler {
  fs::path exe;
  fs::path root;
  HostOptions options;

  // The service body: start pending, the child, running; then waits for a
  // stop or shutdown request or the child's end. Answers the exit code.
  int execute(platform::ServiceSession& session) const;
};

// The child's launch: exe -root <root>, in the root folder, its own process
// group, output appended to logFile (discarded when logFile is empty), the
// service child's mark in its environment.
platform::LaunchSpec childSpec(const Handler& h, const fs::path& logFile);
// The stop mode: exe -root <root> stop, limited to the stop timeout.
platform::CommandSpec stopSpec(const Handler& h);

// Creates panel/logs and makes sure panel.log opens for appending (0644 when
// created); answers its path.
Result<fs::path> openLog(const fs::path& root);

// The refusal outside a service manager, in the words of the platform.
std::string notUnderServiceManagerText();

// runServiceHost with the timeouts and calls given (for tests).
Status runServiceHostWith(const std::string& name, const Handler& handler);

}  // namespace vq::svchost
