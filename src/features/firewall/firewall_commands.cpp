#include "features/firewall/firewall_commands.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/text.h"

namespace vq::features::firewall {

namespace {

bool outbound(const vq::config::FirewallRule& r) {
  return r.direction == "out";
}
bool blocking(const vq::config::FirewallRule& r) {
  return r.action == "block";
}
std::string proto(const vq::config::FirewallRule& r) {
  return lowerAscii(r.protocol);
}
std::string target(const vq::config::FirewallRule& r) {
  return blocking(r) ? "DROP" : "ACCEPT";
}
// iptables, firewalld's direct rules and ufw write a range as "8080:8090".
std::string colonRange(std::string item) {
  std::replace(item.begin(), item.end(), '-', ':');
  return item;
}

Command netsh(std::initializer_list<std::string> tail) {
  Command c{"netsh", {"advfirewall", "firewall"}};
  c.args.insert(c.args.end(), tail);
  return c;
}

Command firewallCmd(Args args) {
  return {"firewall-cmd", std::move(args)};
}

// nft reads a port set as "{ 80 , 8080-8090 }"; a range is written low to
// high, since nft refuses one that runs backwards, and every number in
// plain decimal, since nft would read a leading zero as octal.
Args nftPortWords(const vq::config::FirewallRule& r) {
  std::vector<std::string> items;
  for (const auto& item : splitPorts(r.port)) {
    auto range = parsePortItem(item);
    if (!range) continue;
    auto [lo, hi] = std::minmax(range->first, range->last);
    items.push_back(lo == hi ? std::to_string(lo) : fmt::format("{}-{}", lo, hi));
  }
  if (items.size() == 1) return items;
  Args words{"{"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) words.emplace_back(",");
    words.push_back(items[i]);
  }
  words.emplace_back("}");
  return words;
}

Command nftBaseChain(std::string_view hook) {
  return {"nft",
          {"add", "chain", std::string(kNftFamily), std::string(kNftTable), std::string(hook), "{",
           "type", "filter", "hook", std::string(hook), "priority", "0", ";", "policy", "accept",
           ";", "}"}};
}

}  // namespace

Command netshAddCommand(const vq::config::FirewallRule& r) {
  return netsh({"add", "rule", "name=" + firewallRuleName(r.id), "dir=" + r.direction,
                "action=" + r.action, "protocol=" + r.protocol,
                (outbound(r) ? "remoteport=" : "localport=") + r.port, "profile=any"});
}

Command netshDeleteCommand(const vq::config::FirewallRule& r) {
  return netsh({"delete", "rule", "name=" + firewallRuleName(r.id)});
}

Command netshShowCommand(const vq::config::FirewallRule& r) {
  return netsh({"show", "rule", "name=" + firewallRuleName(r.id)});
}

namespace {

// What follows the chain of an iptables rule or a firewalld direct rule in
// today's form: never loopback (the panel reaches its own components
// there), and a connection's first packet only, as nftables rules and the
// Windows firewall match, so that no rule drops the answers of a
// connection the other side opened.
Args newConnectionArgs(const vq::config::FirewallRule& r) {
  return {"!", outbound(r) ? "-o" : "-i", "lo", "-m", "conntrack", "--ctstate", "NEW"};
}

Args iptablesArgs(const vq::config::FirewallRule& r, IptablesForm form) {
  Args a{outbound(r) ? "OUTPUT" : "INPUT"};
  if (form == IptablesForm::kNewConnections) {
    auto only = newConnectionArgs(r);
    a.insert(a.end(), only.begin(), only.begin() + 3);
  }
  a.insert(a.end(), {"-p", proto(r)});
  auto items = splitPorts(r.port);
  for (auto& item : items) item = colonRange(item);
  if (items.size() == 1) {
    a.insert(a.end(), {"--dport", items[0]});
  } else {
    a.insert(a.end(), {"-m", "multiport", "--dports", fmt::format("{}", fmt::join(items, ","))});
  }
  if (form == IptablesForm::kNewConnections) {
    auto only = newConnectionArgs(r);
    a.insert(a.end(), only.begin() + 3, only.end());
  }
  a.insert(a.end(), {"-m", "comment", "--comment", firewallRuleName(r.id), "-j", target(r)});
  return a;
}

Command iptables(std::string op, Args rest) {
  Command c{"iptables", {std::move(op)}};
  c.args.insert(c.args.end(), rest.begin(), rest.end());
  return c;
}

// A firewalld direct rule for one port item, after "ipv4 filter OUTPUT 0".
Args directRuleArgs(const vq::config::FirewallRule& r, std::string_view item, IptablesForm form) {
  Args a;
  const bool fresh = form == IptablesForm::kNewConnections;
  if (fresh) a = {"!", "-o", "lo"};
  a.insert(a.end(), {"-p", proto(r), "--dport", colonRange(std::string(item))});
  if (fresh) a.insert(a.end(), {"-m", "conntrack", "--ctstate", "NEW"});
  a.insert(a.end(), {"-j", target(r)});
  return a;
}

Command directRuleCommand(std::string_view op, const vq::config::FirewallRule& r,
                          std::string_view item, IptablesForm form) {
  Args a{"--permanent", "--direct", std::string(op), "ipv4", "filter", "OUTPUT", "0"};
  auto rest = directRuleArgs(r, item, form);
  a.insert(a.end(), rest.begin(), rest.end());
  return firewallCmd(std::move(a));
}

}  // namespace

