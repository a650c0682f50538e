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

  int sitePort = 0;
};

TEST_F(WafReal, DefenceBlocksScannersAndBansCloseEverySite) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  sitePort = otherFreePort();
  auto c = client();
  auto res = c.post("/api/services/nginx/start", "");
  ASSERT_EQ(res.status, 200) << res.body << "\n" << readAll(mgr->logFile("nginx"));
  const std::string port = std::to_string(sitePort);
  res = c.post("/api/sites",
               R"({"name":"guarded","domain":"guard.test, www.guard.test","port":)" + port + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = res.json()["site"]["id"];
  res = c.post("/api/sites", R"({"name":"open","domain":"open.test","port":)" + port + "}");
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

}  // namespace
}  // namespace vq::server::stacktest
