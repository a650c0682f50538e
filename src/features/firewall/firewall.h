#pragma once
// The port rules of the host's firewall that the panel keeps: each exists
// as a record in Config.firewall and as a system rule named
// "Varnoke-<id>". A rule is created in the system first and stored second,
// and removed from the system first and from the store second; a step that
// fails undoes the one before. A missing system rule is never re-created,
// it lists as inactive.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "features/firewall/firewall_backends.h"
#include "features/firewall/firewall_rules.h"

namespace vq::features::firewall {

namespace fs = std::filesystem;

struct Failure {
  int status = 500;
  std::string message;
};

struct ListedRule {
  vq::config::FirewallRule rule;
  std::string ruleName;  // the system rule's name
  std::string backend;   // the stored one, or the host's own tool
  bool active = false;
};

// The stored rules in order with their state. The configuration lock is
// held only to copy them: the checks run host commands.
std::vector<ListedRule> listRules(vq::config::Shared& cfg, const FirewallHost& host);

// Puts the stored rules' system counterparts into today's shape, for a
// panel that starts after an upgrade: before it serves, not only once the
// rules are first listed.
void reshapeStoredRules(vq::config::Shared& cfg, const FirewallHost& host);

// Checks the request (an inbound block of panelPort, the port the panel
// serves on, is refused), creates the system rule (outside the configuration
// lock), then stores the record and saves. A save that fails removes the
// system rule and the record again.
std::expected<vq::config::FirewallRule, Failure> addRule(vq::config::Shared& cfg,
                                                         const fs::path& root,
                                                         const FirewallHost& host,
                                                         const RuleRequest& req,
                                                         std::int64_t panelPort);

// Removes the system rule and then the record, holding the configuration
// lock from the lookup to the save so that no other change moves the list
// in between. A failed removal keeps the record; a failed save puts the
// system rule and the record back.
std::expected<void, Failure> deleteRule(vq::config::Shared& cfg, const fs::path& root,
                                        const FirewallHost& host, std::string_view id);

}  // namespace vq::features::firewall
