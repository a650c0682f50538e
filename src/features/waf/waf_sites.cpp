/*
 * Builds the firewall overview and the per-site block counts as JSON, and switches the defence of
 * one site. The configuration is read under its lock; the counts copy what they need and let go of
 * it before reading the log. The switch holds the lock from the lookup through the save and the
 * reload, so the site it checked is the site it changes.
 */
#include "features/waf/waf_sites.h"

#include <mutex>

#include <fmt/format.h>

#include "config/config_json.h"
#include "features/waf/attack_log.h"
#include "fileops/files_paths.h"
#include "gen/gen.h"
#include "services/manager.h"
#include "txn/nginx_regen.h"
#include "txn/save_plan.h"

namespace vq::features::waf {

namespace {

json::Value siteRow(const vq::config::Site& s) {
  return {{"id", s.id}, {"name", s.name}, {"domain", s.domain}, {"defend", s.defend}};
}

// REQUIRES the configuration lock (the manager reads the configuration).
bool nginxRunning(vq::services::Manager* mgr) {
  // Without a manager Nginx is reported as not running.
  return mgr && mgr->statusOf("nginx").running;
}

}  // namespace

json::Value wafOverview(vq::config::Shared& shared, vq::services::Manager* mgr) {
  std::lock_guard lock(shared.mu);
  json::Value sites = json::Value::array();
  for (const auto& s : shared.cfg.sites) sites.push_back(siteRow(s));
  return {{"waf", json::encode(shared.cfg.waf)},
          {"sites", std::move(sites)},
          {"version", vq::config::wafVersion(shared.cfg)},
          {"nginxRunning", nginxRunning(mgr)}};
}

json::Value wafSiteStats(const std::filesystem::path& root, vq::config::Shared& shared,
                         vq::services::Manager* mgr) {
  std::vector<vq::config::Site> sites;
  std::map<std::string, std::string> keys;
  std::filesystem::path log;
  bool enabled = false, running = false;
  {
    // The block ends the lock before the log is read, which can mean megabytes of text; rows and
    // counts then come from the same copied state.
    std::lock_guard lock(shared.mu);
    sites = shared.cfg.sites;
    keys = siteKeyMap(shared.cfg);
    log = attackLogPath(root, shared.cfg);
    enabled = shared.cfg.waf.enabled;
    running = nginxRunning(mgr);
  }
  // A log that leads out of the root through a link counts nothing.
  const auto counts = fileops::confineToRoot(root, log) ? countBlocks(log, keys)
                                                        : std::map<std::string, BlockCounts>{};
  json::Value rows = json::Value::array();
  for (const auto& s : sites) {
    auto it = counts.find(s.id);
    // A site with no counted lines is absent from the map and still gets a row, with zeros.
    const BlockCounts c = it == counts.end() ? BlockCounts{} : it->second;
    json::Value row = siteRow(s);
    row["get"] = c.get;
    row["post"] = c.post;
    row["ua"] = c.ua;
    row["cookie"] = c.cookie;
    // The total includes the blocks of other types, which have no column: 3 get, 2 post and 1
    // other give a total of 6.
    row["total"] = c.total();
    rows.push_back(std::move(row));
  }
  return {{"sites", std::move(rows)}, {"wafEnabled", enabled}, {"nginxRunning", running}};
}

DefendOutcome setSiteDefend(const std::filesystem::path& root, vq::config::Shared& shared,
                            vq::services::Manager* mgr, const std::string& id, bool defend) {
  std::lock_guard lock(shared.mu);
  const vq::config::Site* site = shared.cfg.findSite(id);
  if (!site) return {404, "站点不存在", nullptr};
  // A hand-edited file takes the switch as a part the generator rewrites;
  // one that cannot take it is refused here rather than shown switched.
  if (site->confEdited && site->defend != defend && shared.cfg.waf.enabled) {
    if (site->closed) {
      return {400,
              "站点已关闭，其手动编辑的 Nginx 配置在启动站点之前无法写入站点防护，请先启动站点",
              nullptr};
    }
    // The check runs on a copy, so a refusal leaves the shared configuration as it was.
    vq::config::Site next = *site;
    next.defend = defend;
    if (auto st = gen::handEditedDefenceFits(root, shared.cfg, next); !st) {
      return {400, st.error().message, nullptr};
    }
  }
  // The site is looked up again in the configuration that apply is given, as the pointer above
  // belongs to shared.cfg. The lookup was checked above and the lock is still held, so the id is
  // known to exist.
  const txn::SavePlan plan{
      .apply = [&](vq::config::Config& c) { c.findSite(id)->defend = defend; },
      .steps = {txn::regenNginxStep("配置重建失败: ")},
      .saveErrorPrefix = "保存失败: ",
      .liveNginx = mgr,
  };
  auto saved = txn::commitPlan(root, shared.cfg, plan);
  if (!saved) {
    return {saved.error().status(), saved.error().message, nullptr, saved.error().nginxOutput};
  }
  std::string message =
      fmt::format("站点防护已{}，{}", defend ? "开启" : "关闭", txn::reloadAfterSave(mgr, *saved));
  // Encoded while the lock is held, so the answer shows the configuration as this change left it.
  return {200, std::move(message), json::encode(vq::config::publicConfig(shared.cfg)),
          txn::heldOutput(*saved)};
}

}  // namespace vq::features::waf
