// A service for the end-to-end test under the Windows service manager,
// shaped like the panel's service host: it runs a child with its output in
// a log, and on stop runs a stop command, ends the child's tree and waits.
//   vq_test_service.exe ROOT
#include <cstdio>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/service.h"

namespace fs = std::filesystem;
using namespace vq::platform;

namespace {

// Appends one line to states.log and drops the result, so a failed write doesn't change the
// service's course. The service test compares the whole file, so wording and order both matter: a
// clean run gives start-pending, running, stop-pending, stopped.
void note(const fs::path& root, std::string_view what) {
  (void)vq::platform::appendFile(root / "states.log", std::string(what) + "\n", fs::perms(0644));
}

// Starts the child, then alternates between checking whether it has ended and taking the next
// control. Returns 0 after a requested stop or a successful child, and 1 when the launch fails or
// the child ends badly, such as with code 3.
int body(ServiceSession& session, const fs::path& root, const fs::path& helper) {
  session.report(ServiceState::kStartPending);
  note(root, "start-pending");
  LaunchSpec spec;
  spec.program = helper;
  spec.args = {"tick"};
  spec.dir = root;
  spec.output = StreamMode::kAppendFile;
  spec.outputFile = root / "panel.log";
  spec.newProcessGroup = true;
  spec.window = WindowMode::kHidden;
  auto child = launch(spec);
  if (!child) {
    note(root, "launch failed: " + child.error().message);
    return 1;
  }
  (void)vq::platform::writeFileAtomic(root / "child.pid", std::to_string(child->pid()),
                                      fs::perms(0644));
  session.report(ServiceState::kRunning);
  // Comes after child.pid is written, because the test reads the pid once, as soon as this line
  // appears.
  note(root, "running");
  for (;;) {
    // A failed check and a child still running both fall through to the control wait.
    if (auto done = child->tryWait(); done && *done) {
      note(root, "child ended");
      return (*done)->success() ? 0 : 1;
    }
    auto control = session.nextControl(std::chrono::milliseconds(200));
    if (!control) continue;
    if (*control == ServiceControl::kInterrogate) {
      session.report(ServiceState::kRunning);
      continue;
    }
    if (*control != ServiceControl::kStop && *control != ServiceControl::kShutdown) continue;
    // Reported before the stop command, which alone may take up to 30 seconds.
    session.report(ServiceState::kStopPending);
    note(root, "stop-pending");
    CommandSpec stop;
    stop.program = helper;
    stop.args = {"touch", vq::platform::pathToUtf8(root / "stopped.txt"), "stop ran"};
    stop.window = WindowMode::kHidden;
    stop.timeout = std::chrono::seconds(30);
    (void)runCommand(stop);
    (void)killProcessTree(child->pid());
    // Waits at most 50 x 100 ms, about 5 seconds, then goes on even if the child is still alive.
    for (int i = 0; i < 50 && processAlive(child->pid()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Written before the stopped report, since the test reads the log once the service shows as
    // stopped.
    note(root, "stopped");
    session.report(ServiceState::kStopped);
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  if (argc < 2) return 2;
  fs::path root = argv[1];
  auto started = startedByServiceManager();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  if (!*started) {
    std::fprintf(
        stderr,
        "当前不是由 Windows 服务管理器启动的，请用 varnoke-service.ps1 install 安装为服务\n");
    return 1;
  }
  fs::path helper = executablePath()->parent_path() / "vq_test_child.exe";
  // The lambda borrows root and helper, which live in main until the dispatcher returns.
  auto st =
      runServiceDispatcher("VarnokeTest", [&](ServiceSession& s) { return body(s, root, helper); });
  if (!st) {
    note(root, "dispatcher: " + st.error().message);
    return 1;
  }
  return 0;
}
