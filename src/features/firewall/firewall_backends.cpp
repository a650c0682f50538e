#include "features/firewall/firewall_backends.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "features/firewall/firewall_commands.h"
#include "json/json.h"
#include "platform/file.h"
#include "platform/os.h"

namespace vq::features::firewall {

namespace {

constexpr std::string_view kNoFirewall = "当前系统未检测到可用防火墙";

hostcmd::CmdOutcome run(const FirewallHost& h, const Command& c) {
  return h.run(c.program, c.args);
}

Status runChecked(const FirewallHost& h, const Command& c) {
  auto out = run(h, c);
  if (out.ok()) return ok();
  return fail(firewallFriendly(out.output, out.error->message));
}

Status runAll(const FirewallHost& h, const std::vector<Command>& commands) {
  for (const auto& c : commands) {
    if (auto st = runChecked(h, c); !st) return st;
  }
  return ok();
}

// True when text holds needle with white space or the text's edge on both
// sides, so "80/tcp" is not found inside "8080/tcp".
bool holdsWhole(std::string_view text, std::string_view needle) {
  auto edge = [&](std::size_t at) {
    return at >= text.size() || std::isspace(static_cast<unsigned char>(text[at]));
  };
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    if ((at == 0 || edge(at - 1)) && edge(at + needle.size())) return true;
  }
  return false;
}

// True when every port item of the rule is shown in text, as needle gives
// it; a rule without items is never active.
template <class Needle>
bool allItemsIn(const vq::config::FirewallRule& r, std::string_view text, Needle needle) {
  auto items = splitPorts(r.port);
  return !items.empty() && std::all_of(items.begin(), items.end(), [&](const std::string& item) {
    return holdsWhole(text, needle(r, item));
  });
}

// ---- netsh: one command per rule, and a rule that is gone fails to go.

Status netshCreate(const FirewallHost& h, const vq::config::FirewallRule& r) {
  return runChecked(h, netshAddCommand(r));
}
Status netshRemove(const FirewallHost& h, const vq::config::FirewallRule& r) {
  return runChecked(h, netshDeleteCommand(r));
}
void netshActive(const FirewallHost& h, std::span<const vq::config::FirewallRule> rules,
                 ActiveMap& active) {
  for (const auto& r : rules) active[r.id] = run(h, netshShowCommand(r)).ok();
}

// ---- nftables: the rules of the panel's own table, found by their comment.

std::string textOf(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct NftRule {
  std::string chain;
  long long handle = 0;
  std::string comment;
  bool drops = false;          // its verdict is drop
  bool skipsLoopback = false;  // it carries the lo exclusion rules are made with
  bool newOnly = false;        // it matches only a connection's first packet
};

bool holdsVerdict(const json::Value& expr, const char* verdict) {
  return std::any_of(expr.begin(), expr.end(),
                     [&](const json::Value& e) { return e.is_object() && e.contains(verdict); });
}

// {"match": {"op": "!=", "left": {"meta": {"key": "iifname"}}, "right": "lo"}}
bool holdsLoopbackExclusion(const json::Value& expr) {
  return std::any_of(expr.begin(), expr.end(), [](const json::Value& e) {
    if (!e.is_object() || !e.contains("match") || !e["match"].is_object()) return false;
    const auto& m = e["match"];
    if (textOf(m, "op") != "!=" || textOf(m, "right") != "lo") return false;
    auto left = m.find("left");
    if (left == m.end() || !left->is_object() || !left->contains("meta")) return false;
    const auto key = textOf((*left)["meta"], "key");
    return key == "iifname" || key == "oifname";
  });
}

// {"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": "new"}}
bool holdsNewConnectionMatch(const json::Value& expr) {
  return std::any_of(expr.begin(), expr.end(), [](const json::Value& e) {
    if (!e.is_object() || !e.contains("match") || !e["match"].is_object()) return false;
    const auto& m = e["match"];
    auto left = m.find("left");
    if (left == m.end() || !left->is_object() || !left->contains("ct")) return false;
    if (textOf((*left)["ct"], "key") != "state") return false;
    auto right = m.find("right");
    if (right == m.end()) return false;
    if (right->is_string()) return right->get<std::string>() == "new";
    return right->is_array() && right->size() == 1 && (*right)[0] == "new";
  });
}

// The objects of nft's JSON listing, each {"table": {...}}, {"rule": {...}}.
Result<std::vector<json::Value>> nftObjects(const FirewallHost& h, const Command& c) {
  auto out = run(h, c);
  if (!out.ok()) return fail(firewallFriendly(out.output, out.error->message));
  auto doc = json::parse(out.output);
  if (!doc || !doc->is_object() || !doc->contains("nftables") || !(*doc)["nftables"].is_array())
    return fail("无法读取 nftables 规则列表: " + out.output.substr(0, 200));
  std::vector<json::Value> objects;
  for (auto& entry : (*doc)["nftables"]) {
    if (entry.is_object()) objects.push_back(std::move(entry));
  }
  return objects;
}

bool ownTable(const json::Value& obj) {
  return textOf(obj, "family") == kNftFamily && textOf(obj, "table") == kNftTable;
}

// The rules of the panel's table; none while the table does not exist.
Result<std::vector<NftRule>> nftOwnRules(const FirewallHost& h) {
  auto tables = nftObjects(h, nftListTablesCommand());
  if (!tables) return fail(tables.error());
  const bool exists = std::any_of(tables->begin(), tables->end(), [](const json::Value& o) {
    auto t = o.find("table");
    return t != o.end() && t->is_object() && textOf(*t, "family") == kNftFamily &&
           textOf(*t, "name") == kNftTable;
  });
  std::vector<NftRule> rules;
  if (!exists) return rules;
  auto objects = nftObjects(h, nftListTableCommand());
  if (!objects) return fail(objects.error());
  for (const auto& o : *objects) {
    auto r = o.find("rule");
    if (r == o.end() || !r->is_object() || !ownTable(*r)) continue;
    auto handle = r->find("handle");
    if (handle == r->end() || !handle->is_number_integer()) continue;
    auto expr = r->find("expr");
    const bool listed = expr != r->end() && expr->is_array();
    rules.push_back({textOf(*r, "chain"), handle->get<long long>(), textOf(*r, "comment"),
                     listed && holdsVerdict(*expr, "drop"), listed && holdsLoopbackExclusion(*expr),
                     listed && holdsNewConnectionMatch(*expr)});
  }
  return rules;
}

Status nftCreate(const FirewallHost& h, const vq::config::FirewallRule& r) {
  if (auto st = runAll(h, nftSetupCommands()); !st) return st;
  return runChecked(h, nftAddRuleCommand(r));
}

Status nftRemove(const FirewallHost& h, const vq::config::FirewallRule& r) {
  auto rules = nftOwnRules(h);
  if (!rules) return fail(rules.error());
  const std::string name = firewallRuleName(r.id);
  for (const auto& rule : *rules) {
    if (rule.comment != name) continue;
    if (auto st = runChecked(h, nftDeleteRuleCommand(rule.chain, rule.handle)); !st) return st;
  }
  return ok();
}

// True when a chain holds its rules as they are made today: every one
// skips loopback and matches new connections only, and no drop comes after
// an accept (where it would never be reached for a port both name).
// Rules of the table that no stored rule names are not counted: they are
// left alone, and would otherwise have every listing make the rest again.
bool inShape(const std::vector<NftRule>& rules, std::span<const vq::config::FirewallRule> stored,
             std::string_view chain) {
  auto isStored = [&](const NftRule& n) {
    return std::any_of(stored.begin(), stored.end(),
                       [&](const FirewallRule& r) { return firewallRuleName(r.id) == n.comment; });
  };
  bool accepted = false;
  for (const auto& r : rules) {
    if (r.chain != chain || !isStored(r)) continue;
    if (!r.skipsLoopback || !r.newOnly || (r.drops && accepted)) return false;
    accepted = accepted || !r.drops;
  }
  return true;
}

// Rules written by an earlier version (appended in the order they came,
// loopback included) are made again in today's shape, so that what lists
// as active is what the host does. Only the stored rules found in the
// table are made again; the rest of the table is left as it is.
void nftReshape(const FirewallHost& h, std::span<const vq::config::FirewallRule> rules,
                std::vector<NftRule>& own) {
  for (std::string_view chain : {"input", "output"}) {
    if (inShape(own, rules, chain)) continue;
    for (const auto& r : rules) {
      if ((r.direction == "out") != (chain == "output")) continue;
      const std::string name = firewallRuleName(r.id);
      bool found = false;
      for (const auto& n : own) {
        if (n.chain != chain || n.comment != name) continue;
        found = true;
        (void)run(h, nftDeleteRuleCommand(n.chain, n.handle));
      }
      if (found) (void)run(h, nftAddRuleCommand(r));
    }
  }
  if (auto again = nftOwnRules(h)) own = std::move(*again);
}

void nftActive(const FirewallHost& h, std::span<const vq::config::FirewallRule> rules,
               ActiveMap& active) {
  auto own = nftOwnRules(h);
  if (!own) return;
  nftReshape(h, rules, *own);
  const bool allows = std::any_of(rules.begin(), rules.end(),
                                  [](const FirewallRule& r) { return r.action != "block"; });
  const auto dropping = allows ? fwForeignDropHooks(h) : std::set<std::string, std::less<>>{};
  for (const auto& r : rules) {
    const std::string name = firewallRuleName(r.id);
    // An allow that another table's default drop overrides is listed as
    // what it is: not in effect.
    if (r.action != "block" && dropping.contains(ruleHook(r))) continue;
    active[r.id] =
        std::any_of(own->begin(), own->end(), [&](const NftRule& n) { return n.comment == name; });
  }
}

// ---- iptables: a rule whose check fails has nothing left to remove.

// The running rules kept for the next boot too; a save that fails leaves
// the running firewall as it is now, and a cut-off listing would save the
// firewall without its last rules.
void iptablesSave(const FirewallHost& h) {
  auto saved = run(h, {"iptables-save", {}});
  if (!saved.ok() || saved.truncated) return;
  for (const auto& path : h.iptablesSaveFiles) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path.parent_path(), ec)) continue;
    if (platform::writeFileAtomic(
            path, saved.output + "\n",
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write))
      break;
  }
}

