#pragma once
// The tools that carry the stored rules. A rule names its tool in its
// `backend`; an empty one means the host's own tool (netsh on Windows,
// nftables on Linux), which is the only one the panel creates rules with.
// Rules of iptables, firewalld and ufw come only from configuration files
// written elsewhere: they are checked and removed, never created.

#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/firewall/firewall_rules.h"
#include "hostcmd/host_command.h"
#include "util/error.h"

namespace vq::features::firewall {

namespace fs = std::filesystem;

// The host as the firewall code sees it; tests put a fake runner (and
// another system's tool) in place of the real one.
struct FirewallHost {
  std::string os;      // "windows", "linux"
  std::string native;  // the tool new rules go to: "netsh", "nftables"
  hostcmd::CmdRunner run;
  // Where iptables' rules are saved after a removal, the first that takes
  // them wins.
  std::vector<fs::path> iptablesSaveFiles;
};

// The host this program runs on, with the real runner.
FirewallHost systemFirewallHost();

// The stored backend, or the host's own tool when it is empty.
std::string ruleBackend(const FirewallHost& host, const vq::config::FirewallRule& rule);

enum class Change { Add, Remove };

// Adds or removes the system counterpart of one rule through its backend.
// The error's message is the text for the administrator (firewallFriendly
// of the failed command); removing a counterpart that is already gone
// succeeds, but for netsh, which reports it as a failure of its own.
Status fwApplyRule(const FirewallHost& host, const vq::config::FirewallRule& rule, Change change);

// Rule id -> whether its system counterpart exists. Each backend is asked
// once for its group of rules (netsh once per rule); a failing check counts
// as inactive.
using ActiveMap = std::map<std::string, bool, std::less<>>;
ActiveMap fwListActive(const FirewallHost& host, std::span<const vq::config::FirewallRule> rules);

// The hooks ("input", "output") on which another table of the host (one
// ufw, firewalld or a hand-written nftables.conf made) drops by default: a
// packet its base chain drops is dropped whatever the panel's table
// accepts, so an allow rule of that direction opens nothing. nftables
// only; empty when it cannot be told.
std::set<std::string, std::less<>> fwForeignDropHooks(const FirewallHost& host);

// The hook a rule's direction goes through.
std::string_view ruleHook(const vq::config::FirewallRule& rule);

// Makes the system counterparts of rules that an earlier version wrote in
// another shape again in today's (nftables only; the other tools keep
// theirs). Asks the host nothing when no rule is the host's own tool's.
void fwReshape(const FirewallHost& host, std::span<const vq::config::FirewallRule> rules);

}  // namespace vq::features::firewall
