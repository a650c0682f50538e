#include "features/firewall/firewall.h"

#include <algorithm>
#include <mutex>

namespace vq::features::firewall {

namespace {

constexpr std::string_view kSaveFailed = "保存配置失败: ";

// What the answer of a failed save adds about the system rule it put back.
std::string undoNote(const Status& undone) {
  if (undone) return "，系统防火墙规则已恢复原状";
  return "，且恢复系统防火墙规则失败：" + undone.error().message;
}

}  // namespace

std::vector<ListedRule> listRules(vq::config::Shared& cfg, const FirewallHost& host) {
  std::vector<vq::config::FirewallRule> rules;
  {
    std::lock_guard lock(cfg.mu);
    rules.assign(cfg.cfg.firewall.begin(), cfg.cfg.firewall.end());
  }
  const auto active = fwListActive(host, rules);
  std::vector<ListedRule> out;
  out.reserve(rules.size());
  for (auto& r : rules) {
    auto it = active.find(r.id);
    const bool on = it != active.end() && it->second;
    out.push_back({.rule = r,
                   .ruleName = firewallRuleName(r.id),
                   .backend = ruleBackend(host, r),
                   .active = on});
  }
  return out;
}

void reshapeStoredRules(vq::config::Shared& cfg, const FirewallHost& host) {
  std::vector<vq::config::FirewallRule> rules;
  {
    std::lock_guard lock(cfg.mu);
    rules.assign(cfg.cfg.firewall.begin(), cfg.cfg.firewall.end());
  }
  fwReshape(host, rules);
}

std::expected<vq::config::FirewallRule, Failure> addRule(vq::config::Shared& cfg,
                                                         const std::filesystem::path& root,
                                                         const FirewallHost& host,
                                                         const RuleRequest& req,
                                                         std::int64_t panelPort) {
  auto rule = checkRuleRequest(req);
  if (!rule) return std::unexpected(Failure{400, rule.error()});
  if (blocksInboundPort(*rule, panelPort))
    return std::unexpected(Failure{400, panelPortRefusal(panelPort)});
  rule->id = vq::config::newId();
  rule->backend = host.native;
  if (auto st = fwApplyRule(host, *rule, Change::Add); !st)
    return std::unexpected(Failure{500, "创建防火墙规则失败：" + st.error().message});
  std::lock_guard lock(cfg.mu);
  cfg.cfg.firewall.push_back(*rule);
  if (auto st = cfg.cfg.save(root); !st) {
    // Unstored, the rule would drop traffic after a restart with nothing
    // that lists it or can delete it: it goes again with its record.
    cfg.cfg.firewall.pop_back();
    return std::unexpected(Failure{500, std::string(kSaveFailed) + st.error().message +
                                            undoNote(fwApplyRule(host, *rule, Change::Remove))});
  }
  return *rule;
}

std::expected<void, Failure> deleteRule(vq::config::Shared& cfg, const std::filesystem::path& root,
                                        const FirewallHost& host, std::string_view id) {
  std::lock_guard lock(cfg.mu);
  auto& rules = cfg.cfg.firewall;
  auto it =
      std::find_if(rules.begin(), rules.end(), [&](const FirewallRule& r) { return r.id == id; });
  if (it == rules.end()) return std::unexpected(Failure{404, "规则不存在"});
  if (auto st = fwApplyRule(host, *it, Change::Remove); !st)
    return std::unexpected(Failure{500, "删除系统防火墙规则失败：" + st.error().message});
  const auto at = it - rules.begin();
  const FirewallRule removed = *it;
  rules.erase(it);
  if (auto st = cfg.cfg.save(root); !st) {
    // The stored record stays on disk: the system rule comes back with it,
    // so that the rule is deleted in full or not at all.
    rules.insert(rules.begin() + at, removed);
    return std::unexpected(Failure{500, std::string(kSaveFailed) + st.error().message +
                                            undoNote(fwApplyRule(host, removed, Change::Add))});
  }
  return {};
}

}  // namespace vq::features::firewall
