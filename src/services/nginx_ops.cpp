// Nginx's configuration test and reload.
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "gen/gen.h"
#include "platform/process.h"
#include "platform/reload_signal.h"
#include "services/manager.h"
#include "util/background.h"

namespace vq::services {

namespace {

std::string trim(std::string s) {
  const auto a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(a, b - a + 1);
}

// A start answers once the master process exists, before Nginx has read
// its configuration. Signalled before it sets up its handlers, the master
// dies of the signal; before its loop blocks them, the reload may be lost
// until some other signal comes. Both are past once its first worker runs.
// Looking for workers reads every process on the system, so a master seen
// with workers once (known by its pid and start time, which a reused pid
// does not share) is not looked at again.
void awaitWorkers(int master, std::chrono::milliseconds limit) {
  static std::mutex mu;
  static std::optional<std::pair<int, std::uint64_t>> ready;  // GUARDED_BY(mu)
  const auto started = platform::processStartTime(master);
  const auto self = started ? std::optional(std::pair{master, *started}) : std::nullopt;
  {
    std::lock_guard lock(mu);
    if (self && ready == self) return;
  }
  const bool seen = pollUntil(
      [&] {
        return !platform::processDescendants(master).empty() || !platform::processAlive(master);
      },
      limit, std::chrono::milliseconds(20));
  if (seen && self && platform::processAlive(master)) {
    std::lock_guard lock(mu);
    ready = self;
  }
}

}  // namespace

vq::Status Manager::reloadNginx() {
  return reloadNginx(true);
}

vq::Status Manager::reloadTestedNginx() {
  return reloadNginx(false);
}

vq::Status Manager::reloadNginx(bool prepareAndTest) {
  const int pid = pidOf("nginx");
  if (pid < 1 || !platform::processAlive(pid)) return fail("Nginx 未运行，请先启动");
  awaitWorkers(pid, timing_.nginxReadyLimit);
  if (prepareAndTest) {
    if (auto st = prep_.nginx(root_, cfg()); !st) return st;
    Outcome test = testNginxCurrent();
    if (!test.status) {
      // Without the program there is no output: the cause is the status.
      const std::string cause = trim(test.text);
      return failf("Nginx 配置检测未通过: {}", cause.empty() ? test.status.error().message : cause);
    }
  }
  // The master's pid is known: a signal spares a second parse of the whole
  // configuration, which is what "-s reload" costs. Without signals (Windows)
  // the command asks.
  auto signalled = platform::signalReload(pid);
  if (signalled || !signalled.error().is(platform::kNoReloadSignal)) return signalled;
  Outcome out = runCmd(nginxSignalCommand(root_, cfg(), gen::nginxExe(root_, cfg()), "reload"),
                       timing_.commandLimit);
  return out.status;
}

Outcome Manager::testNginxCurrent() {
  const fs::path exe = gen::nginxExe(root_, cfg());
  if (!gen::fileExists(exe)) return {"", fail("未找到 nginx")};
  return runCmd(nginxTestCommand(root_, cfg(), exe), timing_.nginxTestLimit);
}

Outcome Manager::testNginx() {
  const fs::path exe = gen::nginxExe(root_, cfg());
  if (!gen::fileExists(exe)) return {"", fail("未找到 nginx")};
  if (auto st = prep_.nginx(root_, cfg()); !st) return {"", st};
  return testNginxCurrent();
}

}  // namespace vq::services
