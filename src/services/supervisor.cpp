// Starting and watching the components; stopping them is in stop.cpp.
#include <fmt/chrono.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <thread>

#include "gen/gen.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/process_extra.h"
#include "platform/process_group.h"
#include "platform/site_account.h"
#include "services/manager.h"
#include "services/pid_record.h"
#include "util/text.h"

namespace vq::services {

namespace {

constexpr uintmax_t kLogLimit = 20971520;  // a larger log is deleted at the next start
// How often a waiter looks up from its child to see whether the manager goes.
constexpr std::chrono::milliseconds kWaitStep{250};

std::string localTime(const char* format) {
  const std::time_t now = std::time(nullptr);
  return fmt::format(fmt::runtime(format), fmt::localtime(now));
}

// Failures are ignored: the log is a convenience, never a reason to fail.
void appendLog(const fs::path& path, std::string_view text) {
  (void)platform::appendFile(path, text, fs::perms(0644));
}

// Words of a line that tells why a program could not start, in lower case;
// a warning is no such line, whatever it quotes.
constexpr std::string_view kCauseWords[] = {"error",  "fatal",   "couldn't", "could not",
                                            "cannot", "can't",   "failed",   "emerg",
                                            "crit",   "refused", "in use"};

bool tellsCause(std::string_view line) {
  const std::string low = lowerAscii(line);
  if (low.find("warning") != std::string::npos) return false;
  for (auto word : kCauseWords) {
    if (low.find(word) != std::string::npos) return true;
  }
  return false;
}

// What a start's process wrote to its log (from offset on, where its own
// output begins), for the answer of a start that failed: its last lines,
// after the lines before them that tell why it failed (a PHP that cannot
// listen says so first, then warns for every extension it cannot load).
std::string lastLogLines(const fs::path& log, std::uintmax_t offset) {
  constexpr std::uintmax_t kReadBytes = 65536;
  constexpr std::size_t kTailLines = 12;
  constexpr std::size_t kCauseLines = 6;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log, ec);
  if (ec || size <= offset) return {};
  const std::uintmax_t from = std::max(offset, size - std::min(size, kReadBytes));
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A cut at the front drops the partial first line.
  if (from > offset) {
    const auto nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }
  std::vector<std::string_view> lines;
  for (auto line : splitFileLines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  const std::size_t tailFrom = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::vector<std::string_view> causes;
  for (std::size_t i = 0; i < tailFrom; ++i) {
    if (tellsCause(lines[i])) causes.push_back(lines[i]);
  }
  if (causes.size() > kCauseLines) causes.erase(causes.begin(), causes.end() - kCauseLines);
  std::string out;
  auto add = [&](std::string_view line) {
    if (!out.empty()) out += '\n';
    out += line;
  };
  for (auto line : causes) add(line);
  if (!causes.empty()) add("...");
  for (std::size_t i = tailFrom; i < lines.size(); ++i) add(lines[i]);
  return out;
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
  auto out = platform::runCommand(commandSpec(c, platform::WindowMode::kHiddenNoWindow, limit));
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
      return failf("未找到 Nginx 可执行文件（请放入 {}）", platform::pathToUtf8(p.nginxPrefix));
    }
    if (auto st = prep_.nginx(root_, c); !st) return fail(st.error());
  } else if (key == "php") {
    if (!gen::fileExists(p.phpExe)) {
      return failf("未找到 {}（请放入 {}）", platform::pathToUtf8(p.phpExe.filename()),
                   platform::pathToUtf8(p.phpDir));
    }
    if (auto st = prep_.php(root_, c); !st) return fail(st.error());
  } else if (key == "mysql") {
    if (!gen::fileExists(p.mysqld)) {
      return failf("未找到 mysqld（请放入 {}）", platform::pathToUtf8(p.svc / "mysql"));
    }
    if (!c.mySqlInitialized(root_)) {
      return fail("MySQL 数据目录尚未初始化，请先在数据库管理页点击“初始化”");
    }
    if (auto st = prep_.mysqlConf(root_, c); !st)
      return fail(st.error().wrap("生成 my.ini 失败: "));
  } else if (key == "redis") {
    if (!gen::fileExists(p.redisExe)) {
      return failf("未找到 redis-server（请放入 {}）", platform::pathToUtf8(p.redisDir));
    }
    if (auto st = ensureRedisPassword(root_, shared_.cfg); !st) return fail(st.error());
    if (auto st = prep_.redisConf(root_, c); !st)
      return fail(st.error().wrap("生成 redis.conf 失败: "));
  } else if (key == "tomcat") {
    if (!tomcatInstalled())
      return failf("未找到 tomcat（请放入 {}）", platform::pathToUtf8(p.tomcatHome));
    if (f.javaExe.empty())
      return failf("未找到 JDK8（请将 JDK 放入 {}/jdk8）", platform::pathToUtf8(p.svc));
    if (auto st = prep_.tomcat(root_, c); !st) return fail(st.error());
  } else {
    return failf("未知服务: {}", key);
  }
  // Facts again: the preparation may have just written the file they read.
  return buildStartSpec(key, root_, c, facts(), hostOS());
}

