// The firewall against Debian's nginx run by the service manager: a
// defended site refuses a scanner and the attack log shows it through the
// API; a ban of 127.0.0.1 closes every site to the test and lifting it
// opens them again.
#include <string>

#include "features/waf/waf_time.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

class WafReal : public WithComponents {
 protected:
  void configure(vq::config::Config& c) override { c.waf.enabled = true; }

  test::HttpResponse fetch(const std::string& host, const std::string& agent,
                           const std::string& target = "/") {
    test::HttpRequest req;
    req.target = target;
    req.headers = {{"Host", host}, {"User-Agent", agent}};
    req.timeout = 10s;
    return test::sendRequest(static_cast<uint16_t>(sitePort), req);
  }
  // Nginx answers the new configuration once its workers have been
  // replaced, a moment after the reload signal.
  bool answers(const std::string& host, const std::string& agent, int status) {
    return eventually([&] { return fetch(host, agent).status == status; }, 15s, 100ms);
  }
  std::string errorLog() { return readAll(configCopy().logsDir(root) / "nginx-error.log"); }

  // Nginx started and a first site on a port of its own; the site's id.
  std::string startWithSite(test::HttpClient& c, const std::string& name,
                            const std::string& domain) {
    sitePort = otherFreePort();
    auto res = c.post("/api/services/nginx/start", "");
    EXPECT_EQ(res.status, 200) << res.body << "\n" << readAll(mgr->logFile("nginx"));
    res =
        c.post("/api/sites", json::write({{"name", name}, {"domain", domain}, {"port", sitePort}}));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? res.json()["site"]["id"].get<std::string>() : std::string();
  }

  int sitePort = 0;
};

TEST_F(WafReal, DefenceBlocksScannersAndBansCloseEverySite) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  auto c = client();
  const std::string id = startWithSite(c, "guarded", "guard.test, www.guard.test");
  ASSERT_FALSE(id.empty());
  const std::string port = std::to_string(sitePort);
  auto res = c.post("/api/sites", R"({"name":"open","domain":"open.test","port":)" + port + "}");
  ASSERT_EQ(res.status, 200) << res.body;

  const std::string scanner = "sqlmap/1.7.2#stable (https://sqlmap.org)";
  ASSERT_TRUE(answers("guard.test", "Mozilla/5.0", 200)) << errorLog();
  EXPECT_EQ(fetch("guard.test", scanner).status, 200) << "not defended yet";

  res = c.put("/api/waf/defend", R"({"id":")" + id + R"(","defend":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点防护已开启，Nginx 配置已重载");
  EXPECT_TRUE(answers("www.guard.test", scanner, 403)) << errorLog();
  EXPECT_EQ(fetch("guard.test", "Mozilla/5.0").status, 200);
  EXPECT_EQ(fetch("open.test", scanner).status, 200) << "an undefended site lets it through";

  // Nginx writes the line as it answers; the newest comes first.
  json::Value entry;
  ASSERT_TRUE(eventually([&] {
    auto log = c.get("/api/waf/log?site=guard.test&size=1").json();
    if (log["total"] == 0) return false;
    entry = log["entries"][0];
    return true;
  }));
  EXPECT_EQ(entry["ip"], "127.0.0.1");
  EXPECT_EQ(entry["type"], "UA");
  EXPECT_EQ(entry["request"], "GET / HTTP/1.1");
  EXPECT_EQ(entry["status"], "403");
  EXPECT_EQ(entry["ua"], scanner);
  EXPECT_TRUE(features::waf::readWallText(entry["time"].get<std::string>()).has_value())
      << entry["time"];

  // A request forged to shift the columns of its line: its bars and quotes
  // stay inside the request field.
  const std::string forged = R"(/x"|403|9.9.9.9|COOKIE|"y)";
  EXPECT_EQ(fetch("guard.test", scanner, forged).status, 403);
  ASSERT_TRUE(eventually([&] {
    auto log = c.get("/api/waf/log?site=guard.test&size=1").json();
    entry = log["entries"][0];
    return entry["request"] != "GET / HTTP/1.1";
  }));
  EXPECT_EQ(entry["request"], R"(GET /x\x22|403|9.9.9.9|COOKIE|\x22y HTTP/1.1)");
  EXPECT_EQ(entry["ip"], "127.0.0.1");
  EXPECT_EQ(entry["type"], "UA");
  EXPECT_EQ(entry["status"], "403");
  EXPECT_EQ(entry["ua"], scanner);
  auto stats = c.get("/api/waf/sitestats").json();
  EXPECT_EQ(stats["nginxRunning"], true);
  EXPECT_GE(stats["sites"][0]["ua"].get<int64_t>(), 1);
  EXPECT_EQ(stats["sites"][1]["total"], 0);

  // A ban refuses every open site, defended or not, and lifting it opens them.
  res = c.post("/api/waf/bans", R"({"ip":"127.0.0.1","reason":"测试","duration":10})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已封锁 127.0.0.1，Nginx 配置已重载");
  const std::string ban = res.json()["record"]["id"];
  // Old workers may still answer for a moment after the reload.
  EXPECT_TRUE(answers("open.test", "Mozilla/5.0", 403)) << errorLog();
  EXPECT_TRUE(answers("guard.test", "Mozilla/5.0", 403));
  res = c.post("/api/waf/bans/" + ban + "/unban");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已解封 127.0.0.1，Nginx 配置已重载");
  EXPECT_TRUE(answers("open.test", "Mozilla/5.0", 200)) << errorLog();
  EXPECT_TRUE(answers("guard.test", "Mozilla/5.0", 200));
}

