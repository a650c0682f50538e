// The overview query: the panel, its folders and the component states.
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "auditlog/audit.h"
#include "config/snapshot.h"
#include "features/services/service_actions.h"
#include "http/envelope.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "server/router.h"
#include "services/manager.h"
#include "util/text.h"
#include "util/version.h"

namespace vq::features::services {

namespace {

struct DirRow {
  std::string_view key;
  std::string_view name;
  std::filesystem::path path;
};

// The settings the overview's view is made from: while they are the same
// (and the plan is young) the view is kept, so a query costs no path
// arithmetic.
struct ViewKey {
  int64_t port = 0;
  std::string admin, bind, title, theme;
  vq::config::Paths paths;
  std::string jdkDir;
  int64_t ports[5] = {};
  int64_t siteCount = 0;
  bool operator==(const ViewKey&) const = default;
};

ViewKey keyOf(const vq::config::Config& c) {
  return {c.port,
          c.admin.username,
          c.panel.bind,
          c.panel.title,
          c.panel.theme,
          c.paths,
          c.java.jdkDir,
          {c.nginx.port, c.php.port, c.mysql.port, c.redis.port, c.tomcat.port},
          static_cast<int64_t>(c.sites.size())};
}

// What the overview takes from the configuration, refreshed whenever the
// configuration lock is free; the states of the components, the folders
// and the applications are read afresh for every query, without the lock.
struct OverviewView {
  ViewKey key;
  json::Value panel;  // the "panel" object, keys sorted
  std::vector<DirRow> dirs;
  std::filesystem::path webapps;
  std::filesystem::path mysqlDataDir;
  int64_t siteCount = 0;
  std::shared_ptr<const vq::services::StatusPlan> plan;  // null without a service manager
};
using OverviewSnapshot = vq::config::Snapshot<OverviewView>;

std::shared_ptr<const OverviewView> takeView(server::Server& s, const vq::config::Config& c,
                                             const std::shared_ptr<const OverviewView>& last) {
  ViewKey key = keyOf(c);
  const bool planYoung =
      !last || !last->plan ||
      std::chrono::steady_clock::now() - last->plan->takenAt < vq::services::kStatusPlanRefresh;
  if (last && last->key == key && planYoung) return last;
  auto v = std::make_shared<OverviewView>();
  v->key = std::move(key);
  const auto& root = s.root;
  json::Value panel = json::objectWithRoom(9);
  panel["port"] = c.port;
  panel["version"] = std::string(kPanelVersion);
  panel["root"] = platform::pathToUtf8(root);
  panel["os"] = fmt::format("{}/{}", platform::osName(), platform::archName());
  panel["startedAt"] = auditlog::localTimeText(s.started);
  panel["admin"] = c.admin.username;
  panel["bind"] = c.panel.bind;
  panel["title"] = c.panel.title;
  panel["theme"] = c.panel.theme;
  v->panel = json::sortedKeys(std::move(panel));
  v->dirs = {
      {"panel", "面板目录", root / "panel"},         {"service", "程序目录", c.serviceDir(root)},
      {"www", "网站目录", c.wwwDir(root)},           {"data", "MySQL 数据", c.dataDir(root)},
      {"redis", "Redis 数据", c.redisDataDir(root)}, {"java", "Tomcat 站点", c.javaDir(root)},
  };
  v->webapps = c.javaDir(root) / "webapps";
  v->mysqlDataDir = c.mySqlDataDir(root);
  v->siteCount = static_cast<int64_t>(c.sites.size());
  // The programs' places are found again only when the configuration
  // names other ones (or the plan has grown old).
  if (s.mgr) v->plan = s.mgr->statusPlan(last ? last->plan : nullptr);
  return v;
}

// The component states as the overview last read them. Reading them costs
// the service manager's lock and a few files per component, which under
// load made overview queries queue behind each other; they are read again
// once older than kStatesFresh, after a service action of this panel, or
// when the places of the programs change. One query reads them while the
// others answer what was read before.
constexpr auto kStatesFresh = std::chrono::milliseconds(500);

class StatesCache {
 public:
  json::Value get(vq::services::Manager& mgr,
                  const std::shared_ptr<const vq::services::StatusPlan>& plan) {
    const uint64_t actions = serviceActionCount();
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      const bool fresh =
          states_ && plan_ == plan && actions_ == actions && now - at_ < kStatesFresh;
      if (fresh || (states_ && reading_)) return *states_;
      reading_ = true;
    }
    json::Value list = json::Value::array();
    try {
      for (const auto& info : mgr.statusAll(*plan)) list.push_back(vq::services::infoJson(info));
    } catch (...) {
      std::lock_guard lock(mu_);
      reading_ = false;
      throw;
    }
    std::lock_guard lock(mu_);
    states_ = std::make_shared<const json::Value>(list);
    plan_ = plan;
    actions_ = actions;
    at_ = now;
    reading_ = false;
    return list;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::shared_ptr<const json::Value> states_;
  std::shared_ptr<const vq::services::StatusPlan> plan_;
  uint64_t actions_ = 0;
  std::chrono::steady_clock::time_point at_;
  bool reading_ = false;
};

// True when the path can be queried, whatever stands there.
bool pathExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

int64_t countEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  int64_t n = 0;
  for (; !ec && it != end; it.increment(ec)) n++;
  return ec ? 0 : n;
}

void handleOverview(server::Server& s, OverviewSnapshot& snapshot, StatesCache& states,
                    http::Request&, http::ResponseWriter& w) {
  auto v = snapshot.get();
  json::Value services = s.mgr && v->plan ? states.get(*s.mgr, v->plan) : json::Value::array();
  json::Value dirList = json::Value::array();
  for (const auto& d : v->dirs) {
    json::Value rec = json::objectWithRoom(4);
    rec["key"] = std::string(d.key);
    rec["name"] = std::string(d.name);
    rec["path"] = platform::pathToUtf8(d.path);
    rec["exists"] = pathExists(d.path);
    dirList.push_back(std::move(rec));
  }
  json::Value out = json::objectWithRoom(7);
  out["panel"] = v->panel;
  out["services"] = std::move(services);
  out["dirs"] = std::move(dirList);
  out["siteCount"] = v->siteCount;
  out["tomcatAppCount"] = countEntries(v->webapps);
  out["mysqlInitialized"] = vq::config::mySqlInitializedAt(v->mysqlDataDir);
  http::writeOK(w, std::move(out));
}

}  // namespace

void registerOverviewRoutes(server::Router& r, server::Server& s) {
  auto snapshot = std::make_shared<OverviewSnapshot>(
      s.cfg, [&s](const vq::config::Config& c, const std::shared_ptr<const OverviewView>& last) {
        return takeView(s, c, last);
      });
  auto states = std::make_shared<StatesCache>();
  r.handle("GET", "/api/overview",
           [snapshot, states](server::Server& srv, http::Request& q, http::ResponseWriter& w) {
             handleOverview(srv, *snapshot, *states, q, w);
           });
}

}  // namespace vq::features::services
