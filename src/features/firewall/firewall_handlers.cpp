// GET /api/firewall, POST /api/firewall, DELETE /api/firewall/{id}: the
// port rules of the host's firewall.

#include <fmt/format.h>

#include "config/config_json.h"
#include "features/firewall/firewall.h"
#include "features/firewall/firewall_routes.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::features::firewall {

namespace {

// The rule request sits one level down in req, yet its keys stand at the top level of the JSON
// body; fields does that mapping.
struct RuleBody {
  features::firewall::RuleRequest req;
};
// The port is bound as text, since one rule may carry a list or a range such as "80,443" or
// "8080-8090".
void fields(json::Fields& f, RuleBody& b) {
  f("name", b.req.name)("direction", b.req.direction)("action", b.req.action);
  f("protocol", b.req.protocol)("port", b.req.port);
}

using vq::features::firewall::FirewallHost;

void handleFirewallList(server::Server& s, FirewallHost& host, http::Request&,
                        http::ResponseWriter& w) {
  json::Value rules = json::Value::array();
  // ruleName, backend and active come from the listing's entry and not from its stored rule, so
  // they describe the rule as listRules finds it on this host.
  for (const auto& r : features::firewall::listRules(s.cfg, host)) {
    rules.push_back({{"id", r.rule.id},
                     {"name", r.rule.name},
                     {"direction", r.rule.direction},
                     {"action", r.rule.action},
                     {"protocol", r.rule.protocol},
                     {"port", r.rule.port},
                     {"ruleName", r.ruleName},
                     {"backend", r.backend},
                     {"active", r.active}});
  }
  http::writeOK(w, {{"rules", std::move(rules)},
                    {"supported", true},
                    {"backend", host.native},
                    {"os", host.os}});
}

void handleFirewallAdd(server::Server& s, FirewallHost& host, http::Request& r,
                       http::ResponseWriter& w) {
  RuleBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, "请求格式错误");
  // addRule gets the port the server reports as listening; when that is 0, the configured port
  // stands in for it.
  std::int64_t panelPort = s.listeningPort();
  if (panelPort == 0) {
    // The lock covers this one read of the shared config and ends with the block, before addRule
    // is handed the same config.
    std::lock_guard lock(s.cfg.mu);
    panelPort = s.cfg.cfg.port;
  }
  auto rule = features::firewall::addRule(s.cfg, s.root, host, body.req, panelPort);
  if (!rule) return http::writeErr(w, rule.error().status, rule.error().message);
  std::string message = fmt::format("防火墙规则“{}”已添加（{}）", rule->name, host.native);
  // An allow rule can be added and still let nothing through, when the host's own firewall drops
  // that direction by default. The answer stays a success and gains a warning. The foreign hooks
  // are looked up for allow rules alone, because the action is tested first.
  if (rule->action == "allow" &&
      features::firewall::fwForeignDropHooks(host).contains(features::firewall::ruleHook(*rule))) {
    message += fmt::format(
        "，但未生效：主机自身的防火墙在 {} 方向默认丢弃连接，本面板的放行规则无法越过它，"
        "请在主机防火墙中放行该端口",
        features::firewall::ruleHook(*rule));
  }
  http::writeOK(
      w,
      {{"message", std::move(message)}, {"rule", json::encode(*rule)}, {"backend", host.native}});
}

void handleFirewallDelete(server::Server& s, FirewallHost& host, http::Request& r,
                          http::ResponseWriter& w) {
  auto done = features::firewall::deleteRule(s.cfg, s.root, host, r.pathValue("id"));
  if (!done) return http::writeErr(w, done.error().status, done.error().message);
  http::writeOK(w, {{"message", "防火墙规则已删除"}});
}

constexpr server::Router::SharedRoute<FirewallHost> kFirewallRoutes[] = {
    {"GET", "/api/firewall", handleFirewallList},
    {"POST", "/api/firewall", handleFirewallAdd},
    {"DELETE", "/api/firewall/{id}", handleFirewallDelete},
};

}  // namespace

// One FirewallHost, held by a shared_ptr, serves all the routes of the table, so whatever a
// handler changes in it is seen by the others.
void registerRoutesWith(server::Router& r, features::firewall::FirewallHost host) {
  r.handleShared<features::firewall::FirewallHost>(
      std::make_shared<features::firewall::FirewallHost>(std::move(host)), kFirewallRoutes);
}

// The stored rules are reshaped before the routes are registered, so no request to them runs ahead
// of that step. The host is moved away last, after its final use here.
void registerRoutes(server::Router& r, server::Server& s) {
  auto host = features::firewall::systemFirewallHost();
  features::firewall::reshapeStoredRules(s.cfg, host);
  registerRoutesWith(r, std::move(host));
}

}  // namespace vq::features::firewall
