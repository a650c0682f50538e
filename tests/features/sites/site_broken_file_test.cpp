// A site file broken on disk outside the panel, against Debian's nginx: the
// changes that do not write it are kept, loaded by the running Nginx with
// the broken file's last good copy in its place, and their answers name it
// with Nginx's line; a change that breaks its own file is still refused. A closed hand-edited
// site reopens with a broken copy, and keeps a file saved while closed.

#include <optional>
#include <string>

#include "features/sites/sites_on_port.h"

namespace vq::server::stacktest {
namespace {

constexpr std::string_view kBrokenLine = "    broken_on_disk on;\n";

class SitesBrokenFile : public SitesOnPort {
 protected:
  void SetUp() override {
    WithComponents::SetUp();
    if (HasFatalFailure() || !haveProgram("nginx")) return;
    pickSitePort();
    c.emplace(client());
    auto res = c->post("/api/services/nginx/start", "");
    ASSERT_EQ(res.status, 200) << res.body << "\n" << readAll(mgr->logFile("nginx"));
  }

  std::string createSite(const std::string& name) {
    auto res =
        c->post("/api/sites",
                json::write({{"name", name}, {"domain", name + ".test"}, {"port", sitePort}}));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json()["site"]["id"];
  }

  // A hand edit that answers text at /hand.
  std::string handFile(const std::string& name, const std::string& text) {
    return "server {\n    listen " + std::to_string(sitePort) + ";\n    server_name " + name +
           ".test;\n    location = /hand { return 200 \"" + text + "\"; }\n}\n";
  }

  fs::path siteConf(const std::string& name) {
    return configCopy().nginxVhostDir(root) / (name + ".conf");
  }

  static std::string broken(const std::string& text) {
    std::string out = text;
    out.insert(out.rfind('}'), kBrokenLine);
    return out;
  }

  // The text of an answer that kept and loaded the change while file fails
  // Nginx's test.
  static std::string heldFor(const fs::path& file) {
    return "Nginx 配置已重载，但 " + file.string() + " 未通过检测: ";
  }

