// Websites served by Debian's nginx and php-cgi (laid out by
// scripts/layout-components.sh and run by the service manager) while the
// routes change them: created, closed and reopened, edited by hand, and
// deleted with and without their folder.

#include <string>

#include "fileops/recycle.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

class SitesReal : public WithComponents {
 protected:
  void start(test::HttpClient& c, const std::string& key) {
    auto res = c.post("/api/services/" + key + "/start", "");
    ASSERT_EQ(res.status, 200) << key << ": " << res.body << "\n" << readAll(mgr->logFile(key));
  }

  test::HttpResponse fetch(const std::string& host, const std::string& path) {
    test::HttpRequest req;
    req.target = path;
    req.headers = {{"Host", host}};
    req.timeout = 10s;
    return test::sendRequest(static_cast<uint16_t>(sitePort), req);
  }

  // Nginx answers the new configuration once its workers have been
  // replaced, a moment after the reload signal.
  bool answers(const std::string& host, const std::string& path, int status,
               const std::string& part) {
    return eventually(
        [&] {
          auto res = fetch(host, path);
          return res.status == status && res.body.find(part) != std::string::npos;
        },
        15s, 100ms);
  }

  std::string shown(const std::string& host, const std::string& path) {
    auto res = fetch(host, path);
    return std::to_string(res.status) + " " + res.error + "\n" + res.body + "\n" +
           readAll(configCopy().LogsDir(root) / "nginx-error.log");
  }

  std::string siteConf(const std::string& name) {
    return readAll(configCopy().NginxVhostDir(root) / (name + ".conf"));
  }

  // A port of its own, none of the components' ports.
  int sitePort = 0;
  void pickSitePort() { sitePort = otherFreePort(); }
};

TEST_F(SitesReal, ServesChangesAndRollsBackABrokenHandEdit) {
  if (!haveProgram("nginx") || !haveProgram("php")) GTEST_SKIP() << "nginx or php-cgi missing";
  pickSitePort();
  auto c = client();
  start(c, "nginx");
  start(c, "php");
  const std::string port = std::to_string(sitePort);

  auto res =
      c.post("/api/sites", R"({"name":"dyn","domain":"dyn.test","php":true,"port":)" + port + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点 dyn 已创建，Nginx 配置已重载");
  const std::string dyn = res.json()["site"]["id"];
  res = c.post("/api/sites",
               R"({"name":"plain","domain":"plain.test www.plain.test","port":)" + port + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string plain = res.json()["site"]["id"];

  EXPECT_TRUE(answers("www.plain.test", "/", 200, "<h1>plain</h1>")) << shown("plain.test", "/");
  EXPECT_TRUE(answers("dyn.test", "/index.php", 200, "PHP Version"))
      << shown("dyn.test", "/index.php");

  // Closed behind the maintenance page, then open again.
  res = c.put("/api/sites/" + plain + "/closed", R"({"closed":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点 plain 已关闭，Nginx 配置已重载");
  const std::string maintenance = readAll(root / "panel/web/maintenance.html");
  ASSERT_FALSE(maintenance.empty());
  EXPECT_TRUE(answers("plain.test", "/any/page", 503, maintenance))
      << shown("plain.test", "/any/page");
  // Old workers may still answer for a moment after the reload.
  EXPECT_TRUE(eventually([&] { return fetch("plain.test", "/any/page").body == maintenance; }));
  res = c.put("/api/sites/" + plain + "/closed", R"({"closed":false})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(answers("plain.test", "/", 200, "<h1>plain</h1>")) << shown("plain.test", "/");

  // A broken directive: the file comes back byte for byte, with Nginx's
  // complaint in the answer.
  const std::string original = siteConf("plain");
  std::string broken = original;
  broken.insert(broken.rfind('}'), "    no_such_directive on;\n");
  res = c.put("/api/sites/" + plain + "/nginx", json::write({{"content", broken}}));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json()["error"], "Nginx 配置检测未通过，已还原原文件");
  EXPECT_NE(res.json()["output"].get<std::string>().find("no_such_directive"), std::string::npos)
      << res.body;
  EXPECT_EQ(siteConf("plain"), original);
  EXPECT_FALSE(configCopy().FindSite(plain)->confEdited);

  // A valid edit stands, and a later regeneration keeps it.
  const std::string hand = "server {\n    listen 127.0.0.1:" + port +
                           ";\n    server_name plain.test;\n"
                           "    location = /hand { return 200 \"edited by hand\"; }\n}\n";
  res = c.put("/api/sites/" + plain + "/nginx", json::write({{"content", hand}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点配置已保存，Nginx 配置已重载");
  EXPECT_TRUE(configCopy().FindSite(plain)->confEdited);
  EXPECT_TRUE(answers("plain.test", "/hand", 200, "edited by hand"))
      << shown("plain.test", "/hand");
  res = c.post("/api/sites", R"({"name":"later","port":)" + port + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string kept = siteConf("plain");
  EXPECT_NE(kept.find("edited by hand"), std::string::npos) << kept;
  EXPECT_NE(kept.find("access-plain.log"), std::string::npos) << kept;
  res = c.get("/api/sites/" + plain + "/nginx");
  EXPECT_EQ(res.json()["edited"], true);
  EXPECT_EQ(res.json()["content"], kept);
  res = c.put("/api/sites/" + plain, R"({"domain":"plain.test","port":)" + port + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"],
            "站点 plain 已更新，站点 conf 保留手动编辑内容，Nginx 配置已重载");
  EXPECT_EQ(siteConf("plain"), kept);
  EXPECT_TRUE(answers("plain.test", "/hand", 200, "edited by hand"));

  // Deleted without, then with its folder.
  res = c.del("/api/sites/" + plain);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点 plain 已删除，Nginx 配置已重载");
  EXPECT_TRUE(fs::exists(root / "www/plain/index.html"));
  EXPECT_FALSE(fs::exists(configCopy().NginxVhostDir(root) / "plain.conf"));
  EXPECT_TRUE(eventually(
      [&] { return fetch("plain.test", "/hand").body.find("edited by hand") == std::string::npos; },
      15s, 100ms));
  res = c.del("/api/sites/" + dyn + "?files=1");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(fs::exists(root / "www/dyn"));
  auto bin = listRecycle(root, 1, 20);
  ASSERT_TRUE(bin.has_value());
  ASSERT_EQ(bin->items.size(), 1u);
  EXPECT_EQ(bin->items[0].originalPath, "www/dyn");
  EXPECT_TRUE(answers("dyn.test", "/index.php", 404, ""));
}

}  // namespace
}  // namespace vq::server::stacktest
