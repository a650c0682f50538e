// Bans beside a site file broken on disk outside the panel, against
// Debian's nginx: a ban, its expiry and an unban always reach the store,
// the deny list and the running Nginx (a real 403, then 200), the answers
// name the file Nginx cannot load, the broken file's site keeps serving its
// last good copy, the expiry pass logs that once, and once the file is
// mended the next pass has Nginx load the generated set again.

#include <string>

#include "features/waf/ban_store.h"
#include "features/waf/waf_time.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

constexpr std::string_view kBrokenLine = "    broken_on_disk on;\n";

class WafBrokenFile : public WithComponents {
 protected:
  void configure(vq::config::Config& c) override { c.waf.enabled = true; }

  test::HttpResponse fetch(const std::string& host) {
    test::HttpRequest req;
    req.target = "/";
    req.headers = {{"Host", host}};
    req.timeout = 10s;
    return test::sendRequest(static_cast<uint16_t>(sitePort), req);
  }
  bool answers(const std::string& host, int status) {
    return eventually([&] { return fetch(host).status == status; }, 15s, 100ms);
  }
  std::string errorLog() { return readAll(configCopy().logsDir(root) / "nginx-error.log"); }
  std::string denyList() { return readAll(root / "panel/config/nginx/banned_ips.conf"); }

  // Every ban's start moved back by two minutes, as if that much time had
  // passed since.
  void ageBans() {
    auto file = features::waf::loadBans(features::waf::bansPath(root));
    ASSERT_TRUE(file.has_value());
    for (auto& r : file->records) {
      r.startTime = features::waf::wallText(*features::waf::readWallText(r.startTime) -
                                            std::chrono::minutes(2));
    }
    ASSERT_TRUE(saveBans(features::waf::bansPath(root), *file).has_value());
  }

  int sitePort = 0;
};

TEST_F(WafBrokenFile, BansUnbansAndExpiryGoThroughABrokenSiteFile) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  sitePort = otherFreePort();
  auto c = client();
  auto res = c.post("/api/services/nginx/start", "");
  ASSERT_EQ(res.status, 200) << res.body << "\n" << readAll(mgr->logFile("nginx"));
  res = c.post("/api/sites",
               json::write({{"name", "open"}, {"domain", "open.test"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  res = c.post("/api/sites", json::write({{"name", "hand"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string hand = res.json()["site"]["id"];
  const std::string handText = "server {\n    listen " + std::to_string(sitePort) +
                               ";\n    server_name hand.test;\n    return 200 \"hand\";\n}\n";
  res = c.put("/api/sites/" + hand + "/nginx", json::write({{"content", handText}}));
  ASSERT_EQ(res.status, 200) << res.body;
  // The reload is through before the file breaks.
  ASSERT_TRUE(eventually([&] { return fetch("hand.test").body == "hand"; }, 15s, 100ms))
      << errorLog();
  ASSERT_TRUE(answers("open.test", 200)) << errorLog();

  const fs::path handConf = configCopy().nginxVhostDir(root) / "hand.conf";
  std::string brokenText = handText;
  brokenText.insert(brokenText.rfind('}'), kBrokenLine);
  const std::string held = "Nginx 配置已重载，但 " + handConf.string() + " 未通过检测: ";

  // A 1-minute ban: stored, listed and in force in the running Nginx, the
  // answer naming the broken file.
  writeAll(handConf, brokenText);
  res = c.post("/api/waf/bans", R"({"ip":"127.0.0.1","duration":1})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"].get<std::string>().find("已封锁 127.0.0.1，" + held), 0u)
      << res.body;
  EXPECT_NE(res.json()["output"].get<std::string>().find("broken_on_disk"), std::string::npos);
  EXPECT_NE(denyList().find("deny 127.0.0.1;"), std::string::npos) << denyList();
  EXPECT_TRUE(answers("open.test", 403)) << errorLog();

  // The ban runs out with the file still broken: lifted in the store, the
  // deny list and the running Nginx, the broken file's site serving its
  // last good copy, and the reload's problem logged once however many
  // passes see it.
  testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(ageBans());
  for (int i = 0; i < 3; ++i) {
    auto list = c.get("/api/waf/bans?status=banned");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.json()["total"], 0) << list.body;
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  size_t times = 0;
  for (size_t at = logged.find(held); at != std::string::npos; at = logged.find(held, at + 1)) {
    ++times;
  }
  EXPECT_EQ(times, 1u) << logged;
  EXPECT_EQ(denyList().find("127.0.0.1"), std::string::npos) << denyList();
  EXPECT_TRUE(answers("open.test", 200)) << errorLog();
  EXPECT_EQ(fetch("hand.test").body, "hand");
  EXPECT_EQ(readAll(handConf), brokenText) << "left as the user has it";

  // Mended on disk: the next pass has Nginx load the generated set.
  const std::string mendedText = "server {\n    listen " + std::to_string(sitePort) +
                                 ";\n    server_name hand.test;\n    return 200 \"mended\";\n}\n";
  writeAll(handConf, mendedText);
  EXPECT_TRUE(eventually(
      [&] {
        (void)c.get("/api/waf/bans");
        return fetch("hand.test").body == "mended";
      },
      15s, 200ms))
      << errorLog();
  const std::string mainText = readAll(configCopy().nginxConf(root));
  EXPECT_NE(mainText.find("vhost/*.conf"), std::string::npos) << mainText;

  // A permanent ban in force, then lifted by hand beside the broken file:
  // the site keeps the copy that passed last, the mended one.
  res = c.post("/api/waf/bans", R"({"ip":"127.0.0.1","duration":0})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已封锁 127.0.0.1，Nginx 配置已重载");
  const std::string ban = res.json()["record"]["id"];
  EXPECT_TRUE(answers("open.test", 403)) << errorLog();
  writeAll(handConf, brokenText);
  res = c.post("/api/waf/bans/" + ban + "/unban");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"].get<std::string>().find("已解封 127.0.0.1，" + held), 0u)
      << res.body;
  EXPECT_EQ(denyList().find("127.0.0.1"), std::string::npos) << denyList();
  EXPECT_TRUE(answers("open.test", 200)) << errorLog();
  EXPECT_EQ(fetch("hand.test").body, "mended");
}

}  // namespace
}  // namespace vq::server::stacktest