Args iptablesRuleArgs(const vq::config::FirewallRule& r, IptablesForm form) {
  return iptablesArgs(r, form);
}

Command iptablesCheckCommand(const vq::config::FirewallRule& r, IptablesForm form) {
  return iptables("-C", iptablesArgs(r, form));
}

Command iptablesDeleteCommand(const vq::config::FirewallRule& r, IptablesForm form) {
  return iptables("-D", iptablesArgs(r, form));
}

Command iptablesAddCommand(const vq::config::FirewallRule& r) {
  // A block at the head of its chain, an allow at its end: a block wins
  // over an allow, as in the panel's nftables table.
  Args rest = iptablesArgs(r, IptablesForm::kNewConnections);
  if (blocking(r)) rest.insert(rest.begin() + 1, "1");
  return iptables(blocking(r) ? "-I" : "-A", std::move(rest));
}

std::vector<Command> firewalldDirectRemakeCommands(const vq::config::FirewallRule& r) {
  std::vector<Command> out;
  for (const auto& item : splitPorts(r.port)) {
    out.push_back(directRuleCommand("--add-rule", r, item, IptablesForm::kNewConnections));
    out.push_back(directRuleCommand("--remove-rule", r, item, IptablesForm::kEarlier));
  }
  return out;
}

std::vector<Command> firewalldListCommands() {
  return {firewallCmd({"--list-ports"}), firewallCmd({"--list-rich-rules"}),
          firewallCmd({"--direct", "--get-all-rules"})};
}

std::size_t firewalldListIndex(const vq::config::FirewallRule& r) {
  if (outbound(r)) return 2;
  return blocking(r) ? 1 : 0;
}

std::string firewalldActiveNeedle(const vq::config::FirewallRule& r, std::string_view item,
                                  IptablesForm form) {
  if (outbound(r))
    return fmt::format("ipv4 filter OUTPUT 0 {}", fmt::join(directRuleArgs(r, item, form), " "));
  if (blocking(r)) return fmt::format("port port=\"{}\" protocol=\"{}\"", item, proto(r));
  return fmt::format("{}/{}", item, proto(r));
}

std::vector<Command> firewalldRemoveCommands(const vq::config::FirewallRule& r) {
  std::vector<Command> out;
  for (const auto& item : splitPorts(r.port)) {
    if (outbound(r)) {
      // Both forms: a rule of an earlier version may not have been remade.
      for (auto form : {IptablesForm::kNewConnections, IptablesForm::kEarlier})
        out.push_back(directRuleCommand("--remove-rule", r, item, form));
    } else if (blocking(r)) {
      out.push_back(firewallCmd({"--permanent", fmt::format("--remove-rich-rule=rule family=ipv4 "
                                                            "port port={} protocol={} reject",
                                                            item, proto(r))}));
    } else {
      out.push_back(
          firewallCmd({"--permanent", fmt::format("--remove-port={}/{}", item, proto(r))}));
    }
  }
  return out;
}

Command firewalldReloadCommand() {
  return firewallCmd({"--reload"});
}

Command ufwStatusCommand() {
  return {"ufw", {"status"}};
}

std::string ufwActiveNeedle(const vq::config::FirewallRule& r, std::string_view item) {
  return colonRange(std::string(item)) + "/" + proto(r);
}

std::vector<Command> ufwDeleteCommands(const vq::config::FirewallRule& r) {
  std::vector<Command> out;
  for (const auto& item : splitPorts(r.port)) {
    out.push_back({"ufw",
                   {"delete", blocking(r) ? "deny" : "allow", outbound(r) ? "out" : "in",
                    ufwActiveNeedle(r, item)}});
  }
  return out;
}

std::vector<Command> nftSetupCommands() {
  return {{"nft", {"add", "table", std::string(kNftFamily), std::string(kNftTable)}},
          nftBaseChain("input"),
          nftBaseChain("output")};
}

Command nftAddRuleCommand(const vq::config::FirewallRule& r) {
  // A block rule goes to the head of its chain and an allow rule to the
  // end, so a block wins over an allow whatever order they came in (as on
  // the Windows firewall). Loopback traffic is never matched: the panel
  // reaches its own components there. Only a connection's first packet is
  // matched, as the Windows firewall does: a reply to a connection the
  // other side opened (a browser's to the panel, whose port is the rule's)
  // is never dropped.
  Command c{
      "nft",
      {blocking(r) ? "insert" : "add", "rule", std::string(kNftFamily), std::string(kNftTable),
       outbound(r) ? "output" : "input", outbound(r) ? "oifname" : "iifname", "!=", "\"lo\"", "ct",
       "state", "new", proto(r), "dport"}};
  auto ports = nftPortWords(r);
  c.args.insert(c.args.end(), ports.begin(), ports.end());
  c.args.insert(c.args.end(),
                {blocking(r) ? "drop" : "accept", "comment", "\"" + firewallRuleName(r.id) + "\""});
  return c;
}

Command nftListTablesCommand() {
  return {"nft", {"-j", "list", "tables"}};
}

Command nftListChainsCommand() {
  return {"nft", {"-j", "list", "chains"}};
}

Command nftListTableCommand() {
  return {"nft", {"-j", "list", "table", std::string(kNftFamily), std::string(kNftTable)}};
}

Command nftDeleteRuleCommand(std::string_view chain, long long handle) {
  return {"nft",
          {"delete", "rule", std::string(kNftFamily), std::string(kNftTable), std::string(chain),
           "handle", std::to_string(handle)}};
}

}  // namespace vq::features::firewall
