// Stopping the components: the stop request with the settings a component
// was started with, the terminate signal, the end by force, and what is left
// of a component's process group once its master is gone.
#include <set>
#include <thread>

#include "gen/gen.h"
#include "platform/os.h"
#include "platform/process_extra.h"
#include "platform/process_group.h"
#include "platform/reload_signal.h"
#include "redisc/client.h"
#include "services/manager.h"

namespace vq::services {

std::string stopNote(StopWay way) {
  switch (way) {
    case StopWay::kNotRunning:
    case StopWay::kAsked:
      return "";
    case StopWay::kTerminated:
      return "（停止请求未生效，已用终止信号停止）";
    case StopWay::kKilled:
      return "（未能正常停止，已强制结束）";
    case StopWay::kLeftovers:
      return "（已结束残留进程）";
  }
  return "";
}

vq::Status Manager::killTree(int pid) const {
  // On Windows the platform layer runs taskkill /T /F and, where taskkill
  // cannot end trees (Wine's knows no /T), ends the tree itself: running
  // taskkill here alone left the component running when it failed.
  return platform::killProcessTree(pid);
}

bool Manager::samePidProcess(int pid, uint64_t startTime) const {
  auto now = platform::processStartTime(pid);
  return now && *now == startTime;
}

bool Manager::politeStop(std::string_view key, StopMethod method, const Found& f) {
  const auto& c = cfg();
  // The settings it was started with first; the configuration's when they
  // differ (a password changed on the server itself, say).
  std::vector<RunSettings> tries;
  if (f.settings) tries.push_back(*f.settings);
  if (const RunSettings now = runSettings(key, c); tries.empty() || tries.front() != now) {
    tries.push_back(now);
  }
  switch (method) {
    case StopMethod::kNginxQuit: {
      // The master's pid is known: the signal asks it without a parse of the
      // files, which a file broken on disk would fail.
      auto signalled = platform::signalQuit(f.pid);
      if (signalled || !signalled.error().is(platform::kNoReloadSignal)) {
        return signalled.has_value();
      }
      return runCmd(nginxSignalCommand(root_, c, gen::nginxExe(root_, c), "quit"),
                    timing_.commandLimit)
          .status.has_value();
    }
    case StopMethod::kNone:
      return false;
    case StopMethod::kTerminate:
      return platform::terminateProcess(f.pid).has_value();
    case StopMethod::kMySQLAdmin:
      for (const auto& s : tries) {
        CommandLine cmd = mysqlShutdownCommand(root_, c, s, hostOS());
        if (!gen::fileExists(cmd.program)) return false;
        if (runCmd(cmd, timing_.commandLimit).status) return true;
      }
      return false;
    case StopMethod::kRedisShutdown:
      for (const auto& s : tries) {
        if (redisc::shutdown(fmt::format("127.0.0.1:{}", s.port), s.password)) return true;
      }
      return false;
    case StopMethod::kTomcatStop: {
      // The launch without a start's preparation, whose check of the
      // shutdown port would move the port the running Tomcat listens on.
      const StartSpec s = buildStartSpec(key, root_, c, facts(), hostOS());
      if (s.exe.empty()) return false;
      return runCmd(tomcatStopCommand(s), timing_.commandLimit).status.has_value();
    }
  }
  return false;
}

int Manager::endGroup(int leader, std::optional<std::uint64_t> start, const fs::path& program,
                      bool leaderVerified, std::chrono::milliseconds grace) {
  if (leader <= 1) return 0;
  auto members = [&] {
    std::vector<int> out;
    for (int pid : platform::processGroupMembers(leader, start)) {
      // Once the leader is gone only the program vouches for a member, unless
      // the panel knew the leader as the component's.
      if (pid == platform::currentProcessId()) continue;
      if (leaderVerified || platform::processRunsProgram(pid, program)) out.push_back(pid);
    }
    return out;
  };
  auto waitUntilGone = [&](std::chrono::milliseconds limit) {
    std::vector<int> left;
    (void)pollUntil([&] { return (left = members()).empty(); }, limit, timing_.pollStep);
    return left;
  };
  int ended = 0;
  for (int pid : waitUntilGone(grace)) ended += killTree(pid).has_value();
  // Its sockets close only as it goes: a start that follows must find the
  // port free.
  if (ended > 0) (void)waitUntilGone(timing_.leftoverWait);
  return ended;
}

int Manager::endLeftovers(std::string_view key, const Found& old, const std::vector<int64_t>& ports,
                          std::chrono::milliseconds grace) {
  const fs::path program = binaryPath(key);
  if (program.empty()) return 0;
  int ended = 0;
  std::set<int> leaders;
  if (old.pid > 0 && !platform::processAlive(old.pid)) {
    leaders.insert(old.pid);
    ended += endGroup(old.pid, old.start, program, old.ours, grace);
  }
  // A group whose master ended before this panel knew of it still holds the
  // port: its members run the program and their group's leader is gone.
  for (int64_t port : ports) {
    for (int holder : platform::processesListeningOn(static_cast<int>(port))) {
      if (!platform::processRunsProgram(holder, program)) continue;
      const int leader = platform::processGroupLeader(holder);
      if (leader <= 1 || leader == holder || platform::processAlive(leader)) continue;
      if (!leaders.insert(leader).second) continue;
      ended += endGroup(leader, std::nullopt, program, false, std::chrono::milliseconds(0));
    }
  }
  return ended;
}

StopWay Manager::endProcess(std::string_view key, StopMethod method, const Found& f) {
  const std::uint64_t start = f.start.value_or(0);
  // Every liveness test also checks that the pid still names the process we
  // set out to stop, so a number taken over meanwhile is never signalled.
  auto running = [&] {
    return platform::processAlive(f.pid) && (!f.start || samePidProcess(f.pid, start));
  };
  auto waitGone = [&] {
    return pollUntil([&] { return !running(); }, timing_.stopPoll, timing_.pollStep);
  };
  const bool asked = politeStop(key, method, f);
  // A request that failed is not waited for where the terminate signal can
  // follow; Windows has none, and waits as before.
  if ((asked || platform::isWindows()) && waitGone()) return StopWay::kAsked;
  bool signalled = false;
  if (!platform::isWindows() && method != StopMethod::kTerminate && running()) {
    // Redis saves and MySQL shuts down cleanly on it, Nginx and Tomcat end.
    signalled = platform::terminateProcess(f.pid).has_value();
    if (signalled && waitGone()) return StopWay::kTerminated;
  }
  if (!running()) return signalled ? StopWay::kTerminated : StopWay::kAsked;
  (void)killTree(f.pid);
  std::this_thread::sleep_for(timing_.afterKill);
  // PHP on Windows has no other way to end.
  return method == StopMethod::kNone ? StopWay::kAsked : StopWay::kKilled;
}

Result<StopWay> Manager::stop(std::string_view key) {
  const std::string k(key);
  const StartSpec row = buildStartSpec(key, root_, cfg(), LaunchFacts{}, hostOS());
  // Nginx's own quit command reads the pid file: it goes after the request.
  const bool fileFirst = row.pid != PidHandling::kPanelAndComponent;
  Found f;
  {
    std::lock_guard lock(mu_);
    wanted_[k] = false;
    respawn_.erase(k);
    f = findLocked(key);
    if (f.pid <= 0) f = ended_[k];
    // Before the process is asked to end: a panel that watches it then knows
    // that a stop ended it, and does not bring it back.
    if (fileFirst) removePidFileIfHolds(key, f.pid);
  }
  StopWay way = f.alive ? endProcess(key, row.stop, f) : StopWay::kNotRunning;
  // What is left of its group goes too (the master is gone by now).
  std::vector<int64_t> ports{runSettings(key, cfg()).port};
  if (f.settings && f.settings->port != ports.front()) ports.push_back(f.settings->port);
  const auto grace = f.alive ? timing_.groupGrace : std::chrono::milliseconds(0);
  if (endLeftovers(key, f, ports, grace) > 0 &&
      (way == StopWay::kNotRunning || way == StopWay::kAsked)) {
    way = StopWay::kLeftovers;
  }

  std::lock_guard lock(mu_);
  ended_.erase(k);
  auto it = entries_.find(k);
  if (it != entries_.end() && it->second.pid == f.pid) {
    entries_.erase(it);
    it = entries_.end();
  }
  // A start that came in meanwhile owns the pid file now.
  if (it == entries_.end()) removePidFileIfHolds(key, f.pid);
  return way;
}

Result<StopWay> Manager::restart(std::string_view key) {
  StopWay way = StopWay::kNotRunning;
  if (pidOf(key) > 0) {
    way = *stop(key);
    std::this_thread::sleep_for(timing_.restartPause);
  }
  if (auto st = start(key); !st) return fail(st.error());
  return way;
}

std::vector<std::string> Manager::stopAll() {
  std::vector<std::string> lines;
  for (const char* key : {"nginx", "php", "tomcat", "redis", "mysql"}) {
    const bool known = pidOf(key) > 0;
    // Also without a pid file: a master that ended may have left its group.
    const StopWay way = *stop(key);
    if (known || way != StopWay::kNotRunning) {
      lines.push_back(std::string(key) + " 已停止" + stopNote(way));
    }
  }
  return lines;
}

}  // namespace vq::services
