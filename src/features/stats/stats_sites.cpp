/*
 * Copies what the statistics need of the configured sites out of the shared configuration, and
 * changes a site's counting switch in it. Both take the configuration lock for their whole run;
 * the lookup by identifier works on the copy and needs no lock.
 */
#include "features/stats/stats_sites.h"

#include <mutex>

#include "fileops/files_paths.h"
#include "txn/save_plan.h"

namespace vq::features::stats {

std::vector<StatsSite> statsSites(const std::filesystem::path& root, vq::config::Shared& shared) {
  std::lock_guard lock(shared.mu);
  const vq::config::Config& c = shared.cfg;
  std::vector<StatsSite> out;
  out.reserve(c.sites.size());
  for (const auto& s : c.sites) {
    std::filesystem::path log = c.siteAccessLog(root, s.name);
    // A log that fails the check stays in the list, marked as not confined, so the site itself is
    // not lost.
    const bool confined = fileops::confineToRoot(root, log).has_value();
    out.push_back({s.id, s.name, s.domain, s.statsEnabled(), std::move(log), confined});
  }
  return out;
}

std::optional<StatsSite> statsSite(const std::vector<StatsSite>& sites, const std::string& id) {
  for (const auto& s : sites)
    if (s.id == id) return s;
  return std::nullopt;
}

SwitchOutcome setStatsSwitch(const std::filesystem::path& root, vq::config::Shared& shared,
                             const std::string& id, bool enabled) {
  std::lock_guard lock(shared.mu);
  if (!shared.cfg.findSite(id)) return {404, std::string(kStatsNoSuchSite)};
  // The lookup above ran under this same lock, so apply can use findSite's result without testing
  // it for null.
  const txn::SavePlan plan{
      .apply = [&](vq::config::Config& c) { c.findSite(id)->stats = enabled; },
      .steps = {},
      .saveErrorPrefix = "保存失败: ",
  };
  if (auto st = txn::commitPlan(root, shared.cfg, plan); !st) return {500, st.error().message};
  return {200, enabled ? "已开启访问统计监听" : "已关闭访问统计监听（新访问不再计数）"};
}

}  // namespace vq::features::stats