vq::Status Manager::start(std::string_view key) {
  return start(key, nullptr);
}

vq::Status Manager::start(std::string_view key, std::unique_lock<std::mutex>& configLock) {
  return start(key, &configLock);
}

vq::Status Manager::start(std::string_view key, std::unique_lock<std::mutex>* configLock) {
  Launched launched;
  Status st;
  {
    std::lock_guard lock(mu_);
    st = startLocked(key, launched);
  }
  if (configLock) configLock->unlock();
  if (!st) {
    // Launched, yet failed: it must not run on unrecorded.
    if (launched.watch) abandonStart(key, launched);
    return st;
  }
  if (!launched.watch) return ok();  // it runs already
  if (auto judged = judgeStart(key, launched); !judged || key != "mysql") return judged;
  // The server answers: a root anyone may use is closed now, before site
  // code finds it.
  if (configLock) configLock->lock();
  Status closed = closeOpenMySqlRoot();
  const RunSettings now = runSettings(key, cfg());
  if (configLock) configLock->unlock();
  if (!closed) return fail(closed.error().wrap("MySQL 已启动，但"));
  if (now.password != launched.password) recordRunSettings(key, now);
  return ok();
}

void Manager::recordRunSettings(std::string_view key, const RunSettings& settings) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return;
  it->second.settings = settings;
  // Without it a stop asks with the old password, is refused and ends the
  // server by force.
  (void)writePidRecord(key, it->second, PidHandling::kPanel);
}

void Manager::abandonStart(std::string_view key, const Launched& l) {
  {
    std::lock_guard lock(mu_);
    wanted_[std::string(key)] = false;
  }
  StartWatch& w = *l.watch;
  auto endedWithin = [&](std::chrono::milliseconds limit) {
    std::unique_lock lock(w.mu);
    return w.cv.wait_for(lock, limit, [&] { return w.ended; });
  };
  auto running = [&] {
    {
      std::lock_guard lock(w.mu);
      if (w.ended) return false;
    }
    // Collected a moment ago, its number may be another's already.
    return !l.start || samePidProcess(l.pid, *l.start);
  };
  // Asked first (servers shut down cleanly on it), then ended by force.
  if (running()) {
    const bool asked = platform::terminateProcess(l.pid).has_value();
    if (!(asked && endedWithin(timing_.stopPoll)) && running()) {
      (void)killTree(l.pid);
      (void)endedWithin(timing_.leftoverWait);
    }
  }
  // Workers it forked meanwhile.
  (void)endGroup(l.pid, l.start, l.program, true, timing_.groupGrace);
}

Manager::StartSign Manager::startSign(const Launched& l) const {
  const auto group = platform::processGroupMembers(l.pid, l.start);
  auto groupListensOn = [&](int64_t port) {
    if (port <= 0) return false;
    for (int h : platform::processesListeningOn(static_cast<int>(port))) {
      if (std::find(group.begin(), group.end(), h) != group.end()) return true;
    }
    return false;
  };
  if (l.alsoPort > 0) {
    if (!groupListensOn(l.alsoPort)) return StartSign::kNotYet;
    // Tomcat opens its shutdown port only once its connectors have bound
    // (or failed to): a port that is not its own by then never will be.
    return groupListensOn(l.port) ? StartSign::kUp : StartSign::kNeverListens;
  }
  if (l.up == UpSign::kWorkers) {
    return platform::processDescendants(l.pid).empty() ? StartSign::kNotYet : StartSign::kUp;
  }
  if (!groupListensOn(l.port)) return StartSign::kNotYet;
  if (l.up == UpSign::kAnswers && !mysqlAnswers(l.port, l.password)) return StartSign::kNotYet;
  return StartSign::kUp;
}

