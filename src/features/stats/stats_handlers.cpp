// The statistics endpoints: the day's overview, a site's client kinds, a
// site's raw access log and the per-site counting switch. The engine lives
// as long as the routes that share it.

#include <memory>
#include <string>

#include "config/config.h"
#include "features/stats/access_line.h"
#include "features/stats/stats_engine.h"
#include "features/stats/stats_logs.h"
#include "features/stats/stats_sites.h"
#include "fileops/files_paths.h"
#include "http/envelope.h"
#include "server/router.h"
#include "server/server.h"
#include "util/text.h"

namespace vq::features::stats {

namespace {

constexpr std::string_view kBadDate = "日期格式应为 YYYY-MM-DD";
constexpr int64_t kDefaultLogSize = 50;
constexpr int64_t kMaxLogSize = 500;

// The query's day: today when empty, else a valid YYYY-MM-DD; false after
// answering 400.
bool queryDay(http::Request& r, http::ResponseWriter& w, std::string& day) {
  // The value is trimmed before the test for empty, so a date of blanks alone also means today.
  day = std::string(trimSpace(r.queryValue("date")));
  if (day.empty()) day = localDayText();
  if (validDayText(day)) return true;
  http::writeErr(w, 400, kBadDate);
  return false;
}

// statsSites has released the configuration lock by the time it returns, which keeps the engine's
// lock order; the engine then runs its counting pass before it answers.
void handleStatsOverview(server::Server& s, StatsEngine& engine, http::Request& r,
                         http::ResponseWriter& w) {
  std::string day;
  if (!queryDay(r, w, day)) return;
  http::writeOK(w, engine.overview(statsSites(s.root, s.cfg), day, localDayText()));
}

void handleStatsClients(server::Server& s, StatsEngine& engine, http::Request& r,
                        http::ResponseWriter& w) {
  std::string day;
  if (!queryDay(r, w, day)) return;
  // One copy of the sites serves both the lookup and the pass, so the site found is among those
  // the pass is given.
  const auto sites = statsSites(s.root, s.cfg);
  const auto site = statsSite(sites, r.queryValue("id"));
  if (!site) return http::writeErr(w, 404, kStatsNoSuchSite);
  http::writeOK(w, engine.clients(sites, *site, day));
}

// Reads the log itself and leaves the engine out, so viewing moves no offset and changes no count.
// An empty date stays empty here and selects every day; other text is compared as it stands, so
// one not written as YYYY-MM-DD matches no line.
void handleStatsLogs(server::Server& s, StatsEngine&, http::Request& r, http::ResponseWriter& w) {
  const int64_t page = std::max<int64_t>(http::atoiDefault(r.queryValue("page"), 1), 1);
  int64_t size = http::atoiDefault(r.queryValue("size"), kDefaultLogSize);
  // A size out of range falls back to the default, not to the nearest bound: 501 gives 50, not
  // 500.
  if (size < 1 || size > kMaxLogSize) size = kDefaultLogSize;
  const std::string day(trimSpace(r.queryValue("date")));
  const auto site = statsSite(statsSites(s.root, s.cfg), r.queryValue("id"));
  if (!site) return http::writeErr(w, 404, kStatsNoSuchSite);
  // Must come before the log is read. The result carries the text for the 400 answer, which the
  // site's logConfined flag does not.
  if (auto confined = fileops::confineToRoot(s.root, site->log); !confined)
    return http::writeErr(w, 400, confined.error().message);
  http::writeOK(w, accessLogPage(site->log, site->name, day, page, size));
}

struct SwitchBody {
  bool enabled = false;
};
void fields(json::Fields& f, SwitchBody& b) {
  f("enabled", b.enabled);
}

void handleSiteStatsToggle(server::Server& s, StatsEngine&, http::Request& r,
                           http::ResponseWriter& w) {
  SwitchBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, "参数错误");
  // The configuration lock is taken inside this call, so the handler holds none here.
  const SwitchOutcome out = setStatsSwitch(s.root, s.cfg, r.pathValue("id"), body.enabled);
  if (out.status != 200) return http::writeErr(w, out.status, out.message);
  http::writeOK(w, {{"message", out.message}});
}

constexpr server::Router::SharedRoute<StatsEngine> kStatsRoutes[] = {
    {"GET", "/api/stats", handleStatsOverview},
    {"GET", "/api/stats/clients", handleStatsClients},
    {"GET", "/api/stats/logs", handleStatsLogs},
    {"PUT", "/api/sites/{id}/stats", handleSiteStatsToggle},
};

}  // namespace

void registerRoutes(server::Router& r, server::Server& s) {
  // The routes share this one engine, and with it one set of tables and one lock. Building it
  // reads no file; the first query that runs a pass loads the store.
  r.handleShared<StatsEngine>(
      std::make_shared<StatsEngine>(vq::config::configDir(s.root) / "stats",
                                    vq::config::configDir(s.root) / "stats.json"),
      kStatsRoutes);
}

}  // namespace vq::features::stats
