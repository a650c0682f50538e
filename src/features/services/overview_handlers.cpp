// The overview query: the panel, its folders and the component states.
#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "auditlog/audit.h"
#include "http/envelope.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "server/router.h"
#include "services/manager.h"
#include "util/text.h"
#include "util/version.h"

namespace vq::server {

// The component states are read under the configuration lock, as the status
// list of the service endpoints reads them.
namespace {

json::Value overviewServices(Server& s) {
  json::Value list = json::Value::array();
  if (!s.mgr) return list;
  std::lock_guard lock(s.cfg.mu);
  for (const auto& info : s.mgr->StatusAll()) list.push_back(services::infoJson(info));
  return list;
}

// True when the path can be queried, whatever stands there.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

int64_t countEntries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  int64_t n = 0;
  for (; !ec && it != end; it.increment(ec)) n++;
  return ec ? 0 : n;
}

struct DirRow {
  std::string_view key;
  std::string_view name;
  fs::path path;
};

void handleOverview(Server& s, Request&, ResponseWriter& w) {
  json::Value panel = json::Value::object();
  std::vector<DirRow> dirs;
  fs::path webapps;
  int64_t siteCount = 0;
  bool mysqlInitialized = false;
  {
    std::lock_guard lock(s.cfg.mu);
    const auto& c = s.cfg.cfg;
    const auto& root = s.root;
    panel["port"] = c.port;
    panel["version"] = std::string(kPanelVersion);
    panel["root"] = pathToUtf8(root);
    panel["os"] = fmt::format("{}/{}", platform::osName(), platform::archName());
    panel["startedAt"] = localTimeText(s.started);
    panel["admin"] = c.admin.username;
    panel["bind"] = c.panel.bind;
    panel["title"] = c.panel.title;
    panel["theme"] = c.panel.theme;
    dirs = {
        {"panel", "面板目录", root / "panel"},         {"service", "程序目录", c.ServiceDir(root)},
        {"www", "网站目录", c.WWWDir(root)},           {"data", "MySQL 数据", c.DataDir(root)},
        {"redis", "Redis 数据", c.RedisDataDir(root)}, {"java", "Tomcat 站点", c.JavaDir(root)},
    };
    webapps = c.JavaDir(root) / "webapps";
    siteCount = static_cast<int64_t>(c.sites.size());
    mysqlInitialized = c.MySQLInitialized(root);
  }
  json::Value dirList = json::Value::array();
  for (const auto& d : dirs) {
    json::Value rec = json::Value::object();
    rec["key"] = std::string(d.key);
    rec["name"] = std::string(d.name);
    rec["path"] = pathToUtf8(d.path);
    rec["exists"] = pathExists(d.path);
    dirList.push_back(std::move(rec));
  }
  json::Value out = json::Value::object();
  out["panel"] = json::sortedKeys(std::move(panel));
  out["services"] = overviewServices(s);
  out["dirs"] = std::move(dirList);
  out["siteCount"] = siteCount;
  out["tomcatAppCount"] = countEntries(webapps);
  out["mysqlInitialized"] = mysqlInitialized;
  writeOK(w, out);
}

}  // namespace

void registerOverviewRoutes(Router& r, Server&) {
  r.handle("GET", "/api/overview", handleOverview);
}

}  // namespace vq::server
