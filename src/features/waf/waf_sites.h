#pragma once
// The firewall's per-site side: the overview of the section and the sites'
// switches, the block counts per site, and the switch of one site.

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "json/json.h"

namespace vq::services {
class Manager;
}

namespace vq::features::waf {

// {waf, sites: [{id, name, domain, defend}], nginxRunning}.
json::Value wafOverview(vq::config::Shared& shared, vq::services::Manager* mgr);

// {sites: [{id, name, domain, defend, get, post, ua, cookie, total}],
// wafEnabled, nginxRunning}; the log is read outside the configuration lock.
json::Value wafSiteStats(const std::filesystem::path& root, vq::config::Shared& shared,
                         vq::services::Manager* mgr);

struct DefendOutcome {
  int status = 200;
  std::string message;  // the error when status is not 200
  json::Value config;   // the public configuration after the change
  // Nginx's test output: it refused the new files, or (status 200) cannot
  // load them until another file is mended.
  std::optional<std::string> nginxOutput = std::nullopt;
};
// Sets one site's defence through the transactional save (configuration,
// Nginx files) and reloads Nginx; a failure leaves both as they were.
DefendOutcome setSiteDefend(const std::filesystem::path& root, vq::config::Shared& shared,
                            vq::services::Manager* mgr, const std::string& id, bool defend);

}  // namespace vq::features::waf