// A hand-edited file takes the defence as a part of its own that the panel
// rewrites: the switch, and every change of the global settings, reach
// Nginx; a file whose defence lines the panel cannot tell from the user's
// own refuses the switch rather than show it on.
TEST_F(WafReal, AHandEditedSiteTakesTheDefenceSwitchAndTheSettings) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  auto c = client();
  const std::string id = startWithSite(c, "hand", "hand.test");
  ASSERT_FALSE(id.empty());
  const std::string port = std::to_string(sitePort);
  const auto cfg = configCopy();
  const std::string hand = "server {\n    listen " + port +
                           ";\n    server_name hand.test;\n    root \"" +
                           cfg.dir(root, cfg.findSite(id)->root).string() +
                           "\";\n    location / { try_files $uri $uri/ =404; }\n}\n";
  auto res = c.put("/api/sites/" + id + "/nginx", json::write({{"content", hand}}));
  ASSERT_EQ(res.status, 200) << res.body;

  const std::string union_ = "/?id=1%20union%20select%202";
  const std::string scanner = "sqlmap/1.7.2#stable (https://sqlmap.org)";
  const auto status = [&](const std::string& agent, const std::string& target) {
    return fetch("hand.test", agent, target).status;
  };
  const auto settles = [&](int sql, int ua) {
    return eventually(
        [&] { return status("Mozilla/5.0", union_) == sql && status(scanner, "/") == ua; }, 15s,
        100ms);
  };
  ASSERT_TRUE(settles(200, 200)) << errorLog();

  res = c.put("/api/waf/defend", R"({"id":")" + id + R"(","defend":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点防护已开启，Nginx 配置已重载");
  EXPECT_TRUE(settles(403, 403)) << errorLog() << readAll(cfg.nginxVhostDir(root) / "hand.conf");
  EXPECT_EQ(status("Mozilla/5.0", "/"), 200);

  // The global settings reach the hand-edited file too.
  auto waf = c.get("/api/waf").json();
  json::Value body = waf["waf"];
  body["sqlInjection"] = false;
  body["defendSites"] = json::Value::array({id});
  body["version"] = waf["version"];
  res = c.put("/api/config/waf", json::write(body));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(settles(200, 403)) << readAll(cfg.nginxVhostDir(root) / "hand.conf");

  res = c.put("/api/waf/defend", R"({"id":")" + id + R"(","defend":false})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(settles(200, 200));
  const std::string off = readAll(cfg.nginxVhostDir(root) / "hand.conf");
  EXPECT_EQ(off.find("vq_block"), std::string::npos) << off;
  EXPECT_NE(off.find("try_files $uri $uri/ =404;"), std::string::npos) << off;

  // Defence lines typed without the markers: refused, nothing changes.
  std::string unmarked = hand;
  unmarked.insert(unmarked.find("    location"), "    set $vq_block_type \"-\";\n");
  res = c.put("/api/sites/" + id + "/nginx", json::write({{"content", unmarked}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string before = readAll(cfg.nginxVhostDir(root) / "hand.conf");
  res = c.put("/api/waf/defend", R"({"id":")" + id + R"(","defend":true})");
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_NE(res.body.find("未标记的站点防护规则"), std::string::npos) << res.body;
  EXPECT_FALSE(configCopy().findSite(id)->defend);
  EXPECT_EQ(readAll(cfg.nginxVhostDir(root) / "hand.conf"), before);
  res = c.put("/api/sites/" + id, R"({"domain":"hand.test","defend":true,"port":)" + port + "}");
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_FALSE(configCopy().findSite(id)->defend);
}

// Only the HTTP-01 challenges are served from a site's folder to anyone; a
// path that merely holds ".well-known" is refused to a banned address as
// every other path.
TEST_F(WafReal, ABannedAddressReachesOnlyTheChallenges) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  auto c = client();
  ASSERT_FALSE(startWithSite(c, "open", "open.test").empty());
  const auto cfg = configCopy();
  const fs::path dir = cfg.dir(root, cfg.sites.front().root);
  writeAll(dir / "sub.well-known.d/admin.html", "admin page");
  writeAll(dir / ".well-known/acme-challenge/tok", "tok.thumb");
  writeAll(dir / ".well-known/security.txt", "contact");
  const auto body = [&](const std::string& target) {
    auto r = fetch("open.test", "Mozilla/5.0", target);
    return std::to_string(r.status) + " " + r.body;
  };
  ASSERT_TRUE(eventually([&] { return body("/sub.well-known.d/admin.html") == "200 admin page"; }))
      << errorLog();

  auto res = c.post("/api/waf/bans", R"({"ip":"127.0.0.1","reason":"测试","duration":10})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(answers("open.test", "Mozilla/5.0", 403)) << errorLog();
  EXPECT_EQ(body("/sub.well-known.d/admin.html").substr(0, 3), "403");
  EXPECT_EQ(body("/.well-known/security.txt").substr(0, 3), "403");
  EXPECT_EQ(body("/.well-known/acme-challenge/tok"), "200 tok.thumb");
}

}  // namespace
}  // namespace vq::server::stacktest
