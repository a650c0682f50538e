// Starting, stopping and watching the components.
#include <fmt/chrono.h>

#include <ctime>
#include <thread>

#include "gen/gen.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/process_extra.h"
#include "platform/wincmd.h"
#include "redisc/client.h"
#include "services/manager.h"

namespace vq::services {

namespace {

constexpr uintmax_t kLogLimit = 20971520;  // a larger log is deleted at the next start

std::string localTime(const char* format) {
  const std::time_t now = std::time(nullptr);
  return fmt::format(fmt::runtime(format), fmt::localtime(now));
}

// Failures are ignored: the log is a convenience, never a reason to fail.
void appendLog(const fs::path& path, std::string_view text) {
  (void)appendFile(path, text, fs::perms(0644));
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

Outcome Manager::runCmd(const CommandLine& c, std::chrono::milliseconds limit) const {
  platform::CommandSpec spec{
      .program = c.program,
      .args = c.args,
      .dir = c.dir,
      .environment = c.env.empty()
                         ? std::nullopt
                         : std::optional(mergeEnv(c.env, platform::currentEnvironment(), hostOS())),
      .envOverrides = {},
      .window = platform::WindowMode::kHiddenNoWindow,
      .timeout = limit};
  auto out = platform::runCommand(spec);
  if (!out) return {"", fail(out.error())};
  if (auto f = out->failure()) return {out->output, fail(*f)};
  return {out->output, ok()};
}

Result<StartSpec> Manager::spec(std::string_view key) {
  const auto& c = cfg();
  const ComponentPaths p = componentPaths(root_, c, hostOS());
  const LaunchFacts f = facts();
  if (key == "nginx") {
    if (!gen::fileExists(f.nginxExe)) {
      return failf("未找到 Nginx 可执行文件（请放入 {}）", p.nginxPrefix.string());
    }
    if (auto st = prep_.nginx(root_, c); !st) return fail(st.error());
  } else if (key == "php") {
    if (!gen::fileExists(p.phpExe)) {
      return failf("未找到 {}（请放入 {}）", p.phpExe.filename().string(), p.phpDir.string());
    }
    if (auto st = prep_.php(root_, c); !st) return fail(st.error());
  } else if (key == "mysql") {
    if (!gen::fileExists(p.mysqld)) {
      return failf("未找到 mysqld（请放入 {}）", (p.svc / "mysql").string());
    }
    if (!c.MySQLInitialized(root_)) {
      return fail("MySQL 数据目录尚未初始化，请先在数据库管理页点击“初始化”");
    }
  } else if (key == "redis") {
    if (!gen::fileExists(p.redisExe)) {
      return failf("未找到 redis-server（请放入 {}）", p.redisDir.string());
    }
    std::error_code ec;
    if (!fs::exists(p.redisConf, ec)) {
      if (auto st = prep_.redisConf(root_, c); !st) return fail(st.error());
    }
  } else if (key == "tomcat") {
    if (!TomcatInstalled()) return failf("未找到 tomcat（请放入 {}）", p.tomcatHome.string());
    if (f.javaExe.empty()) return failf("未找到 JDK8（请将 JDK 放入 {}/jdk8）", p.svc.string());
    if (auto st = prep_.tomcat(root_, c); !st) return fail(st.error());
  } else {
    return failf("未知服务: {}", key);
  }
  // Facts again: the preparation may have just written the file they read.
  return buildStartSpec(key, root_, c, facts(), hostOS());
}

vq::Status Manager::Start(std::string_view key) {
  return startImpl(key, false);
}

vq::Status Manager::startImpl(std::string_view key, bool onlyIfWanted) {
  std::lock_guard lock(mu_);
  if (onlyIfWanted && !wanted_[std::string(key)]) return ok();
  return startLocked(key);
}

vq::Status Manager::startLocked(std::string_view key) {
  const std::string k(key);
  const int known = pidOfLocked(key);
  if (known > 0 && platform::processAlive(known)) {
    wanted_[k] = true;
    return ok();
  }
  entries_.erase(k);

  auto s = spec(key);
  if (!s) return fail(s.error());

  const fs::path log = logFile(key);
  if (auto st = makeDirs(log.parent_path()); !st) return fail(st.error().wrap("打开日志失败: "));
  std::error_code ec;
  if (fs::is_regular_file(log, ec) && fs::file_size(log, ec) > kLogLimit) fs::remove(log, ec);
  const std::string header =
      fmt::format("\n===== {} 启动 {} =====\n{} {}\n", localTime("{:%Y-%m-%d %H:%M:%S}"), k,
                  s->exe.string(), joinArgs(s->args));
  if (auto st = appendFile(log, header, fs::perms(0644)); !st) {
    return fail(st.error().wrap("打开日志失败: "));
  }

  platform::LaunchSpec ls;
  ls.program = s->exe;
  ls.args = s->args;
  ls.dir = s->dir;
  if (!s->env.empty()) ls.environment = mergeEnv(s->env, platform::currentEnvironment(), hostOS());
  ls.input = platform::StreamMode::kNull;
  ls.output = platform::StreamMode::kAppendFile;
  ls.outputFile = log;
  // Components outlive the panel and must not receive the signals of its
  // terminal (Ctrl+C ends the panel, not the web stack).
  ls.newProcessGroup = true;
  ls.window = platform::WindowMode::kHiddenNoWindow;
  auto proc = platform::launch(ls);
  if (!proc) return fail(proc.error().wrap("启动失败: "));

  auto shared = std::make_shared<platform::Process>(std::move(*proc));
  const int pid = shared->pid();
  entries_[k] = Entry{shared, pid, k};
  wanted_[k] = true;
  startedAt_[k] = std::chrono::steady_clock::now();
  if (makeDirs(runDir_)) {
    (void)writeFileAtomic(pidFile(key), std::to_string(pid), fs::perms(0644));
  }
  std::thread([self = shared_from_this(), k, shared] { self->waiter(k, shared); }).detach();
  return ok();
}

void Manager::waiter(std::string key, std::shared_ptr<platform::Process> proc) {
  auto status = proc->wait();
  const int pid = proc->pid();
  bool ours = false;
  bool restart = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.pid == pid) {
      ours = true;
      entries_.erase(it);
      removePidFileIfHolds(key, pid);
    }
    // PHP without a master process simply ends (after its request quota, or
    // when it fails): bring it back unless a stop was asked for.
    if (ours && key == "php" && wanted_[key]) {
      restart = true;
      auto& b = backoff_[key];
      const bool quick = std::chrono::steady_clock::now() - startedAt_[key] <
                         std::chrono::milliseconds(timing_.phpBackoffMax);
      b = (!quick || b.count() == 0) ? timing_.phpBackoff : std::min(b * 2, timing_.phpBackoffMax);
      delay = b;
    }
  }
  const fs::path log = logFile(key);
  if (status && !status->success()) {
    appendLog(log, fmt::format("[{}] 进程退出: {}\n", localTime("{:%H:%M:%S}"), status->text()));
  } else if (!status) {
    appendLog(log,
              fmt::format("[{}] 进程退出: {}\n", localTime("{:%H:%M:%S}"), status.error().message));
  }
  if (restart) {
    appendLog(log, fmt::format("[{}] 进程意外结束，{} 毫秒后自动重新启动\n",
                               localTime("{:%H:%M:%S}"), delay.count()));
    restartAfterExit(key, delay);
  }
}

void Manager::restartAfterExit(std::string key, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  {
    // Checked before the configuration lock too: after a stop the task ends
    // without touching anything else.
    std::lock_guard lock(mu_);
    if (!wanted_[key]) return;
  }
  // A background task: it takes the configuration lock like every other one,
  // and the start checks under the table lock that no stop came meanwhile.
  std::lock_guard cfgLock(shared_.mu);
  if (auto st = startImpl(key, true); !st) {
    appendLog(logFile(key), fmt::format("[{}] 自动重新启动失败: {}\n", localTime("{:%H:%M:%S}"),
                                        st.error().message));
  }
}

vq::Status Manager::killTree(int pid) const {
  if (!platform::isWindows()) return platform::killProcessTree(pid);
  // taskkill can take long on a loaded machine; the bound only guards
  // against a run that never returns.
  const CommandLine c{.program = std::string(platform::wincmd::kTaskkill),
                      .args = platform::wincmd::taskkillTreeArgs(pid),
                      .dir = {},
                      .env = {}};
  return runCmd(c, timing_.longLimit).status;
}

bool Manager::samePidProcess(int pid, uint64_t startTime) const {
  auto now = platform::processStartTime(pid);
  return now && *now == startTime;
}

void Manager::gracefulStop(std::string_view key, StopMethod method, int pid) {
  const auto& c = cfg();
  switch (method) {
    case StopMethod::kNginxQuit: {
      Outcome out = runCmd(nginxSignalCommand(root_, c, gen::NginxExe(root_, c), "quit"),
                           timing_.commandLimit);
      // -s quit parses the configuration first and fails on a broken file;
      // on POSIX the master also shuts down on the terminate signal.
      if (!out.status && !platform::isWindows()) (void)platform::terminateProcess(pid);
      break;
    }
    case StopMethod::kNone:
      break;
    case StopMethod::kMySQLAdmin: {
      CommandLine cmd = mysqlShutdownCommand(root_, c, hostOS());
      if (gen::fileExists(cmd.program)) (void)runCmd(cmd, timing_.commandLimit);
      break;
    }
    case StopMethod::kRedisShutdown:
      (void)redisc::Shutdown(fmt::format("127.0.0.1:{}", c.redis.port), c.redis.password);
      break;
    case StopMethod::kTomcatStop: {
      auto s = spec(key);
      if (!s) break;
      Outcome out = runCmd(tomcatStopCommand(*s), timing_.commandLimit);
      // Tomcat's stop needs a shutdown port, which packaged server.xml files
      // often switch off; on POSIX the JVM also shuts Tomcat down cleanly on
      // the terminate signal.
      if (!out.status && !platform::isWindows()) (void)platform::terminateProcess(pid);
      break;
    }
  }
}

vq::Status Manager::Stop(std::string_view key) {
  const std::string k(key);
  int pid = 0;
  uint64_t startTime = 0;
  bool alive = false;
  {
    std::lock_guard lock(mu_);
    wanted_[k] = false;
    pid = pidOfLocked(key);
    if (pid > 0 && platform::processAlive(pid)) {
      if (auto t = platform::processStartTime(pid)) {
        startTime = *t;
        alive = true;
      }
    }
  }
  if (alive) {
    const StartSpec row = buildStartSpec(key, root_, cfg(), LaunchFacts{}, hostOS());
    gracefulStop(key, row.stop, pid);
    // Every liveness test also checks that the pid still names the process
    // we set out to stop, so a number taken over meanwhile is never killed.
    auto running = [&] { return platform::processAlive(pid) && samePidProcess(pid, startTime); };
    const auto until = std::chrono::steady_clock::now() + timing_.stopPoll;
    while (std::chrono::steady_clock::now() < until && running()) {
      std::this_thread::sleep_for(timing_.pollStep);
    }
    if (running()) {
      (void)killTree(pid);
      std::this_thread::sleep_for(timing_.afterKill);
    }
  }
  std::lock_guard lock(mu_);
  auto it = entries_.find(k);
  if (it != entries_.end() && it->second.pid == pid) {
    entries_.erase(it);
    it = entries_.end();
  }
  // A start that came in meanwhile owns the pid file now.
  if (it == entries_.end()) {
    std::error_code ec;
    if (pid > 0) {
      removePidFileIfHolds(key, pid);
    } else {
      fs::remove(pidFile(key), ec);
    }
  }
  return ok();
}

vq::Status Manager::Restart(std::string_view key) {
  if (pidOf(key) > 0) {
    (void)Stop(key);
    std::this_thread::sleep_for(timing_.restartPause);
  }
  return Start(key);
}

std::vector<std::string> Manager::StartAll() {
  std::vector<std::string> lines;
  for (const auto& key : ServiceNames()) {
    if (!Installed(key)) continue;
    if (key == "mysql" && !cfg().MySQLInitialized(root_)) {
      lines.push_back("mysql 尚未初始化数据目录，已跳过");
      continue;
    }
    if (auto st = Start(key); st) {
      lines.push_back(key + " 已启动");
    } else {
      lines.push_back(key + " 启动失败: " + st.error().message);
    }
  }
  return lines;
}

std::vector<std::string> Manager::StopAll() {
  std::vector<std::string> lines;
  for (const char* key : {"nginx", "php", "tomcat", "redis", "mysql"}) {
    if (pidOf(key) <= 0) continue;
    (void)Stop(key);
    lines.push_back(std::string(key) + " 已停止");
  }
  return lines;
}

}  // namespace vq::services
