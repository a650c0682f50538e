#pragma once
// The configuration's side of the statistics: the sites a pass reads
// (copied out under the configuration lock, which is released before the
// engine's lock is taken) and the per-site counting switch.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "features/stats/stats_engine.h"

namespace vq::features::stats {

inline constexpr std::string_view kStatsNoSuchSite = "站点不存在";

// Every configured site, in the configuration's order.
std::vector<StatsSite> statsSites(const std::filesystem::path& root, vq::config::Shared& cfg);
// One site by its identifier.
std::optional<StatsSite> statsSite(const std::vector<StatsSite>& sites, const std::string& id);

struct SwitchOutcome {
  int status = 200;     // 200, 404 or 500
  std::string message;  // the answer's message or error
};
// Sets the site's counting switch through the transactional save. Nginx
// is left alone: the log goes on being written either way.
SwitchOutcome setStatsSwitch(const std::filesystem::path& root, vq::config::Shared& cfg,
                             const std::string& id, bool enabled);

}  // namespace vq::features::stats
