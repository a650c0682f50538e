/*
 * Turns the text an administrator sends into a firewall rule in stored form, or into the message
 * that refuses it, and turns a failed command's output into readable advice. Port text has one
 * grammar, held by the item parser: validation applies it to each item before a rule is accepted,
 * and the check that protects the panel's port applies it again to the stored text. The functions
 * keep no state and take no locks.
 */
#include "features/firewall/firewall_rules.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "util/text.h"

namespace vq::features::firewall {

namespace {

// Six digits leave room for leading zeros ("000080" is 80), while the largest value, 999999, still
// fits an int, so the conversion below cannot overflow.
constexpr std::size_t kMaxPortDigits = 6;
constexpr int kMaxPort = 65535;

std::optional<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > kMaxPortDigits) return std::nullopt;
  // from_chars would take a minus sign and would stop quietly at the first other character,
  // reading "80x" as 80. With digits alone let through, its result needs no check.
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  if (value < 1 || value > kMaxPort) return std::nullopt;
  return value;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Which words in a failed command's output mean missing rights, and what
// the administrator is told then; the first row that matches wins. The
// comparisons are exact, letter case included.
struct RightsHint {
  // A row with fewer than five words is filled up with empty ones, which firewallFriendly must
  // skip: an empty word is found in every text.
  std::array<std::string_view, 5> words;
  std::string_view message;
};
const std::array<RightsHint, 2> kRightsHints = {{
    {{"提升", "elevation", "Access is denied", "拒绝访问"},
     "需要管理员权限：请右键以管理员身份运行 varnoke.exe 后再操作防火墙"},
    {{"Permission denied", "permission denied", "must be root", "Are you root",
      "Operation not permitted"},
     "需要 root 权限：请用 sudo 运行面板（例如 sudo "
     "./start.sh）后再管理防火墙"},
}};

}  // namespace

std::string firewallRuleName(std::string_view id) {
  return std::string(kRuleNamePrefix) + std::string(id);
}

// The item is not trimmed here; callers do that. "8080-8090" gives {8080, 8090}. "80-90-100" is
// refused, because the split is at the first dash and "90-100" is no port; "-80" fails on its
// empty first half.
std::optional<PortRange> parsePortItem(std::string_view item) {
  const auto dash = item.find('-');
  if (dash == std::string_view::npos) {
    auto port = parsePort(item);
    if (!port) return std::nullopt;
    return PortRange{*port, *port};
  }
  auto first = parsePort(item.substr(0, dash));
  auto last = parsePort(item.substr(dash + 1));
  if (!first || !last) return std::nullopt;
  return PortRange{*first, *last};
}

// An empty item is an error here, so "80,,443" and "80," are refused, whereas splitPorts drops
// such items.
bool validPorts(std::string_view text) {
  if (text.empty() || text.size() > kMaxPortBytes) return false;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    const auto item =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!parsePortItem(trimSpace(item))) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

std::vector<std::string> splitPorts(std::string_view text) {
  std::vector<std::string> items;
  for (std::size_t start = 0; start <= text.size();) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto item = trimSpace(text.substr(start, comma - start));
    if (!item.empty()) items.emplace_back(item);
    // After the last item comma equals the text's size, so start moves past it and ends the loop.
    start = comma + 1;
  }
  return items;
}

// Only name and port are trimmed. Direction and action must match exactly ("In" is refused), while
// "tcp" is accepted and stored as "TCP". The first check that fails decides the message.
std::expected<vq::config::FirewallRule, std::string> checkRuleRequest(const RuleRequest& req) {
  vq::config::FirewallRule rule;
  rule.name = std::string(trimSpace(req.name));
  rule.direction = req.direction;
  rule.action = req.action;
  rule.protocol = upperAscii(req.protocol);
  rule.port = std::string(trimSpace(req.port));
  // The limit counts code points, not bytes, so 40 Chinese characters fit.
  if (rule.name.empty() || codePoints(rule.name) > kMaxNameChars)
    return std::unexpected("规则名称不能为空，且最多 40 个字符");
  if (!oneOf(rule.direction, {"in", "out"}))
    return std::unexpected("方向只能是入站(in)或出站(out)");
  if (!oneOf(rule.action, {"allow", "block"}))
    return std::unexpected("动作只能是允许(allow)或阻止(block)");
  if (!oneOf(rule.protocol, {"TCP", "UDP"})) return std::unexpected("协议只支持 TCP 或 UDP");
  if (!validPorts(rule.port))
    return std::unexpected("端口格式不正确，例如 80 或 8080-8090 或 80,443");
  return rule;
}

bool blocksInboundPort(const vq::config::FirewallRule& rule, std::int64_t port) {
  if (rule.direction != "in" || rule.action != "block" || rule.protocol != "TCP") return false;
  for (const auto& item : splitPorts(rule.port)) {
    auto range = parsePortItem(item);
    if (!range) continue;
    // A range may be stored in reverse, so its ends are ordered first: "9000-8000" still covers
    // port 8500.
    auto [lo, hi] = std::minmax(range->first, range->last);
    if (lo <= port && port <= hi) return true;
  }
  return false;
}

std::string panelPortRefusal(std::int64_t port) {
  return fmt::format("不能阻止面板自身的端口 {}，否则将无法访问面板", port);
}

// Rights words are sought in the output alone; the runner's error is used only when the output is
// empty.
std::string firewallFriendly(std::string_view output, std::string_view error) {
  for (const auto& hint : kRightsHints) {
    for (auto word : hint.words) {
      if (!word.empty() && output.find(word) != std::string_view::npos)
        return std::string(hint.message);
    }
  }
  return std::string(output.empty() ? error : output);
}

}  // namespace vq::features::firewall
