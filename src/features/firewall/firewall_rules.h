#pragma once
// The rules the panel keeps for the host's firewall: what a new rule must
// look like, the port text, the system rule's name and the error text of a
// failed firewall command. Nothing here runs a command.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace vq::features::firewall {

using vq::config::FirewallRule;

// Every system rule the panel owns is named this way, so the
// administrator's label never reaches the host's firewall.
inline constexpr std::string_view kRuleNamePrefix = "Varnoke-";
inline constexpr std::size_t kMaxNameChars = 40;
inline constexpr std::size_t kMaxPortBytes = 120;

std::string firewallRuleName(std::string_view id);

// "80", "8080-8090", "80,443": one to 120 bytes, a comma-separated list
// whose every item, trimmed, is a port or two ports joined by "-". A port
// is 1 to 6 digits valued 1 to 65535; a range's order is not checked.
bool validPorts(std::string_view text);
// The items of the port text, each trimmed, empty ones dropped.
std::vector<std::string> splitPorts(std::string_view text);

// A port item as two numbers: first == last for a single port. Nothing
// when the item is not one validPorts accepts.
struct PortRange {
  int first = 0;
  int last = 0;
};
std::optional<PortRange> parsePortItem(std::string_view item);

// What the administrator sends for a new rule.
struct RuleRequest {
  std::string name;
  std::string direction;
  std::string action;
  std::string protocol;
  std::string port;
};

// The request checked and brought into stored form (name and port trimmed,
// protocol upper-cased); id and backend are left for the caller. The error
// is the refusal's message.
std::expected<FirewallRule, std::string> checkRuleRequest(const RuleRequest& req);

// True when the rule blocks inbound TCP to port (the panel's own), which
// would cut the administrator off the panel.
bool blocksInboundPort(const FirewallRule& rule, std::int64_t port);
std::string panelPortRefusal(std::int64_t port);

// The error text of a failed firewall command, from its output and the
// runner's error: the administrator's or root's hint when the output says
// rights were missing, else the output, else the error itself.
std::string firewallFriendly(std::string_view output, std::string_view error);

}  // namespace vq::features::firewall
