#include "app/app.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/banner.h"
#include "app/flags.h"
#include "app/root.h"
#include "app/startup.h"
#include "auth/login_code.h"
#include "auth/password.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/process_extra.h"
#include "platform/root_lock.h"
#include "platform/stop_request.h"
#include "util/log.h"
#include "util/text.h"

namespace vq::app {

namespace {

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

template <class... Args>
int fatal(fmt::format_string<Args...> f, Args&&... args) {
  logf(f, std::forward<Args>(args)...);
  return 1;
}

int runServiceMode(const Flags& flags, const fs::path& root) {
  auto exe = platform::executablePath();
  if (!exe) return fatal("获取自身可执行文件路径失败: {}", exe.error().message);
  if (auto st = startup::runServiceHost(flags.svcname, root, *exe); !st) {
    return fatal("以服务方式启动失败: {}", st.error().message);
  }
  return 0;
}

// Files that a failed step leaves as they were; the panel serves with what exists.
void generateFiles(const fs::path& root, const config::Config& cfg) {
  startup::ensureMaintenancePage(root);
  if (auto st = startup::generateNginx(root, cfg); !st)
    logf("生成 nginx 配置失败: {}", st.error().message);
  // The generator patches hand-edited site files as it passes them; this
  // reaches them also when it stopped before.
  startup::ensureSiteAccessLogs(root, cfg);
  // After the generator, which writes an empty deny list when it is missing.
  startup::writeBanList(root, cfg);
  // Brought to this root's values at every start: an older build's or
  // another root's file (a copy) would run the server on the wrong account,
  // folders or port.
  if (auto st = startup::refreshMySQLIni(root, cfg); !st)
    logf("生成 my.ini 失败: {}", st.error().message);
  // Nobody edits this one by hand: it follows config.json at every start,
  // which may have been edited while the panel was down.
  if (auto st = startup::generateMySQLBackupOptions(root, cfg); !st)
    logf("生成 MySQL 备份连接文件失败: {}", st.error().message);
  if (auto st = startup::refreshRedisConf(root, cfg); !st)
    logf("生成 redis.conf 失败: {}", st.error().message);
  if (auto st = startup::ensurePHPIni(root, cfg); !st)
    logf("初始化 php.ini 失败: {}", st.error().message);
}

// The root folder is one panel's at a time: a lock of its own on a file
// under panel/run, which the system drops when the process ends.
fs::path rootLockFile(const fs::path& root) {
  return root / "panel" / "run" / "panel.lock";
}

// A panel restart starts its new copy while it still holds the root and the
// address; the lock file then names it as handing over, and the new copy
// waits for it to end. It tries once more after the end was seen.
class Predecessor {
 public:
  explicit Predecessor(const fs::path& lockFile) {
    auto holder = platform::readLockHolder(lockFile);
    if (holder && holder->handingOver && holder->pid != platform::currentProcessId()) {
      pid_ = holder->pid;
    }
  }
  bool handsOver() const { return pid_ > 0; }
  bool worthWaitingFor() {
    if (pid_ <= 0) return false;
    if (platform::processAlive(pid_)) return true;
    return graceLeft_-- > 0;
  }

