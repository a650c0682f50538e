#pragma once
// The calls start-up makes into the other units, one function each, so
// that the start-up order in app.cpp reads as a list and every unit is
// wired in exactly one place.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace vq::services {
class Manager;
}

namespace vq::app::startup {

namespace fs = std::filesystem;

// The configuration file's settings, nothing written (before the root is
// held); fails also on a damaged password file, with one line to log.
Result<config::Config> readConfig(const fs::path& root);
// The configuration with the password file applied (created on first run).
Result<config::Config> loadConfig(const fs::path& root);
// Temporaries of saves cut off by a kill (panel mode only, once the root
// is held: the stop mode runs beside a live panel).
void removeStaleSaves(const fs::path& root, const config::Config& cfg);
Status ensureDirs(const fs::path& root, const config::Config& cfg);

// Generation steps; each failure is logged by the caller and survived.
// The maintenance page copy logs its own failures.
void ensureMaintenancePage(const fs::path& root);
Status generateNginx(const fs::path& root, const config::Config& cfg);
// Every site's Nginx file names its access log, for the statistics; a file
// that cannot be patched only leaves its site without statistics.
void ensureSiteAccessLogs(const fs::path& root, const config::Config& cfg);
// my.ini and redis.conf in the generator's form with this root's values, hand-added
// lines kept.
Status refreshMySQLIni(const fs::path& root, const config::Config& cfg);
Status generateMySQLBackupOptions(const fs::path& root, const config::Config& cfg);
Status refreshRedisConf(const fs::path& root, const config::Config& cfg);
// The backups under panel/backup, and the folder the backup scripts write
// them in first, closed to all but their owner.
Status closeBackups(const fs::path& root);
// A Redis password where none is configured, saved before redis.conf is
// written with it.
Status ensureRedisPassword(const fs::path& root, config::Config& cfg);
Status ensurePHPIni(const fs::path& root, const config::Config& cfg);
// The Nginx deny list from the IP bans in force, before anything starts
// Nginx, so that bans hold from its first request; logs its own failures.
void writeBanList(const fs::path& root, const config::Config& cfg);

// The service manager for the shared configuration.
std::shared_ptr<services::Manager> newManager(const fs::path& root, config::Shared& cfg);
// Runs the components' version probes in the background, so the first
// status query finds them cached.
void warmVersions(services::Manager* mgr);

// The program path of a component ("nginx", "php", "mysql", "redis",
// "tomcat"), empty when none is known.
fs::path binaryPath(services::Manager* mgr, std::string_view key);

// After the delay, in the background, starts every installed component and
// reports one result line per component; the manager owns the task.
void startAllLater(services::Manager* mgr, std::chrono::milliseconds delay,
                   std::function<void(const std::string&)> report);
// Stops every component that has a pid file; one line per component.
std::vector<std::string> stopAll(services::Manager* mgr);

// Hands the process to the service host until the service stops.
Status runServiceHost(const std::string& name, const fs::path& root, const fs::path& exe);

// Builds the server object with every feature's routes and serves until
// serving ends.
class PanelServer {
 public:
  virtual ~PanelServer() = default;
  // Binds the address and holds it (waiting out a predecessor's handover).
  virtual Status listen() = 0;
  virtual Status run() = 0;
  // The stop on request (server/stop.h): ends the process with status 0.
  [[noreturn]] virtual void stopAndExit() = 0;
};

// Opens and closes a listener on the configured address as the server will
// open it: "面板地址 {} 监听失败: {}" when it cannot.
Status tryListen(const config::Config& cfg);
// What a restart calls to hand the root over (true) or keep it (false).
void setHandoverHook(std::function<void(bool)> mark);
// Under the service host: whether the host started this process, and then
// the restart ends it for the host to start the new copy.
void takeServiceChildRestart();
std::unique_ptr<PanelServer> newServer(const fs::path& root, config::Shared& cfg,
                                       services::Manager* mgr);

}  // namespace vq::app::startup