constexpr IptablesForm kBothForms[] = {IptablesForm::kNewConnections, IptablesForm::kEarlier};

Status iptablesRemove(const FirewallHost& h, const vq::config::FirewallRule& r) {
  bool removed = false;
  for (auto form : kBothForms) {
    if (!run(h, iptablesCheckCommand(r, form)).ok()) continue;
    if (auto st = runChecked(h, iptablesDeleteCommand(r, form)); !st) return st;
    removed = true;
  }
  if (removed) iptablesSave(h);
  return ok();
}

// A rule an earlier version wrote is made again in today's form, so that
// what lists as active no longer drops the answers of connections the
// other side opened; it stays as it was when the new one cannot be added.
void iptablesActive(const FirewallHost& h, std::span<const vq::config::FirewallRule> rules,
                    ActiveMap& active) {
  bool remade = false;
  for (const auto& r : rules) {
    if (run(h, iptablesCheckCommand(r)).ok()) {
      active[r.id] = true;
      continue;
    }
    active[r.id] = false;
    if (!run(h, iptablesCheckCommand(r, IptablesForm::kEarlier)).ok()) continue;
    if (!run(h, iptablesAddCommand(r)).ok()) continue;
    (void)run(h, iptablesDeleteCommand(r, IptablesForm::kEarlier));
    remade = true;
    active[r.id] = run(h, iptablesCheckCommand(r)).ok();
  }
  if (remade) iptablesSave(h);
}