 private:
  int pid_ = 0;
  int graceLeft_ = 1;
};

// How long a new copy waits for the panel that hands the root over: the
// listener's own bind attempts (40, 250 ms apart).
constexpr int kLockAttempts = 40;
constexpr std::chrono::milliseconds kLockRetryDelay{250};

std::string busyRootLine(const fs::path& root, const fs::path& lockFile) {
  auto holder = platform::readLockHolder(lockFile);
  return fmt::format("面板启动失败: 根目录 {} 已由另一个面板进程管理（pid {}），本进程退出",
                     platform::pathToUtf8(root), holder ? holder->pid : 0);
}

// The lock on a root whose lock file did not exist yet, taken once the
// address has proved free and before anything under the root is written.
// (An existing file is locked before the address is tried, so that a
// second panel on the root says so rather than that the address is taken.)
Result<platform::RootLock> holdRoot(const fs::path& root, Predecessor& before) {
  const fs::path file = rootLockFile(root);
  if (auto st = platform::makeDirs(file.parent_path()); !st)
    return fail(st.error().wrap("创建目录失败: "));
  for (int attempt = 1;; ++attempt) {
    auto lock = platform::RootLock::take(file, true);
    if (lock) return lock;
    if (!lock.error().is(platform::kLockBusy)) {
      return fail(lock.error().wrap("面板启动失败: 无法锁定根目录: "));
    }
    if (attempt >= kLockAttempts || !before.worthWaitingFor()) {
      return fail(busyRootLine(root, file));
    }
    std::this_thread::sleep_for(kLockRetryDelay);
  }
}

// A stop request (platform/stop_request.h) and the server it stops: the
// server comes only after the root and the address are held, and a request
// that came before is carried out as soon as it is there. The stop ends the
// process; the main thread, whose serving ends with it, waits for that.
class PanelStop {
 public:
  // On the watcher's thread.
  void request() {
    startup::PanelServer* server = nullptr;
    {
      std::lock_guard lock(mu_);
      requested_ = true;
      server = server_;
    }
    if (server) server->stopAndExit();
  }
  void serverReady(startup::PanelServer& server) {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      server_ = &server;
      now = requested_;
    }
    if (now) server.stopAndExit();
  }
  // After serving has ended: a stop under way ends the process itself;
  // otherwise the server is about to go, and a later request leaves it be.
  void serverEnded() {
    std::unique_lock lock(mu_);
    if (!requested_) {
      server_ = nullptr;
      return;
    }
    ended_.wait(lock, [] { return false; });
  }

 private:
  std::mutex mu_;                  // guards the fields below; a leaf lock
  std::condition_variable ended_;  // never signalled: the stop ends the process
  bool requested_ = false;
  startup::PanelServer* server_ = nullptr;
};

int runPanelMode(const fs::path& root) {
  // Before any thread starts, which then all leave the stop signals to the
  // watcher.
  PanelStop panelStop;
  auto watcher = platform::StopRequests::watch([&panelStop] { panelStop.request(); });
  // A panel that cannot be asked to stop still serves: the service host
  // and the console end it by force then.
  if (!watcher) logf("无法接收停止请求: {}", watcher.error().message);
  const fs::path passwordFile = config::passwordFile(root);
  const bool passwordMissing = definitelyMissing(passwordFile);
  const fs::path lockFile = rootLockFile(root);

  // Nothing is written or started before the root and the address are this
  // panel's: a panel that cannot serve leaves everything as it was.
  auto saved = startup::readConfig(root);
  if (!saved) return fatal("{}", saved.error().message);
  startup::takeServiceChildRestart();
  Predecessor before(lockFile);
  std::optional<platform::RootLock> lock;
  if (auto early = platform::RootLock::take(lockFile, false)) {
    lock = std::move(*early);
  } else if (early.error().is(platform::kLockBusy) && !before.handsOver()) {
    return fatal("{}", busyRootLine(root, lockFile));
  }
  // The address is tried before anything else; the server binds it for
  // good before anything is written or started.
  for (int attempt = 1;; ++attempt) {
    auto st = startup::tryListen(*saved);
    if (st) break;
    if (attempt >= kLockAttempts || !before.worthWaitingFor()) {
      return fatal("面板启动失败: {}", st.error().message);
    }
    std::this_thread::sleep_for(kLockRetryDelay);
  }
  if (!lock) {
    auto held = holdRoot(root, before);
    if (!held) return fatal("{}", held.error().message);
    lock = std::move(*held);
  }
  (void)lock->writeHolder(false);
  startup::setHandoverHook([&lock](bool handingOver) { (void)lock->writeHolder(handingOver); });

  // Outlives the manager, whose end stops and joins the delayed start.
  auto shared = std::make_shared<config::Shared>();
  shared->cfg = std::move(*saved);
  std::shared_ptr<services::Manager> mgr = startup::newManager(root, *shared);
  auto server = startup::newServer(root, *shared, mgr.get());
  if (auto st = server->listen(); !st) return fatal("面板启动失败: {}", st.error().message);

  startup::removeStaleSaves(root, shared->cfg);
  auto loaded = startup::loadConfig(root);
  if (!loaded) return fatal("加载配置失败: {}", loaded.error().message);
  shared->cfg = std::move(*loaded);
  for (const auto& site : shared->cfg.refusedSites) {
    logf("站点 {} 未启用: {}", site.name, config::kDeviceSiteName);
  }
  if (auto st = startup::ensureDirs(root, shared->cfg); !st) {
    return fatal("创建目录失败: {}", st.error().message);
  }
  if (auto st = startup::closeBackups(root); !st)
    logf("收紧备份文件权限失败: {}", st.error().message);
  if (auto st = startup::ensureRedisPassword(root, shared->cfg); !st)
    logf("{}", st.error().message);
  generateFiles(root, shared->cfg);
  startup::warmVersions(mgr.get());

  auto checks = componentChecks(
      root, shared->cfg, [&](std::string_view key) { return startup::binaryPath(mgr.get(), key); });
  writeOut(bannerText(root, shared->cfg, checks));
  if (passwordMissing) logLine(defaultAccountNotice(passwordFile, shared->cfg.admin.username));

  // A stop asked for during the start-up above is carried out here, before
  // anything is started beside this thread.
  panelStop.serverReady(*server);
  // Before the server goes, on every way out from here.
  struct ServerInUse {
    PanelStop& stop;
    ~ServerInUse() { stop.serverEnded(); }
  } inUse{panelStop};

  // The components start two seconds after start-up, beside the server,
  // each outcome logged under the same prefix, a failure's quoted log
  // lines too.
  startup::startAllLater(mgr.get(), std::chrono::seconds(2), [](const std::string& outcome) {
    for (const auto line : splitFileLines(outcome)) logf("[自动启动] {}", line);
  });
  if (auto st = server->run(); !st) return fatal("面板启动失败: {}", st.error().message);
  return 0;
}

}  // namespace