  std::optional<test::HttpClient> c;
};

TEST_F(SitesBrokenFile, ChangesThatDoNotWriteTheBrokenFileAreKeptAndNameIt) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  const std::string good = createSite("good");
  const std::string hand = createSite("hand");
  auto res = c->put("/api/sites/" + hand + "/nginx",
                    json::write({{"content", handFile("hand", "by hand")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(answers("hand.test", "/hand", 200, "by hand")) << errorLog();
  ASSERT_TRUE(answers("good.test", "/", 200, "<h1>good</h1>")) << errorLog();

  const fs::path handConf = siteConf("hand");
  writeAll(handConf, broken(readAll(handConf)));

  // A site update: kept and written, the answer naming the broken file.
  res = c->put("/api/sites/" + good,
               json::write({{"domain", "good.test new.test"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string message = res.json()["message"];
  EXPECT_NE(message.find(heldFor(handConf)), std::string::npos) << message;
  EXPECT_NE(message.find("broken_on_disk"), std::string::npos) << message;
  EXPECT_NE(message.find(handConf.string() + ":"), std::string::npos) << "Nginx's line";
  EXPECT_NE(res.json()["output"].get<std::string>().find("broken_on_disk"), std::string::npos)
      << res.body;
  EXPECT_NE(readAll(siteConf("good")).find("new.test"), std::string::npos);
  EXPECT_EQ(configCopy().findSite(good)->domain, "good.test new.test");
  EXPECT_NE(readAll(handConf).find(kBrokenLine), std::string::npos) << "left as the user has it";
  // Loaded by the running Nginx, the broken file's site keeping its last
  // good configuration.
  EXPECT_NE(message.find(handConf.string() + " 沿用上次检测通过的副本"), std::string::npos)
      << message;
  EXPECT_TRUE(answers("new.test", "/", 200, "<h1>good</h1>")) << errorLog();
  EXPECT_EQ(fetch("hand.test", "/hand").body, "by hand");

  // A new site, the defence switch and another site's hand edit: kept too.
  res = c->post("/api/sites", json::write({{"name", "third"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string third = res.json()["site"]["id"];
  EXPECT_NE(res.json()["message"].get<std::string>().find(heldFor(handConf)), std::string::npos);
  res = c->put("/api/waf/defend", json::write({{"id", good}, {"defend", true}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.json()["message"].get<std::string>().find(heldFor(handConf)), std::string::npos);
  res = c->put("/api/sites/" + good + "/nginx",
               json::write({{"content", handFile("good", "good by hand")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.json()["message"].get<std::string>().find(heldFor(handConf)), std::string::npos);
  EXPECT_NE(readAll(siteConf("good")).find("good by hand"), std::string::npos);
  EXPECT_TRUE(answers("good.test", "/hand", 200, "good by hand")) << errorLog();

  // A change that breaks a file of its own is still refused and undone.
  const std::string before = readAll(siteConf("good"));
  res = c->put("/api/sites/" + good + "/nginx", json::write({{"content", broken(before)}}));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json()["error"], "Nginx 配置检测未通过，已还原原文件");
  EXPECT_EQ(readAll(siteConf("good")), before);
  // Nginx stops at the broken file, which comes first: the change's own
  // snippet still has to pass.
  const std::string thirdBefore = readAll(siteConf("third"));
  res = c->put("/api/sites/" + third, json::write({{"port", sitePort}, {"extra", "nope on;"}}));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json()["error"], "Nginx 配置检测未通过，已还原");
  EXPECT_NE(res.json()["output"].get<std::string>().find("\"nope\""), std::string::npos)
      << res.body;
  EXPECT_EQ(configCopy().findSite(third)->extra, "");
  EXPECT_EQ(readAll(siteConf("third")), thirdBefore);

  // Mended on disk: the next change loads everything kept meanwhile.
  writeAll(handConf, handFile("hand", "mended"));
  res = c->put("/api/sites/" + hand, json::write({{"domain", "hand.test"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"],
            "站点 hand 已更新，站点 conf 保留手动编辑内容，Nginx 配置已重载");
  EXPECT_TRUE(answers("good.test", "/hand", 200, "good by hand")) << errorLog();
  EXPECT_TRUE(answers("hand.test", "/hand", 200, "mended")) << errorLog();
}

TEST_F(SitesBrokenFile, AClosedHandEditedSiteReopensWithABrokenCopyAndKeepsAClosedSave) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  const std::string id = createSite("shut");
  auto res = c->put("/api/sites/" + id + "/nginx",
                    json::write({{"content", handFile("shut", "first edit")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  res = c->put("/api/sites/" + id + "/closed", R"({"closed":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  const fs::path conf = siteConf("shut");
  fs::path backup = conf;
  backup += ".bak";
  const std::string copy = readAll(backup);
  ASSERT_NE(copy.find("first edit"), std::string::npos) << copy;

  // The copy broken on disk while closed: the reopen is kept and says so.
  writeAll(backup, broken(copy));
  res = c->put("/api/sites/" + id + "/closed", R"({"closed":false})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.json()["message"].get<std::string>().find(heldFor(conf)), std::string::npos)
      << res.body;
  EXPECT_FALSE(configCopy().findSite(id)->closed);
  EXPECT_EQ(readAll(conf), broken(copy));
  // Mended through the panel, it is served.
  res =
      c->put("/api/sites/" + id + "/nginx", json::write({{"content", handFile("shut", "mended")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点配置已保存，Nginx 配置已重载");
  EXPECT_TRUE(answers("shut.test", "/hand", 200, "mended")) << errorLog();

  // Saved by hand while closed: the reopen keeps that file, not the copy.
  res = c->put("/api/sites/" + id + "/closed", R"({"closed":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  res = c->put("/api/sites/" + id + "/nginx",
               json::write({{"content", handFile("shut", "saved while closed")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(readAll(backup), handFile("shut", "saved while closed"));
  res = c->put("/api/sites/" + id + "/closed", R"({"closed":false})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点 shut 已启动，Nginx 配置已重载");
  EXPECT_NE(readAll(conf).find("saved while closed"), std::string::npos) << readAll(conf);
  EXPECT_TRUE(answers("shut.test", "/hand", 200, "saved while closed")) << errorLog();
}

}  // namespace
}  // namespace vq::server::stacktest