vq::Status Manager::judgeStart(std::string_view key, const Launched& l) {
  StartWatch& w = *l.watch;
  const auto deadline = std::chrono::steady_clock::now() + timing_.startWindow;
  // A live process is up at the end of its window, or, with a second sign
  // to give, once it gives it; one that has not by some time later never
  // listened.
  const bool mustAnswer = l.up == UpSign::kAnswers;
  const auto upBy = l.alsoPort > 0 ? deadline + timing_.alsoListensLimit
                    : mustAnswer   ? deadline + timing_.answerLimit
                                   : deadline;
  std::string exitText;
  bool neverListens = false;
  {
    std::unique_lock lock(w.mu);
    for (;;) {
      const auto next = std::min(upBy, std::chrono::steady_clock::now() + timing_.startCheck);
      if (w.cv.wait_until(lock, next, [&] { return w.ended; })) break;
      StartSign sign = StartSign::kUp;
      if (std::chrono::steady_clock::now() < upBy) {
        lock.unlock();
        sign = startSign(l);
        lock.lock();
      } else if (l.alsoPort > 0 || mustAnswer) {
        sign = StartSign::kNeverListens;
      }
      if (w.ended) break;
      if (sign == StartSign::kUp) {
        w.judged = true;
        return ok();
      }
      if (sign == StartSign::kNeverListens) {
        neverListens = true;
        break;
      }
    }
    w.judged = true;
    exitText = w.exitText;
  }
  {
    // Reported as failed: a stop or a later start decides what comes next.
    std::lock_guard lock(mu_);
    wanted_[std::string(key)] = false;
  }
  // A component with a log of its own says there why it failed.
  auto startTail = [&] {
    std::string tail =
        l.causeLog.empty() ? std::string() : lastLogLines(l.causeLog, l.causeLogOffset);
    return tail.empty() ? lastLogLines(l.log, l.logOffset) : tail;
  };
  if (neverListens) {
    // What it said while starting, before its shutdown adds to the log.
    const std::string tail = startTail();
    abandonStart(key, l);
    const std::string what = mustAnswer ? fmt::format("端口 {} 上未能应答", l.port)
                                        : fmt::format("未能监听端口 {}", l.port);
    if (tail.empty()) return failf("{}，已结束启动的进程", what);
    return failf("{}，已结束启动的进程，日志末尾:\n{}", what, tail);
  }
  const std::string tail = startTail();
  if (tail.empty()) return failf("启动后随即退出（{}）", exitText);
  return failf("启动后随即退出（{}），日志末尾:\n{}", exitText, tail);
}

vq::Status Manager::writePidRecord(std::string_view key, const Entry& e, PidHandling handling) {
  if (auto st = platform::makeDirs(runDir_); !st) return st;
  // Nginx reads and rewrites the file itself as one number.
  PidRecord r{.pid = e.pid, .start = std::nullopt, .settings = std::nullopt};
  if (handling == PidHandling::kPanel) {
    r.start = e.start;
    r.settings = e.settings;
  }
  // A password the component was started with is kept as the configuration
  // file keeps it: readable by the panel's account only.
  const bool secret = r.settings && !r.settings->password.empty();
  return platform::writeFileAtomic(pidFile(key), formatPidRecord(r),
                                   fs::perms(secret ? 0600 : 0644));
}