bool definitelyMissing(const fs::path& path) {
  // A link that leads nowhere stands there all the same (a junction on
  // Windows too, which the C++ library there does not see).
  const auto info = platform::entryInfo(path);
  return !info && info.error().is(platform::kNotFound);
}

int stopAllServices(const fs::path& root) {
  auto loaded = startup::loadConfig(root);
  if (!loaded) return fatal("加载配置失败: {}", loaded.error().message);
  auto shared = std::make_shared<config::Shared>();
  shared->cfg = std::move(*loaded);
  auto mgr = startup::newManager(root, *shared);
  writeOut(fmt::format("根目录: {}\n", platform::pathToUtf8(root)));
  for (const auto& line : startup::stopAll(mgr.get())) writeOut(fmt::format("[停止] {}\n", line));
  writeOut("全部业务服务已停止。\n");
  return 0;
}

// Prints a one-time login code for a new browser while the login throttle
// refuses it. Only someone who can run this program on the machine (and
// write the root's configuration) gets one.
int printLoginCode(const fs::path& root) {
  if (definitelyMissing(auth::passwordFile(root)))
    return fatal("根目录 {} 下没有面板账号文件，请用 -root 指定面板的根目录",
                 platform::pathToUtf8(root));
  auto code = auth::issueLoginCode(root, std::chrono::system_clock::now());
  if (!code) return fatal("{}", code.error().message);
  writeOut(fmt::format("一次性登录码: {}\n", *code));
  writeOut(fmt::format(
      "{} 分钟内有效，只能使用一次：在登录页填入账号、密码和此登录码即可登录。\n",
      std::chrono::duration_cast<std::chrono::minutes>(auth::kLoginCodeLifetime).count()));
  return 0;
}

int runMain(const std::vector<std::string>& args) {
  platform::prepareProcess();
  const std::string program = args.empty() ? "varnoke" : args.front();
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());

  ParseResult parsed = parseFlags(program, rest);
  if (parsed.kind != ParseResult::Kind::kOk) {
    writeErr(parsed.text);
    return parsed.exitCode;
  }
  const Flags& flags = parsed.flags;
  const fs::path root = resolveRoot(flags.root);

  if (isStopMode(flags)) return stopAllServices(root);
  if (isLoginCodeMode(flags)) return printLoginCode(root);
  if (flags.service) return runServiceMode(flags, root);
  return runPanelMode(root);
}

}  // namespace vq::app