// ---- firewalld: three listings read once, then one removal per port item.

Status firewalldRemove(const FirewallHost& h, const vq::config::FirewallRule& r) {
  if (auto st = runAll(h, firewalldRemoveCommands(r)); !st) return st;
  auto reload = run(h, firewalldReloadCommand());
  if (reload.ok()) return ok();
  return failf("规则已写入但 reload 失败: {}",
               firewallFriendly(reload.output, reload.error->message));
}

std::vector<std::string> firewalldLists(const FirewallHost& h) {
  std::vector<std::string> lists;
  for (const auto& c : firewalldListCommands()) {
    auto out = run(h, c);
    lists.push_back(out.ok() ? out.output : std::string());
  }
  return lists;
}

bool firewalldShows(const std::vector<std::string>& lists, const vq::config::FirewallRule& r,
                    IptablesForm form) {
  return allItemsIn(r, lists[firewalldListIndex(r)],
                    [form](const vq::config::FirewallRule& rule, std::string_view item) {
                      return firewalldActiveNeedle(rule, item, form);
                    });
}

// An outbound direct rule of an earlier version is made again in today's
// form (an inbound rule is a port or a rich rule, which firewalld checks
// after it let the answers of established connections through).
void firewalldActive(const FirewallHost& h, std::span<const vq::config::FirewallRule> rules,
                     ActiveMap& active) {
  auto lists = firewalldLists(h);
  bool remade = false;
  for (const auto& r : rules) {
    if (r.direction != "out" || firewalldShows(lists, r, IptablesForm::kNewConnections) ||
        !firewalldShows(lists, r, IptablesForm::kEarlier))
      continue;
    remade = runAll(h, firewalldDirectRemakeCommands(r)).has_value() || remade;
  }
  if (remade && run(h, firewalldReloadCommand()).ok()) lists = firewalldLists(h);
  for (const auto& r : rules)
    active[r.id] = firewalldShows(lists, r, IptablesForm::kNewConnections);
}

