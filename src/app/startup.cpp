#include "app/startup.h"

#include "config/root_files.h"
#include "config/start_files.h"

#include "features/waf/ban_store.h"
#include "fileops/files_paths.h"
#include "fileops/staged_file.h"
#include "gen/gen.h"
#include "http/http_server.h"
#include "platform/site_account.h"
#include "routes/routes.h"
#include "server/restart.h"
#include "server/server.h"
#include "server/stop.h"
#include "services/manager.h"
#include "svchost/svchost.h"
#include "txn/maintenance.h"
#include "txn/nginx_regen.h"

namespace vq::app::startup {

Result<config::Config> readConfig(const fs::path& root) {
  return config::readForStart(root);
}

Result<config::Config> loadConfig(const fs::path& root) {
  return config::load(root);
}

void removeStaleSaves(const fs::path& root, const config::Config& cfg) {
  config::removeStaleSaves(root, cfg);
  // Uploads and extractions stage their files anywhere under the root (the
  // file manager reaches nothing outside it), Tomcat's uploads in its temp
  // folder, which may lie elsewhere.
  fileops::removeStagedLeftoversUnder(root);
  if (const fs::path temp = cfg.javaDir(root) / "temp"; !fileops::pathWithin(root, temp)) {
    fileops::removeStagedLeftoversUnder(temp);
  }
}

Status ensureDirs(const fs::path& root, const config::Config& cfg) {
  return cfg.ensureDirs(root);
}

void ensureMaintenancePage(const fs::path& root) {
  txn::ensureMaintenancePage(root);
}

Status generateNginx(const fs::path& root, const config::Config& cfg) {
  return gen::generateNginx(root, cfg);
}

void ensureSiteAccessLogs(const fs::path& root, const config::Config& cfg) {
  gen::ensureSiteAccessLogs(root, cfg);
}

Status refreshMySQLIni(const fs::path& root, const config::Config& cfg) {
  return gen::refreshMySqlIni(root, cfg);
}

Status generateMySQLBackupOptions(const fs::path& root, const config::Config& cfg) {
  return gen::generateMySqlBackupOptions(root, cfg);
}

Status refreshRedisConf(const fs::path& root, const config::Config& cfg) {
  return gen::refreshRedisConf(root, cfg);
}

Status closeBackups(const fs::path& root) {
  // The backup scripts write dumps and site archives in the staging folder
  // and move them into the backup folder; older scripts made both, and
  // what they hold, readable by everyone, site code included. Those
  // scripts make neither folder again once it exists, so a closed folder
  // stays closed to what they write in it.
  for (const fs::path& folder : {root / "panel" / "backup", root / "panel" / "temp" / "backup"}) {
    if (auto st = platform::closeFolderTree(folder); !st) return st;
  }
  return ok();
}

Status ensureRedisPassword(const fs::path& root, config::Config& cfg) {
  return services::ensureRedisPassword(root, cfg);
}

Status ensurePHPIni(const fs::path& root, const config::Config& cfg) {
  return gen::ensurePhpIni(root, cfg);
}

void writeBanList(const fs::path& root, const config::Config& cfg) {
  features::waf::writeBanListAtStart(root, cfg);
}

std::shared_ptr<services::Manager> newManager(const fs::path& root, config::Shared& cfg) {
  services::Preparers prep = services::defaultPreparers();
  prep.nginx = txn::prepareNginxStart;
  return services::newManager(root, cfg, std::move(prep));
}

void warmVersions(services::Manager* mgr) {
  if (mgr) mgr->warmVersions();
}

fs::path binaryPath(services::Manager* mgr, std::string_view key) {
  return mgr ? mgr->binaryPath(key) : fs::path();
}

void startAllLater(services::Manager* mgr, std::chrono::milliseconds delay,
                   std::function<void(const std::string&)> report) {
  if (mgr) mgr->startAllLater(delay, std::move(report));
}

std::vector<std::string> stopAll(services::Manager* mgr) {
  return mgr ? mgr->stopAll() : std::vector<std::string>{};
}

Status runServiceHost(const std::string& name, const fs::path& root, const fs::path& exe) {
  return svchost::runServiceHost(name, root, exe);
}

namespace {

// How long a stop waits for requests and background tasks: the service
// host ends the panel by force a little later.
constexpr std::chrono::seconds kStopLimit{3};

class HttpPanelServer : public PanelServer {
 public:
  HttpPanelServer(const fs::path& root, config::Shared& cfg, services::Manager* mgr)
      : server_(server::Server::create(root, cfg, mgr, routes::registerAllRoutes)) {}
  Status listen() override { return server_->listen(); }
  Status run() override { return server_->run(); }
  [[noreturn]] void stopAndExit() override { server::stopPanel(*server_, kStopLimit); }

 private:
  std::unique_ptr<server::Server> server_;
};

}  // namespace

Status tryListen(const config::Config& cfg) {
  const std::string addr = cfg.bindAddr();
  std::string host;
  uint16_t port = 0;
  if (!http::splitHostPort(addr, host, port)) {
    return failf("面板地址 {} 监听失败: listen tcp {}: missing port in address", addr, addr);
  }
  if (auto st = server::tryListen(host, port); !st) {
    return failf("面板地址 {} 监听失败: {}", addr, st.error().message);
  }
  return ok();
}

void setHandoverHook(std::function<void(bool)> mark) {
  server::setHandoverHook(std::move(mark));
}

void takeServiceChildRestart() {
  if (svchost::takeServiceChildMark()) server::setRestartByExit(svchost::kRestartExitCode);
}

std::unique_ptr<PanelServer> newServer(const fs::path& root, config::Shared& cfg,
                                       services::Manager* mgr) {
  return std::make_unique<HttpPanelServer>(root, cfg, mgr);
}

}  // namespace vq::app::startup
