// The status query in two steps: the plan, taken under the configuration
// lock, and the states read through it without that lock.
#include <fmt/format.h>

#include "gen/gen.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "services/launch.h"
#include "services/manager.h"

namespace vq::services {

namespace {

// The places a plan depends on, as text: when they are the same, so are the
// programs found there (until a program is unpacked, which the refresh
// catches).
std::vector<std::string> planInputs(const fs::path& root, const config::Config& cfg) {
  const ComponentPaths p = componentPaths(root, cfg, hostOS());
  return {platform::pathToUtf8(p.svc),
          platform::pathToUtf8(p.nginxPrefix),
          platform::pathToUtf8(p.phpExe),
          platform::pathToUtf8(p.mysqld),
          platform::pathToUtf8(p.redisExe),
          platform::pathToUtf8(p.bootstrapJar),
          cfg.java.jdkDir,
          platform::pathToUtf8(cfg.mySqlDataDir(root)),
          std::to_string(cfg.nginx.port),
          std::to_string(cfg.php.port),
          std::to_string(cfg.mysql.port),
          std::to_string(cfg.redis.port),
          std::to_string(cfg.tomcat.port)};
}

}  // namespace

StatusPlan::Row Manager::planRow(std::string_view key) const {
  StatusPlan::Row row;
  row.key = std::string(key);
  row.port = port(key);
  row.binary = binaryPath(key);
  row.identity = identityOf(key);
  if (key == "tomcat") row.required = componentPaths(root_, cfg(), hostOS()).bootstrapJar;
  return row;
}

std::shared_ptr<const StatusPlan> Manager::statusPlan(std::shared_ptr<const StatusPlan> last) {
  auto from = planInputs(root_, cfg());
  const auto now = std::chrono::steady_clock::now();
  if (last && last->from == from && now - last->takenAt < kStatusPlanRefresh) return last;
  auto plan = std::make_shared<StatusPlan>();
  for (const auto& key : serviceNames()) plan->rows.push_back(planRow(key));
  plan->mysqlDataDir = cfg().mySqlDataDir(root_);
  plan->from = std::move(from);
  plan->takenAt = now;
  return plan;
}

std::vector<Info> Manager::statusAll(const StatusPlan& plan) {
  std::vector<Info> out;
  for (const auto& row : plan.rows) out.push_back(statusOfRow(row, plan.mysqlDataDir));
  return out;
}

Info Manager::statusOfRow(const StatusPlan::Row& row, const fs::path& mysqlDataDir) {
  const std::string_view key = row.key;
  Info info;
  info.name = row.key;
  info.title = serviceTitle(key);
  info.port = row.port;
  info.installed = isServiceName(key) && !row.binary.empty() && gen::fileExists(row.binary) &&
                   (row.required.empty() || gen::fileExists(row.required));
  info.path = platform::pathToUtf8(row.binary);
  info.version = versionFor(key, row.binary);

  {
    std::lock_guard lock(mu_);
    const Found f = findLocked(key, row.binary, row.identity);
    if (f.alive) {
      info.running = true;
      info.pid = f.pid;
    } else if (f.pid > 0) {
      // Only the pid file; a table entry stays until its waiter collects the
      // exit, and a PHP about to come back keeps its file until then.
      auto due = respawn_.find(info.name);
      if (due == respawn_.end() || due->second != f.pid) removePidFileIfHolds(key, f.pid);
    }
  }
  const std::string osDir(platform::osName());
  if (key == "mysql") {
    info.datadirReady = config::mySqlInitializedAt(mysqlDataDir);
    if (info.installed && !info.datadirReady) info.note = "数据目录未初始化";
  } else if (key == "tomcat" && !info.installed) {
    info.note = fmt::format("需要 service/{}/tomcat 与 service/{}/jdk8", osDir, osDir);
  }
  return info;
}

}  // namespace vq::services
