#pragma once
// The command lines of every firewall tool the panel speaks to, as pure
// functions of a stored rule: each value is an argument of its own, so no
// shell ever reads them. The runner in firewall_backends.h runs them.

#include <string>
#include <string_view>
#include <vector>

#include "features/firewall/firewall_rules.h"

namespace vq::features::firewall {

using Args = std::vector<std::string>;

// One program and its arguments.
struct Command {
  std::string program;
  Args args;
  bool operator==(const Command&) const = default;
};

// Windows: netsh advfirewall firewall.
Command netshAddCommand(const vq::config::FirewallRule& rule);
Command netshDeleteCommand(const vq::config::FirewallRule& rule);
Command netshShowCommand(const vq::config::FirewallRule& rule);

// The two forms of an iptables rule (and of a firewalld direct rule): the
// one of today, which skips loopback and matches a connection's first
// packet only, and the one an earlier version wrote, which matched every
// packet and so dropped the answers of connections the other side opened.
enum class IptablesForm { kNewConnections, kEarlier };

// iptables: the rule's arguments after -C or -D.
Args iptablesRuleArgs(const vq::config::FirewallRule& rule,
                      IptablesForm form = IptablesForm::kNewConnections);
Command iptablesCheckCommand(const vq::config::FirewallRule& rule,
                             IptablesForm form = IptablesForm::kNewConnections);
Command iptablesDeleteCommand(const vq::config::FirewallRule& rule,
                              IptablesForm form = IptablesForm::kNewConnections);
// Today's form of the rule, a block at the head of its chain.
Command iptablesAddCommand(const vq::config::FirewallRule& rule);

// firewalld: what the listing reads once, the text whose presence in it
// says one port item is active, and the removals, one per item, followed by
// the reload.
std::vector<Command> firewalldListCommands();  // ports, rich rules, direct rules
// Which of those outputs shows the rule: the index into the list above.
std::size_t firewalldListIndex(const vq::config::FirewallRule& rule);
std::string firewalldActiveNeedle(const vq::config::FirewallRule& rule, std::string_view item,
                                  IptablesForm form = IptablesForm::kNewConnections);
std::vector<Command> firewalldRemoveCommands(const vq::config::FirewallRule& rule);
// For an outbound rule: each port item's direct rule added in today's form
// and removed in the earlier one (then the reload).
std::vector<Command> firewalldDirectRemakeCommands(const vq::config::FirewallRule& rule);
Command firewalldReloadCommand();

// ufw: the status the listing reads, the text each item must show there,
// and one deletion per item.
Command ufwStatusCommand();
std::string ufwActiveNeedle(const vq::config::FirewallRule& rule, std::string_view item);
std::vector<Command> ufwDeleteCommands(const vq::config::FirewallRule& rule);

// nftables: the panel's own table "inet varnoke" with an input and an
// output base chain that accept by default, so that the table changes
// nothing until a rule is added; one rule per record, its comment the
// system rule name. Block rules stand before allow rules, and no rule
// matches loopback traffic.
inline constexpr std::string_view kNftFamily = "inet";
inline constexpr std::string_view kNftTable = "varnoke";
// Creating the table and its chains; each command leaves an existing one
// as it is.
std::vector<Command> nftSetupCommands();
Command nftAddRuleCommand(const vq::config::FirewallRule& rule);
Command nftListTablesCommand();
Command nftListTableCommand();
// Every chain of every table (the host's own ones too), as JSON.
Command nftListChainsCommand();
Command nftDeleteRuleCommand(std::string_view chain, long long handle);

}  // namespace vq::features::firewall