// ---- ufw: its status read once, then one deletion per port item.

Status ufwRemove(const FirewallHost& h, const vq::config::FirewallRule& r) {
  return runAll(h, ufwDeleteCommands(r));
}

void ufwActive(const FirewallHost& h, std::span<const vq::config::FirewallRule> rules,
               ActiveMap& active) {
  auto out = run(h, ufwStatusCommand());
  const std::string status = out.ok() ? out.output : std::string();
  const bool enabled = status.find("Status: active") != std::string::npos;
  for (const auto& r : rules) active[r.id] = enabled && allItemsIn(r, status, ufwActiveNeedle);
}

struct Backend {
  std::string_view name;
  Status (*create)(const FirewallHost&,
                   const vq::config::FirewallRule&);  // null: never creates
  Status (*remove)(const FirewallHost&, const vq::config::FirewallRule&);
  void (*listActive)(const FirewallHost&, std::span<const vq::config::FirewallRule>, ActiveMap&);
};

const std::array<Backend, 5> kBackends = {{
    {"netsh", netshCreate, netshRemove, netshActive},
    {"nftables", nftCreate, nftRemove, nftActive},
    {"iptables", nullptr, iptablesRemove, iptablesActive},
    {"firewalld", nullptr, firewalldRemove, firewalldActive},
    {"ufw", nullptr, ufwRemove, ufwActive},
}};

const Backend* findBackend(std::string_view name) {
  for (const auto& b : kBackends) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

// The tool each system's own firewall is driven with.
struct NativeTool {
  std::string_view os;
  std::string_view tool;
};
constexpr std::array<NativeTool, 2> kNativeTools = {{
    {"windows", "netsh"},
    {"linux", "nftables"},
}};

}  // namespace

FirewallHost systemFirewallHost() {
  const std::string_view os = platform::osName();
  std::string_view tool = "nftables";  // other POSIX systems are taken for Linux
  for (const auto& n : kNativeTools) {
    if (n.os == os) tool = n.tool;
  }
  return FirewallHost{
      .os = std::string(os),
      .native = std::string(tool),
      .run = hostcmd::systemRunner(),
      .iptablesSaveFiles = {"/etc/iptables/rules.v4", "/etc/sysconfig/iptables"},
  };
}

std::string ruleBackend(const FirewallHost& host, const vq::config::FirewallRule& rule) {
  return rule.backend.empty() ? host.native : rule.backend;
}

Status fwApplyRule(const FirewallHost& host, const vq::config::FirewallRule& rule, Change change) {
  const Backend* b = findBackend(ruleBackend(host, rule));
  auto fn = !b ? nullptr : change == Change::Add ? b->create : b->remove;
  if (!fn) return fail(std::string(kNoFirewall));
  return fn(host, rule);
}

void fwReshape(const FirewallHost& host, std::span<const vq::config::FirewallRule> rules) {
  std::vector<vq::config::FirewallRule> own;
  for (const auto& r : rules) {
    if (ruleBackend(host, r) == "nftables") own.push_back(r);
  }
  if (own.empty()) return;
  if (auto found = nftOwnRules(host)) nftReshape(host, own, *found);
}

std::string_view ruleHook(const vq::config::FirewallRule& rule) {
  return rule.direction == "out" ? "output" : "input";
}

std::set<std::string, std::less<>> fwForeignDropHooks(const FirewallHost& host) {
  std::set<std::string, std::less<>> hooks;
  if (host.native != "nftables") return hooks;
  auto objects = nftObjects(host, nftListChainsCommand());
  if (!objects) return hooks;
  for (const auto& o : *objects) {
    auto c = o.find("chain");
    if (c == o.end() || !c->is_object() || ownTable(*c)) continue;
    const std::string family = textOf(*c, "family");
    if (family != "inet" && family != "ip" && family != "ip6") continue;
    const std::string hook = textOf(*c, "hook");
    if ((hook == "input" || hook == "output") && textOf(*c, "policy") == "drop") hooks.insert(hook);
  }
  return hooks;
}

ActiveMap fwListActive(const FirewallHost& host, std::span<const vq::config::FirewallRule> rules) {
  ActiveMap active;
  std::map<std::string, std::vector<vq::config::FirewallRule>> groups;
  for (const auto& r : rules) {
    active[r.id] = false;
    groups[ruleBackend(host, r)].push_back(r);
  }
  for (const auto& [name, group] : groups) {
    if (const Backend* b = findBackend(name)) b->listActive(host, group, active);
  }
  return active;
}

}  // namespace vq::features::firewall
