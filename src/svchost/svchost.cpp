#include "svchost/svchost.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/settings.h"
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

// How the child ended.
struct Ended {
  bool failed = false;   // a nonzero status, or the wait failed
  bool restart = false;  // it asked for a new copy (kRestartExitCode)
};

// The child's outcome, handed from its waiter to the body through a queue
// of one place, so that it is never lost while the body is busy stopping.
class ChildOutcome {
 public:
  void set(Ended ended) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = ended;
    }
    cv_.notify_all();
  }
  // Nothing while it runs.
  std::optional<Ended> get() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  std::optional<Ended> waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return ended_.has_value(); });
    return ended_;
  }

 private:
  std::mutex mu_;  // guards ended_
  std::condition_variable cv_;
  std::optional<Ended> ended_;
};

// One child of the body with its waiter. The waiter looks at the child's
// end instead of blocking on it: a child that outlives the forced end must
// not hold the service up, and the waiter is stopped and joined before the
// outcome it writes goes.
struct Child {
  int pid = 0;
  ChildOutcome outcome;
  BackgroundTasks waiter;  // after outcome: joined first
};

std::unique_ptr<Child> startChild(const Handler& h, const fs::path& logFile) {
  auto proc = h.options.calls.launch(childSpec(h, logFile));
  if (!proc) return nullptr;
  auto child = std::make_unique<Child>();
  child->pid = proc->pid();
  ChildOutcome& outcome = child->outcome;
  child->waiter.start(
      "child waiter", [proc = std::move(*proc), &outcome](std::stop_token stop) mutable {
        for (;;) {
          auto ended = proc.tryWait();
          if (!ended) return outcome.set({.failed = true, .restart = false});
          if (*ended) {
            const bool restart = (*ended)->code == kRestartExitCode;
            return outcome.set({.failed = !restart && !(*ended)->success(), .restart = restart});
          }
          if (!sleepFor(stop, kWaitInterval)) return;
        }
      });
  return child;
}

void stopChild(const Handler& h, Child& child) {
  // The stop mode stops every component that has a pid file; its output and
  // outcome do not change what follows.
  (void)h.options.calls.run(stopSpec(h));
  // Asked first, the panel writes what it holds (the audit log's held
  // lines) and exits by itself; a request that cannot be delivered leaves
  // only the forced end.
  if (h.options.calls.askToStop(child.pid) && child.outcome.waitFor(h.options.childGrace)) return;
  (void)h.options.calls.killTree(child.pid);
  (void)child.outcome.waitFor(h.options.childGrace);
}

}  // namespace

platform::CommandSpec forcedEndSpec(int pid) {
  platform::CommandSpec spec;
  spec.program = platform::pathFromUtf8(platform::wincmd::kTaskkill);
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
  (void)platform::makeDirs(dir);  // a failure shows when the file is opened
  fs::path file = dir / "panel.log";
  if (auto st = platform::appendFile(file, "", static_cast<fs::perms>(0644)); !st)
    return fail(st.error());
  return file;
}

platform::LaunchSpec childSpec(const Handler& h, const fs::path& logFile) {
  platform::LaunchSpec spec;
  spec.program = h.exe;
  spec.args = {"-root", platform::pathToUtf8(h.root)};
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
  // The child is the panel: its settings come with it.
  spec.environment = platform::currentEnvironment();
  spec.envOverrides = {{std::string(platform::settingName(platform::Setting::kServiceChild)), "1"}};
  return spec;
}

bool takeServiceChildMark() {
  const auto name = platform::settingName(platform::Setting::kServiceChild);
  const bool marked = platform::settingFromEnv(platform::Setting::kServiceChild).has_value();
  // Not passed on: the components, the terminal's shells and a panel
  // started by hand from one of them are no children of the host.
  if (marked) platform::setEnvironmentValue(name.data(), std::nullopt);
  return marked;
}

platform::CommandSpec stopSpec(const Handler& h) {
  platform::CommandSpec spec;
  spec.program = h.exe;
  spec.args = {"-root", platform::pathToUtf8(h.root), "stop"};
  spec.window = platform::WindowMode::kHidden;
  spec.timeout = h.options.stopTimeout;
  return spec;
}

int Handler::execute(platform::ServiceSession& session) const {
  session.report(ServiceState::kStartPending);
  auto log = openLog(root);
  const fs::path logFile = log ? *log : fs::path{};
  std::unique_ptr<Child> child = startChild(*this, logFile);
  if (!child) {
    session.report(ServiceState::kStopped);
    return 1;
  }

  session.report(ServiceState::kRunning);
  for (;;) {
    if (auto ended = child->outcome.get()) {
      // A restart from the page: the old copy has let go of the root and
      // the address, and the new one runs as this service's child.
      if (ended->restart) {
        child = startChild(*this, logFile);
        if (child) continue;
      }
      session.report(ServiceState::kStopped);
      return ended->failed || ended->restart ? 1 : 0;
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
        stopChild(*this, *child);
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
