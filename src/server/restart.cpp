#include "server/restart.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "config/start_files.h"
#include "http/http_server.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "server/server.h"
#include "util/background.h"
#include "util/log.h"

namespace vq::server {

namespace {

std::mutex hooksMu;  // guards the hooks and the count below; taken under no other lock
std::function<void(Server&)> beforeRestart;
std::function<void(bool)> handover;
std::function<void(Server&)> restartForTest;
std::optional<int> restartExitCode;  // set: the parent starts the new copy
int pendingRestarts = 0;
std::condition_variable restartsDone;  // signalled when pendingRestarts drops

void restartFinished() {
  std::lock_guard lock(hooksMu);
  pendingRestarts--;
  restartsDone.notify_all();
}

void markHandover(bool handingOver) {
  std::function<void(bool)> mark;
  {
    std::lock_guard lock(hooksMu);
    mark = handover;
  }
  if (mark) mark(handingOver);
}

void restartNow(Server& s) {
  std::optional<int> exitForParent;
  {
    std::lock_guard lock(hooksMu);
    exitForParent = restartExitCode;
  }
  auto exe = platform::executablePath();
  if (!exe) {
    logf("重启面板失败: {}", exe.error().message);
    return;
  }
  platform::LaunchSpec spec;
  spec.program = *exe;
  spec.args = {"-root", platform::pathToUtf8(s.root)};
  spec.dir = s.root;
  spec.input = platform::StreamMode::kNull;
  spec.output = platform::StreamMode::kInherit;
  spec.window = platform::WindowMode::kDefault;
  // The new copy is the panel: its settings come with it.
  spec.environment = platform::currentEnvironment();

  // Held to the end of the process: a configuration save in progress
  // finishes before the new copy reads the file, and none starts after.
  std::unique_lock lock(s.cfg.mu);
  // Edited by hand meanwhile, say: a new copy that cannot read its files
  // would end and leave no panel, so this one serves on.
  if (auto st = checkRestart(s.root); !st) {
    lock.unlock();
    logf("{}", st.error().message);
    return;
  }
  if (exitForParent) {
    // The service host starts the new copy as its child once this one has
    // ended and let go of the root and the address.
    std::fflush(nullptr);
    std::_Exit(*exitForParent);
  }
  // The root's lock stays this process's until it ends; the mark lets the
  // new copy wait for that instead of refusing to start.
  markHandover(true);
  auto child = platform::launch(spec);
  if (!child) {
    markHandover(false);
    lock.unlock();
    logf("重启面板失败: {}", child.error().message);
    return;
  }
  // Ends without destructors or exit handlers: request threads and
  // background loops are still running and would race a normal exit. The
  // listening socket closes with the process, and the new copy's bind
  // retries cover the moment until then.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

Status tryListen(std::string_view host, uint16_t port) {
  // The listener itself, so that a name such as "localhost" is looked up
  // exactly as the new copy will look it up.
  http::HttpServer probe;
  auto st = probe.listen(std::string(host), port);
  probe.closeListener();
  return st;
}

Status checkRestart(const std::filesystem::path& root) {
  if (auto saved = config::readForStart(root); !saved) {
    return fail(saved.error().wrap("重启面板失败: "));
  }
  return ok();
}

void setRestartByExit(int exitCode) {
  std::lock_guard lock(hooksMu);
  restartExitCode = exitCode;
}

void setBeforeRestartHook(std::function<void(Server&)> hook) {
  std::lock_guard lock(hooksMu);
  beforeRestart = std::move(hook);
}

void setHandoverHook(std::function<void(bool)> mark) {
  std::lock_guard lock(hooksMu);
  handover = std::move(mark);
}

void setRestartActionForTest(std::function<void(Server&)> action) {
  std::lock_guard lock(hooksMu);
  restartForTest = std::move(action);
}

void waitPendingRestartsForTest() {
  std::unique_lock lock(hooksMu);
  restartsDone.wait(lock, [] { return pendingRestarts == 0; });
}

void restartPanelAsync(Server& s, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(hooksMu);
    pendingRestarts++;
  }
  // A server that is ending runs no restart: its owner stops the wait.
  const bool started = s.background().start("restart", [&s, delay](std::stop_token stop) {
    if (!sleepFor(stop, delay)) {
      restartFinished();
      return;
    }
    std::function<void(Server&)> before, action;
    {
      std::lock_guard lock(hooksMu);
      before = beforeRestart;
      action = restartForTest;
    }
    s.runBeforeRestart();
    if (before) before(s);
    if (action)
      action(s);
    else
      restartNow(s);  // returns only when the restart failed
    restartFinished();
  });
  if (!started) restartFinished();
}

}  // namespace vq::server
