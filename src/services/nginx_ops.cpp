// Nginx's configuration test and reload.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// What the error log (written at the notice level) says from offset on, the
// whole of it when it was replaced meanwhile. The master writes "start
// worker processes" only when it has taken a configuration; a worker it
// starts again after one died (killed by the kernel, say) comes with
// "start worker process N" alone, which says nothing of the files.
struct ReloadLog {
  bool taken = false;
  std::string refusal;     // the first [emerg] line, without its time and process numbers
  std::set<int> started;   // the workers the taken reload started
  std::set<int> quitting;  // workers that have said they are shutting down
};

ReloadLog readReloadLog(const fs::path& log, std::uintmax_t offset) {
  constexpr std::string_view kEmerg = "[emerg] ";
  constexpr std::string_view kTaken = "start worker processes";
  constexpr std::string_view kQuitting = "gracefully shutting down";
  constexpr std::string_view kReconfiguring = "reconfiguring";
  constexpr std::string_view kStarted = "start worker process ";
  ReloadLog out;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log, ec);
  if (ec) return out;
  std::ifstream in(log, std::ios::binary);
  if (size >= offset) in.seekg(static_cast<std::streamoff>(offset));
  // Lines before the master took the signal are an earlier reload's (a port
  // it retries, say): the answer is what follows "reconfiguring".
  bool reconfiguring = false;
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;  // an unfinished last line waits
    // "2026/01/02 03:04:05 [notice] 4242#4242: text"
    const auto level = line.find(" [");
    const auto close = line.find("] ", level);
    const auto colon = line.find(": ", level);
    if (level == std::string::npos || close == std::string::npos || colon == std::string::npos) {
      continue;
    }
    const std::string text = trim(line.substr(colon + 2));
    if (!reconfiguring) {
      reconfiguring = text.ends_with(kReconfiguring);
      continue;
    }
    if (line.compare(level + 1, kEmerg.size(), kEmerg) == 0) {
      if (out.refusal.empty() && !out.taken) out.refusal = text;
    } else if (text == kTaken) {
      if (out.refusal.empty()) out.taken = true;
    } else if (out.taken && text.starts_with(kStarted)) {
      out.started.insert(std::atoi(text.c_str() + kStarted.size()));
    } else if (text == kQuitting) {
      const auto pidEnd = line.find('#', close);
      if (pidEnd != std::string::npos && pidEnd < colon) {
        out.quitting.insert(std::atoi(line.substr(close + 2, pidEnd - close - 2).c_str()));
      }
    }
  }
  return out;
}

// Linux lists a process's children and its pending signals cheaply; on
// Windows each look is a snapshot of every process, and no signal is held.
constexpr auto kReloadPoll = std::chrono::milliseconds(platform::isWindows() ? 20 : 1);

}  // namespace

vq::Status Manager::signalReload(int master, ReloadWait wait) {
  // Nginx answers the signal on its own time, in its error log: it has taken
  // the new files once its master starts worker processes for them; it
  // refused them (a port it cannot bind, a file it cannot open) when it logs
  // an [emerg] line, and serves on with the old ones.
  const fs::path errorLog = gen::nginxErrorLog(root_, cfg());
  std::error_code ec;
  std::uintmax_t offset = fs::file_size(errorLog, ec);
  if (ec) offset = 0;
  recentReloads().settle(master);

  // The master's pid is known: a signal spares a second parse of the whole
  // configuration, which is what "-s reload" costs. Without signals (Windows)
  // the command asks.
  auto signalled = platform::signalReload(master);
  if (!signalled && signalled.error().is(platform::kNoReloadSignal)) {
    signalled = runCmd(nginxSignalCommand(root_, cfg(), gen::nginxExe(root_, cfg()), "reload"),
                       timing_.commandLimit)
                    .status;
  }
  if (!signalled || wait == ReloadWait::kNone) return signalled;

  // A refusal is judged once the log has been quiet for a while: the master
  // retries a port it cannot bind (500 ms apart) before it gives up. A trial
  // has its answer at the first [emerg] line after the master took the
  // signal, but for a port's. A taken reload is served once every worker it did not start
  // (one started again after a kill too) has stopped taking connections,
  // which each says as it does so, or has gone; one busy with a long
  // request is not waited for past a moment.
  constexpr auto kQuiet = std::chrono::milliseconds(1000);
  constexpr auto kSettleLimit = std::chrono::milliseconds(5000);
  constexpr auto kOldWorkersLimit = std::chrono::milliseconds(2000);
  using Clock = std::chrono::steady_clock;
  ReloadLog seen;
  std::optional<Clock::time_point> refusedAt, takenAt;
  Clock::time_point quietSince = Clock::now();
  std::uintmax_t lastSize = offset;
  const auto limit = wait == ReloadWait::kTrial ? timing_.nginxTestLimit : timing_.commandLimit;
  (void)pollUntil(
      [&] {
        if (!platform::processAlive(master)) return true;
        const auto now = Clock::now();
        std::error_code sizeError;
        const std::uintmax_t size = fs::file_size(errorLog, sizeError);
        if (!sizeError && size != lastSize) {
          lastSize = size;
          quietSince = now;
          seen = readReloadLog(errorLog, offset);
        }
        if (seen.taken) {
          if (!takenAt) takenAt = now;
          const std::vector<int> children = platform::processChildren(master);
          const bool oldOnesQuit = std::all_of(children.begin(), children.end(), [&](int pid) {
            return seen.started.contains(pid) || seen.quitting.contains(pid);
          });
          return oldOnesQuit || now - *takenAt >= kOldWorkersLimit;
        }
        if (seen.refusal.empty()) return false;
        if (!refusedAt) refusedAt = now;
        // A port is retried: the master could still bind it and take the
        // files, so only its last word counts.
        if (wait == ReloadWait::kTrial && seen.refusal.find("bind()") == std::string::npos) {
          return true;
        }
        return now - quietSince >= kQuiet || now - *refusedAt >= kSettleLimit;
      },
      limit, kReloadPoll);
  if (seen.taken) {
    recentReloads().taken(master);
    return ok();
  }
  if (!seen.refusal.empty()) return fail(seen.refusal, std::string(kNginxReloadRefused));
  if (!platform::processAlive(master)) return fail("Nginx 在重载时退出");
  return fail(fmt::format("Nginx 在 {} 秒内没有响应重载",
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

vq::Status Manager::askNginxReload() {
  const int pid = pidOf("nginx");
  if (pid < 1 || !platform::processAlive(pid)) return fail("Nginx 未运行");
  return signalReload(pid, ReloadWait::kNone);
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
