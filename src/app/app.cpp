#include "app/app.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include "app/banner.h"
#include "app/flags.h"
#include "app/root.h"
#include "app/startup.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "util/log.h"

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
  // After the generator, which writes an empty deny list when it is missing.
  startup::writeBanList(root, cfg);
  if (definitelyMissing(cfg.MySQLIni(root))) {
    if (auto st = startup::generateMySQLIni(root, cfg); !st)
      logf("生成 my.ini 失败: {}", st.error().message);
  }
  // Nobody edits this one by hand: it follows config.json at every start,
  // which may have been edited while the panel was down.
  if (auto st = startup::generateMySQLBackupOptions(root, cfg); !st)
    logf("生成 MySQL 备份连接文件失败: {}", st.error().message);
  if (definitelyMissing(cfg.RedisConf(root))) {
    if (auto st = startup::generateRedisConf(root, cfg); !st) {
      logf("生成 redis.conf 失败: {}", st.error().message);
    }
  }
  if (auto st = startup::ensurePHPIni(root, cfg); !st)
    logf("初始化 php.ini 失败: {}", st.error().message);
}

int runPanelMode(const fs::path& root) {
  const fs::path passwordFile = config::PasswordFile(root);
  const bool passwordMissing = definitelyMissing(passwordFile);

  startup::removeStaleSaves(root);
  auto loaded = startup::loadConfig(root);
  if (!loaded) return fatal("加载配置失败: {}", loaded.error().message);
  // Outlives the manager, whose end stops and joins the delayed start.
  auto shared = std::make_shared<config::Shared>();
  shared->cfg = std::move(*loaded);
  if (auto st = startup::ensureDirs(root, shared->cfg); !st) {
    return fatal("创建目录失败: {}", st.error().message);
  }
  generateFiles(root, shared->cfg);

  std::shared_ptr<services::Manager> mgr = startup::newManager(root, *shared);
  startup::warmVersions(mgr.get());
  auto server = startup::newServer(root, *shared, mgr.get());

  auto checks = componentChecks(
      root, shared->cfg, [&](std::string_view key) { return startup::binaryPath(mgr.get(), key); });
  writeOut(bannerText(root, shared->cfg, checks));
  if (passwordMissing) logLine(defaultAccountNotice(passwordFile, shared->cfg.admin.username));

  // The components start two seconds after start-up, beside the server,
  // each outcome logged on its own line.
  startup::startAllLater(mgr.get(), std::chrono::seconds(2),
                         [](const std::string& line) { logf("[自动启动] {}", line); });
  if (auto st = server->run(); !st) return fatal("面板启动失败: {}", st.error().message);
  return 0;
}

}  // namespace

bool definitelyMissing(const fs::path& path) {
  // A link that leads nowhere stands there all the same (a junction on
  // Windows too, which the C++ library there does not see).
  const auto info = entryInfo(path);
  return !info && info.error().is(kNotFound);
}

int stopAllServices(const fs::path& root) {
  auto loaded = startup::loadConfig(root);
  if (!loaded) return fatal("加载配置失败: {}", loaded.error().message);
  auto shared = std::make_shared<config::Shared>();
  shared->cfg = std::move(*loaded);
  auto mgr = startup::newManager(root, *shared);
  writeOut(fmt::format("根目录: {}\n", pathToUtf8(root)));
  for (const auto& line : startup::stopAll(mgr.get())) writeOut(fmt::format("[停止] {}\n", line));
  writeOut("全部业务服务已停止。\n");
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
  if (flags.service) return runServiceMode(flags, root);
  return runPanelMode(root);
}

}  // namespace vq::app
