#include "svchost/svchost.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/wincmd.h"
#include "util/background.h"

namespace vq::svchost {

namespace {

using platform::ServiceControl;
using platform::ServiceState;

// How often the body looks at the child's end while no control request
// arrives.
constexpr std::chrono::milliseconds kPollInterval{200};
// How often the waiter looks whether the child has ended.
constexpr std::chrono::milliseconds kWaitInterval{50};

// The child's outcome, handed from its waiter to the body through a queue
// of one place, so that it is never lost while the body is busy stopping.
class ChildOutcome {
 public:
  void set(bool failed) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      failed_ = failed;
    }
    cv_.notify_all();
  }
  // True when the child failed; nothing while it runs.
  std::optional<bool> get() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }
  std::optional<bool> waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return failed_.has_value(); });
    return failed_;
  }

 private:
  std::mutex mu_;  // guards failed_
  std::condition_variable cv_;
  std::optional<bool> failed_;
};

void stopChild(const Handler& h, int pid, ChildOutcome& outcome) {
  // The stop mode stops every component that has a pid file; its output and
  // outcome do not change what follows.
  (void)h.options.calls.run(stopSpec(h));
  (void)h.options.calls.killTree(pid);
  (void)outcome.waitFor(h.options.childGrace);
}

}  // namespace

platform::CommandSpec forcedEndSpec(int pid) {
  platform::CommandSpec spec;
  spec.program = pathFromUtf8(platform::wincmd::kTaskkill);
  spec.args = platform::wincmd::taskkillForceTreeArgs(pid);
  spec.window = platform::WindowMode::kDefault;
  return spec;
}

Status forcedEnd(int pid) {
  if constexpr (platform::isWindows()) {
    auto out = platform::runCommand(forcedEndSpec(pid));
    if (out && !out->failure()) return ok();
    // A taskkill that is missing or cannot end trees (Wine's knows no /T)
    // must not leave the panel running behind a stopped service: its next
    // start would meet the root lock.
    const std::string why = out ? out->failure()->message : out.error().message;
    if (auto st = platform::killProcessTree(pid); !st)
      return fail(fmt::format("{}; {}", why, st.error().message));
    return ok();
  } else {
    return platform::killProcessTree(pid);
  }
}

Result<fs::path> openLog(const fs::path& root) {
  fs::path dir = root / "panel" / "logs";
  (void)makeDirs(dir);  // a failure shows when the file is opened
  fs::path file = dir / "panel.log";
  if (auto st = appendFile(file, "", static_cast<fs::perms>(0644)); !st) return fail(st.error());
  return file;
}

platform::LaunchSpec childSpec(const Handler& h, const fs::path& logFile) {
  platform::LaunchSpec spec;
  spec.program = h.exe;
  spec.args = {"-root", pathToUtf8(h.root)};
  spec.dir = h.root;
  spec.input = platform::StreamMode::kNull;
  if (logFile.empty()) {
    spec.output = platform::StreamMode::kNull;
  } else {
    spec.output = platform::StreamMode::kAppendFile;
    spec.outputFile = logFile;
  }
  spec.newProcessGroup = true;
  spec.window = platform::WindowMode::kHidden;
  return spec;
}

platform::CommandSpec stopSpec(const Handler& h) {
  platform::CommandSpec spec;
  spec.program = h.exe;
  spec.args = {"-root", pathToUtf8(h.root), "stop"};
  spec.window = platform::WindowMode::kHidden;
  spec.timeout = h.options.stopTimeout;
  return spec;
}

int Handler::execute(platform::ServiceSession& session) const {
  session.report(ServiceState::kStartPending);
  auto log = openLog(root);
  auto child = options.calls.launch(childSpec(*this, log ? *log : fs::path{}));
  if (!child) {
    session.report(ServiceState::kStopped);
    return 1;
  }
  const int pid = child->pid();
  ChildOutcome outcome;
  // The waiter looks at the child's end instead of blocking on it: a child
  // that outlives the forced end must not hold the service up, and the
  // owner stops and joins the waiter when the body returns.
  BackgroundTasks waiter;
  waiter.start("child waiter", [proc = std::move(*child), &outcome](std::stop_token stop) mutable {
    for (;;) {
      auto ended = proc.tryWait();
      if (!ended || *ended) {
        outcome.set(!ended || !(*ended)->success());
        return;
      }
      if (!sleepFor(stop, kWaitInterval)) return;
    }
  });

  session.report(ServiceState::kRunning);
  for (;;) {
    if (auto failed = outcome.get()) {
      session.report(ServiceState::kStopped);
      return *failed ? 1 : 0;
    }
    auto control = session.nextControl(kPollInterval);
    if (!control) continue;
    switch (*control) {
      case ServiceControl::kInterrogate:
        session.report(ServiceState::kRunning);
        break;
      case ServiceControl::kStop:
      case ServiceControl::kShutdown:
        session.report(ServiceState::kStopPending);
        stopChild(*this, pid, outcome);
        session.report(ServiceState::kStopped);
        return 0;
      case ServiceControl::kOther:
        break;
    }
  }
}

std::string notUnderServiceManagerText() {
  return std::string(platform::serviceRegistration().notStartedByManager);
}

Status runServiceHostWith(const std::string& name, const Handler& handler) {
  auto started = platform::startedByServiceManager();
  if (!started) return fail(started.error());
  if (!*started) return fail(notUnderServiceManagerText());
  return platform::runServiceDispatcher(
      name, [&](platform::ServiceSession& session) { return handler.execute(session); });
}

Status runServiceHost(const std::string& name, const fs::path& root, const fs::path& exe) {
  Handler handler;
  handler.exe = exe;
  handler.root = root;
  return runServiceHostWith(name, handler);
}

}  // namespace vq::svchost
