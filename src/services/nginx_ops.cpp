// Nginx's configuration test and reload.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "gen/gen.h"
#include "platform/os.h"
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
      [&] { return !platform::processChildren(master).empty() || !platform::processAlive(master); },
      limit, std::chrono::milliseconds(5));
  if (seen && self && platform::processAlive(master)) {
    std::lock_guard lock(mu);
    ready = self;
  }
}

// When each master last took a reload, as the panel saw it. The master
// starts that reload's workers one after another after the first, which is
// all the panel waits for; a reload asked for meanwhile is held by the
// master (see signalReload), and so are the workers it starts then. A poll
// that does not run in time (a loaded machine) would miss that hold: a
// reload close behind the last first lets the master finish starting its
// workers, which costs nothing, as the master would hold the signal for
// that time and more.
class RecentReloads {
 public:
  void taken(int master) {
    std::lock_guard lock(mu_);
    at_[master] = std::chrono::steady_clock::now();
  }

  void settle(int master) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kRecent = std::chrono::seconds(1);
    constexpr auto kQuiet = std::chrono::milliseconds(20);
    {
      std::lock_guard lock(mu_);
      auto at = at_.find(master);
      if (at == at_.end() || Clock::now() - at->second > kRecent) return;
    }
    // Workers that end meanwhile (the ones replaced) do not count: only
    // one the master starts does.
    const std::vector<int> first = platform::processChildren(master);
    const bool starting = std::any_of(first.begin(), first.end(), [&](int pid) {
      auto age = platform::processAge(pid);
      return age && *age < kQuiet + std::chrono::milliseconds(10);
    });
    if (!starting) return;
    std::set<int> seen(first.begin(), first.end());
    auto since = Clock::now();
    (void)pollUntil(
        [&] {
          for (int pid : platform::processChildren(master)) {
            if (seen.insert(pid).second) since = Clock::now();
          }
          return Clock::now() - since >= kQuiet;
        },
        kRecent, std::chrono::milliseconds(2));
  }

 private:
  std::mutex mu_;
  std::map<int, std::chrono::steady_clock::time_point> at_;  // GUARDED_BY(mu_)
};

RecentReloads& recentReloads() {
  static RecentReloads recent;
  return recent;
}

// What the error log says from offset on (the whole of it when it was
// replaced meanwhile): the first [emerg] line, without its time and process
// numbers, or nothing.
std::string firstEmergLine(const fs::path& log, std::uintmax_t offset) {
  constexpr std::string_view kEmerg = "[emerg] ";
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log, ec);
  if (ec) return {};
  std::ifstream in(log, std::ios::binary);
  if (size >= offset) in.seekg(static_cast<std::streamoff>(offset));
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(kEmerg);
    if (at == std::string::npos || in.eof()) continue;  // an unfinished last line waits
    std::string_view text = std::string_view(line).substr(at + kEmerg.size());
    // "4242#4242: bind() to ... failed"
    if (const auto colon = text.find(": ");
        colon != std::string_view::npos && text.substr(0, colon).find(' ') == std::string::npos) {
      text.remove_prefix(colon + 2);
    }
    return trim(std::string(text));
  }
  return {};
}

// Linux lists a process's children and its pending signals cheaply; on
// Windows each look is a snapshot of every process, and no signal is held.
constexpr auto kReloadPoll = std::chrono::milliseconds(platform::isWindows() ? 20 : 1);

}  // namespace

vq::Status Manager::signalReload(int master, ReloadWait wait) {
  // Nginx answers the signal on its own time: it has taken the new files once
  // its master runs workers it did not have before; it refused them (a port
  // it cannot bind, a file it cannot open) when it logs an [emerg] line, and
  // serves on with the old ones.
  const fs::path errorLog = gen::nginxErrorLog(root_, cfg());
  std::error_code ec;
  std::uintmax_t offset = fs::file_size(errorLog, ec);
  if (ec) offset = 0;
  recentReloads().settle(master);
  const std::vector<int> before = platform::processChildren(master);

  // The master's pid is known: a signal spares a second parse of the whole
  // configuration, which is what "-s reload" costs. Without signals (Windows)
  // the command asks.
  auto signalled = platform::signalReload(master);
  if (!signalled && signalled.error().is(platform::kNoReloadSignal)) {
    signalled = runCmd(nginxSignalCommand(root_, cfg(), gen::nginxExe(root_, cfg()), "reload"),
                       timing_.commandLimit)
                    .status;
  }
  if (!signalled) return signalled;

  // A refusal is judged once the log has been quiet for a while: the master
  // retries a port it cannot bind (500 ms apart) before it gives up, and
  // lines of a reload refused just before this one may still come, after
  // which the master takes this signal and runs new workers.
  constexpr auto kQuiet = std::chrono::milliseconds(1000);
  constexpr auto kSettleLimit = std::chrono::milliseconds(5000);
  using Clock = std::chrono::steady_clock;
  bool taken = false;
  std::string refusal;
  Clock::time_point refusedAt, quietSince;
  std::uintmax_t lastSize = offset;
  std::set<int> older(before.begin(), before.end());
  // The master parses the whole configuration before it runs new workers:
  // asked every millisecond, the answer is seen as it comes. It takes the
  // signal only once it is idle: busy with the reload before (it starts
  // that reload's workers one after another, milliseconds apart, then
  // rests 100 ms), it holds the signal, and every worker it runs meanwhile
  // is the earlier reload's.
  const auto limit = wait == ReloadWait::kTrial ? timing_.nginxTestLimit : timing_.commandLimit;
  (void)pollUntil(
      [&] {
        const std::vector<int> children = platform::processChildren(master);
        if (platform::reloadPending(master)) {
          older.insert(children.begin(), children.end());
          return false;
        }
        for (int pid : children) {
          taken |= !older.contains(pid);
        }
        if (taken || !platform::processAlive(master)) return true;
        const auto now = Clock::now();
        std::error_code sizeError;
        const std::uintmax_t size = fs::file_size(errorLog, sizeError);
        if (refusal.empty()) {
          if (size == lastSize) return false;
          lastSize = size;
          refusal = firstEmergLine(errorLog, offset);
          refusedAt = quietSince = now;
          return !refusal.empty() && wait == ReloadWait::kTrial;
        }
        if (size != lastSize) {
          lastSize = size;
          quietSince = now;
        }
        return now - quietSince >= kQuiet || now - refusedAt >= kSettleLimit;
      },
      limit, kReloadPoll);
  if (taken) {
    recentReloads().taken(master);
    return ok();
  }
  if (!refusal.empty()) return fail(refusal, std::string(kNginxReloadRefused));
  if (!platform::processAlive(master)) return fail("Nginx 在重载时退出");
  return fail(fmt::format("Nginx 在 {} 秒内没有启用新配置",
                          std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
              std::string(kNginxReloadUnanswered));
}

vq::Status Manager::reloadNginx() {
  return reloadNginx(true);
}

vq::Status Manager::reloadTestedNginx() {
  return reloadNginx(false);
}

vq::Status Manager::reloadNginxAsTest() {
  const int pid = pidOf("nginx");
  if (pid < 1 || !platform::processAlive(pid)) return fail("Nginx 未运行");
  awaitWorkers(pid, timing_.nginxReadyLimit);
  return signalReload(pid, ReloadWait::kTrial);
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
  return signalReload(pid, ReloadWait::kJudged);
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