vq::Status Manager::startLocked(std::string_view key, Launched& launched) {
  const std::string k(key);
  const Found known = findLocked(key);
  if (known.alive) {
    wanted_[k] = true;
    return ok();
  }
  if (key == "mysql" && mysqlInitRunning_) return fail("MySQL 正在初始化");
  entries_.erase(k);
  // A start supersedes a restart that is still due.
  respawn_.erase(k);

  auto s = spec(key);
  if (!s) return fail(s.error());

  const fs::path log = logFile(key);
  if (auto st = platform::makeDirs(log.parent_path()); !st)
    return fail(st.error().wrap("打开日志失败: "));
  std::error_code ec;
  if (fs::is_regular_file(log, ec) && fs::file_size(log, ec) > kLogLimit) fs::remove(log, ec);
  const std::string header =
      fmt::format("\n===== {} 启动 {} =====\n{} {}\n", localTime("{:%Y-%m-%d %H:%M:%S}"), k,
                  platform::pathToUtf8(s->exe), joinArgs(s->args));
  if (auto st = platform::appendFile(log, header, fs::perms(0644)); !st) {
    return fail(st.error().wrap("打开日志失败: "));
  }
  std::error_code sizeError;
  const std::uintmax_t outputFrom = fs::file_size(log, sizeError);
  std::error_code causeError;
  const std::uintmax_t causeFrom = s->causeLog.empty() ? 0 : fs::file_size(s->causeLog, causeError);

  // A master that ended (killed, crashed) may leave workers holding the
  // port, on which the new one would fail to listen.
  const RunSettings settings = runSettings(key, cfg());
  Found old = known.pid > 0 ? known : ended_[k];
  std::vector<int64_t> ports{settings.port};
  if (old.settings && old.settings->port != settings.port) ports.push_back(old.settings->port);
  (void)endLeftovers(key, old, ports, std::chrono::milliseconds(0));
  ended_.erase(k);

  // A component whose folders are not its account's would abort on them,
  // or, started anyway, write where it should not: no start then.
  if (const auto lines = handOverToAccount(*s, root_); !lines.empty()) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    (void)platform::appendFile(log, text + "\n", fs::perms(0644));
    return fail("启动失败: " + text);
  }

  platform::LaunchSpec ls;
  ls.program = s->exe;
  ls.args = s->args;
  ls.dir = s->dir;
  ls.environment =
      mergeEnv(s->env, componentEnvironment(platform::currentEnvironment(), hostOS()), hostOS());
  ls.input = platform::StreamMode::kNull;
  ls.output = platform::StreamMode::kAppendFile;
  ls.outputFile = log;
  // A session of its own: components outlive the panel and must not receive
  // the signals of its terminal (Ctrl+C ends the panel, not the web stack),
  // and its workers stay findable by the group after the master ended.
  ls.newProcessGroup = true;
  ls.window = platform::WindowMode::kHiddenNoWindow;
  ls.runAs = s->runAs;
  auto proc = platform::launch(ls);
  if (!proc) return fail(proc.error().wrap("启动失败: "));

  auto shared = std::make_shared<platform::Process>(std::move(*proc));
  const int pid = shared->pid();
  Entry e{shared, pid, k, std::nullopt, settings};
  if (auto t = platform::processStartTime(pid)) e.start = *t;
  entries_[k] = e;
  wanted_[k] = true;
  startedAt_[k] = std::chrono::steady_clock::now();
  // Without its record the component would be lost to the next panel run
  // (and to a stop from another process): such a start fails, and the
  // caller ends the process again.
  const Status recorded = writePidRecord(key, e, s->pid);
  auto watch = std::make_shared<StartWatch>();
  watch->judged = launched.answersNobody;
  // Refused only while the manager goes; the component runs on unwatched.
  (void)tasks_.start("process waiter", [this, k, shared, watch](std::stop_token stop) {
    waiter(stop, k, shared, watch);
  });
  launched = Launched{.pid = pid,
                      .start = e.start,
                      .watch = watch,
                      .program = s->exe,
                      .log = log,
                      .logOffset = sizeError ? 0 : outputFrom,
                      .port = settings.port,
                      .up = s->up,
                      .alsoPort = s->alsoListens,
                      .password = settings.password,
                      .causeLog = s->causeLog,
                      .causeLogOffset = causeError ? 0 : causeFrom,
                      .answersNobody = launched.answersNobody};
  if (!recorded) {
    return fail(recorded.error().wrap("无法写入 pid 文件: ").message + "，已结束刚启动的进程");
  }
  return ok();
}

void Manager::waiter(std::stop_token stop, std::string key, std::shared_ptr<platform::Process> proc,
                     std::shared_ptr<StartWatch> watch) {
  Result<std::optional<platform::ExitStatus>> status = std::optional<platform::ExitStatus>();
  while (!stop.stop_requested()) {
    status = proc->waitFor(kWaitStep);
    if (!status || *status) break;
  }
  if (status && !*status) return;  // the manager goes; the component runs on
  const int pid = proc->pid();
  bool restart = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    const bool ours = it != entries_.end() && it->second.pid == pid;
    if (ours) {
      // Not vouched for as a whole: by the time a start or stop looks at it,
      // its group may be gone and the number another group's.
      ended_[key] = Found{pid, false, it->second.start, it->second.settings, false};
      entries_.erase(it);
    }
    // PHP without a master process simply ends (after its request quota, or
    // when it fails): bring it back unless a stop was asked for. A stop from
    // anywhere, the stop mode of another process included, removes the pid
    // file first, so a file that still names this process means none came.
    // One that ends within its start window failed to start: its start
    // answers so, and it is not brought back.
    bool judged = false;
    {
      std::lock_guard watchLock(watch->mu);
      judged = watch->judged;
    }
    restart = ours && key == "php" && wanted_[key] && judged && pidFileNames(key, pid);
    if (restart) {
      respawn_[key] = pid;
      auto& b = backoff_[key];
      const bool quick = std::chrono::steady_clock::now() - startedAt_[key] <
                         std::chrono::milliseconds(timing_.phpBackoffMax);
      b = (!quick || b.count() == 0) ? timing_.phpBackoff : std::min(b * 2, timing_.phpBackoffMax);
      delay = b;
    } else if (ours) {
      removePidFileIfHolds(key, pid);
    }
  }
  const fs::path log = logFile(key);
  if (status && !(*status)->success()) {
    appendLog(log, fmt::format("[{}] 进程退出: {}\n", localTime("{:%H:%M:%S}"), (*status)->text()));
  } else if (!status) {
    appendLog(log,
              fmt::format("[{}] 进程退出: {}\n", localTime("{:%H:%M:%S}"), status.error().message));
  }
  {
    // After the exit line, which the start's answer quotes.
    std::lock_guard lock(watch->mu);
    watch->ended = true;
    watch->exitText = status ? (*status)->text() : status.error().message;
  }
  watch->cv.notify_all();
  if (restart) {
    appendLog(log, fmt::format("[{}] 进程意外结束，{} 毫秒后自动重新启动\n",
                               localTime("{:%H:%M:%S}"), delay.count()));
    restartAfterExit(stop, key, pid, delay);
  }
}

void Manager::restartAfterExit(std::stop_token stop, const std::string& key, int endedPid,
                               std::chrono::milliseconds delay) {
  if (!sleepFor(stop, delay)) return;
  auto due = [&] {
    auto it = respawn_.find(key);
    return wanted_[key] && it != respawn_.end() && it->second == endedPid;
  };
  {
    // Checked before the configuration lock too: after a stop the task ends
    // without touching anything else.
    std::lock_guard lock(mu_);
    if (!due()) return;
  }
  Launched launched;
  launched.answersNobody = true;
  Status st;
  {
    // A background task: it takes the configuration lock like every other one.
    std::lock_guard cfgLock(shared_.mu);
    std::lock_guard lock(mu_);
    if (!due()) return;
    respawn_.erase(key);
    // The pid file went meanwhile: a stop from another process.
    if (!pidFileNames(key, endedPid)) return;
    st = startLocked(key, launched);
  }
  if (!st) {
    if (launched.watch) abandonStart(key, launched);
    appendLog(logFile(key), fmt::format("[{}] 自动重新启动失败: {}\n", localTime("{:%H:%M:%S}"),
                                        st.error().message));
  }
}

std::vector<std::string> Manager::startAll() {
  std::vector<std::string> lines;
  for (const auto& key : serviceNames()) {
    if (!installed(key)) continue;
    if (key == "mysql" && mysqlInitRunning()) {
      lines.push_back("mysql 正在初始化，已跳过");
      continue;
    }
    if (key == "mysql" && !cfg().mySqlInitialized(root_)) {
      lines.push_back("mysql 尚未初始化数据目录，已跳过");
      continue;
    }
    if (auto st = start(key); st) {
      lines.push_back(key + " 已启动");
    } else {
      lines.push_back(key + " 启动失败: " + st.error().message);
    }
  }
  return lines;
}

void Manager::startAllLater(std::chrono::milliseconds delay,
                            std::function<void(const std::string&)> report) {
  auto start = [this, delay, report = std::move(report)](std::stop_token stop) {
    if (!sleepFor(stop, delay)) return;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(shared_.mu);
      lines = startAll();
    }
    for (const auto& line : lines) report(line);
  };
  (void)tasks_.start("delayed start", std::move(start));
}

}  // namespace vq::services
