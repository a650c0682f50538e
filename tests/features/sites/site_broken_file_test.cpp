// A site file broken on disk outside the panel, against Debian's nginx: the
// changes that do not write it are kept, loaded by the running Nginx with
// the broken file's last good copy in its place, and their answers name it
// with Nginx's line; a change that breaks its own file is still refused. A closed hand-edited
// site stays closed when its copy is broken, and keeps a file saved while closed.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "features/sites/sites_on_port.h"

namespace vq::server::stacktest {
namespace {

constexpr std::string_view kBrokenLine = "    broken_on_disk on;\n";

class SitesBrokenFile : public SitesOnPort {
 protected:
  void SetUp() override { setUpWithNginx(); }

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

  // Sites "good" and "hand", hand's file saved by hand ("by hand" at /hand)
  // and then broken on disk: that file, or nothing when a step failed.
  fs::path goodAndBrokenHandSites() {
    createSite("good");
    const std::string hand = createSite("hand");
    auto res = c->put("/api/sites/" + hand + "/nginx",
                      json::write({{"content", handFile("hand", "by hand")}}));
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return {};
    const fs::path handConf = siteConf("hand");
    writeAll(handConf, broken(readAll(handConf)));
    return handConf;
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

TEST_F(SitesBrokenFile, AClosedHandEditedSiteStaysClosedWithABrokenCopyAndKeepsAClosedSave) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  const std::string id = createSite("shut");
  auto res = c->put("/api/sites/" + id + "/nginx",
                    json::write({{"content", handFile("shut", "first edit")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(answers("shut.test", "/hand", 200, "first edit")) << errorLog();
  res = c->put("/api/sites/" + id + "/closed", R"({"closed":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(answers("shut.test", "/hand", 503, "")) << errorLog();
  const fs::path conf = siteConf("shut");
  fs::path backup = conf;
  backup += ".bak";
  const std::string copy = readAll(backup);
  ASSERT_NE(copy.find("first edit"), std::string::npos) << copy;

  // The copy broken on disk while closed: the reopen is refused, and the
  // site stays closed on its maintenance page, as it is listed.
  writeAll(backup, broken(copy));
  res = c->put("/api/sites/" + id + "/closed", R"({"closed":false})");
  ASSERT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json()["error"], "Nginx 配置检测未通过，站点保持关闭");
  EXPECT_NE(res.json()["output"].get<std::string>().find("broken_on_disk"), std::string::npos);
  EXPECT_TRUE(configCopy().findSite(id)->closed);
  EXPECT_EQ(readAll(backup), broken(copy));
  EXPECT_TRUE(answers("shut.test", "/hand", 503, "")) << errorLog();
  // A broken save while closed is refused as an open site's is; a good one
  // goes to the copy, and the site stays on its maintenance page until the
  // reopen serves it.
  res = c->put("/api/sites/" + id + "/nginx",
               json::write({{"content", broken(handFile("shut", "bad"))}}));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(readAll(backup), broken(copy));
  res =
      c->put("/api/sites/" + id + "/nginx", json::write({{"content", handFile("shut", "mended")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点配置已保存，站点处于关闭状态，启动站点后生效");
  EXPECT_EQ(readAll(backup), handFile("shut", "mended"));
  EXPECT_TRUE(configCopy().findSite(id)->closed);
  EXPECT_EQ(fetch("shut.test", "/hand").status, 503);
  res = c->put("/api/sites/" + id + "/closed", R"({"closed":false})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点 shut 已启动，Nginx 配置已重载");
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

  // The maintenance file of a closed site removed in a shell: the hand edit
  // waiting in its copy is still the site's, through other changes and the
  // reopen.
  res = c->put("/api/sites/" + id + "/closed", R"({"closed":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  fs::remove(conf);
  createSite("later1");
  EXPECT_TRUE(configCopy().findSite(id)->confEdited);
  res = c->put("/api/sites/" + id + "/closed", R"({"closed":false})");
  ASSERT_EQ(res.status, 200) << res.body;
  createSite("later2");
  EXPECT_NE(readAll(conf).find("saved while closed"), std::string::npos) << readAll(conf);
  EXPECT_TRUE(answers("shut.test", "/hand", 200, "saved while closed")) << errorLog();
}

TEST_F(SitesBrokenFile, StartsAndRestartsLoadTheBrokenFilesLastGoodCopy) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  const fs::path handConf = goodAndBrokenHandSites();
  ASSERT_FALSE(handConf.empty());

  // The route's restart, a stop and start, and the start of every
  // component that the panel's start-up runs.
  const auto restartByRoute = [&] { return c->post("/api/services/nginx/restart", "").status; };
  const auto stopAndStart = [&] {
    auto stop = c->post("/api/services/nginx/stop", "");
    if (stop.status != 200) return 0;
    // Asked to stop, not ended by force: the broken file is no reason.
    EXPECT_EQ(stop.json()["message"], "Nginx 已停止") << stop.body;
    return c->post("/api/services/nginx/start", "").status;
  };
  const auto startAll = [&] {
    if (c->post("/api/services/nginx/stop", "").status != 200) return 0;
    std::lock_guard lock(shared.mu);
    for (const auto& line : mgr->startAll()) {
      if (line.starts_with("nginx ")) return line == "nginx 已启动" ? 200 : 500;
    }
    return 0;
  };
  const std::pair<const char*, std::function<int()>> starts[] = {
      {"restart", restartByRoute}, {"stop and start", stopAndStart}, {"start all", startAll}};
  for (const auto& [name, run] : starts) {
    SCOPED_TRACE(name);
    ASSERT_EQ(run(), 200) << readAll(mgr->logFile("nginx"));
    EXPECT_TRUE(answers("good.test", "/", 200, "<h1>good</h1>")) << errorLog();
    EXPECT_TRUE(answers("hand.test", "/hand", 200, "by hand")) << errorLog();
  }
  // The reload action says which file its copy stands in for.
  auto res = c->post("/api/services/nginx/reload", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Nginx 配置已重载，但 " + handConf.string() +
                                       " 未通过检测，在修复之前以上次检测通过的副本或维护页代替");
  EXPECT_TRUE(answers("hand.test", "/hand", 200, "by hand")) << errorLog();
  EXPECT_NE(readAll(handConf).find(kBrokenLine), std::string::npos) << "left as the user has it";
}

TEST_F(SitesBrokenFile, ASiteWithoutAPassingCopyAnswersItsMaintenancePageNotAnothersCopy) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  createSite("first");
  const std::string brk = createSite("brk");
  const std::string old = createSite("old1");
  for (const auto& [id, name] : {std::pair{brk, "brk"}, std::pair{old, "old1"}}) {
    auto res = c->put("/api/sites/" + id + "/nginx",
                      json::write({{"content", handFile(name, std::string(name) + " by hand")}}));
    ASSERT_EQ(res.status, 200) << res.body;
  }
  ASSERT_TRUE(answers("old1.test", "/hand", 200, "old1 by hand")) << errorLog();
  // One file stays broken: every later test fails and takes no copies.
  writeAll(siteConf("brk"), broken(readAll(siteConf("brk"))));

  auto res = c->del("/api/sites/" + old);
  ASSERT_EQ(res.status, 200) << res.body;
  // A new site of the deleted one's name, broken by hand as it is made.
  const std::string again = createSite("old1");
  res = c->put("/api/sites/" + again + "/nginx",
               json::write({{"content", handFile("old1", "new old1")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  // Nginx took that edit beside the broken file's copy, which made it the
  // site's last good one: with that copy lost, the site has none.
  const fs::path ownCopy =
      siteConf("old1").parent_path().parent_path() / "vhost-good" / (again + "~old1.conf");
  ASSERT_TRUE(fs::remove(ownCopy)) << ownCopy;
  writeAll(siteConf("old1"), broken(readAll(siteConf("old1"))));
  const fs::path challenge = configCopy().dir(root, configCopy().findSite(again)->root) /
                             ".well-known/acme-challenge/token-1";
  writeAll(challenge, "token-1.thumb");

  res = c->post("/api/sites",
                json::write({{"name", "later"}, {"domain", "later.test"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string message = res.json()["message"];
  EXPECT_NE(message.find(siteConf("old1").string() + " 的站点显示维护页"), std::string::npos)
      << message;
  EXPECT_EQ(message.find("，，"), std::string::npos) << message;
  // Neither the deleted site's copy nor the port's first site answers for it.
  EXPECT_TRUE(answers("old1.test", "/hand", 503, "")) << errorLog();
  EXPECT_TRUE(answers("old1.test", "/.well-known/acme-challenge/token-1", 200, "token-1.thumb"))
      << errorLog();
  EXPECT_TRUE(answers("brk.test", "/hand", 200, "brk by hand")) << errorLog();
  EXPECT_TRUE(answers("later.test", "/", 200, "<h1>later</h1>")) << errorLog();
  EXPECT_TRUE(answers("first.test", "/", 200, "<h1>first</h1>")) << errorLog();
}

TEST_F(SitesBrokenFile, ASectionSaveReloadsWithTheCopyAsOtherChangesDo) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  const fs::path handConf = goodAndBrokenHandSites();
  ASSERT_FALSE(handConf.empty());

  const json::Value section = {{"port", configCopy().nginx.port},
                               {"clientMaxBodySize", "1k"},
                               {"gzip", false},
                               {"extra", ""}};
  auto res = c->put("/api/config/nginx", json::write(section));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string message = res.json()["message"];
  EXPECT_TRUE(
      message.starts_with("Nginx 配置已保存，并已重载，但 " + handConf.string() + " 未通过检测: "))
      << message;
  EXPECT_EQ(message.find("，，"), std::string::npos) << message;
  // The running Nginx has the new limit.
  EXPECT_TRUE(eventually(
      [&] {
        test::HttpRequest req;
        req.method = "POST";
        req.target = "/";
        req.headers = {{"Host", "good.test"}};
        req.body = std::string(4096, 'x');
        req.timeout = 10s;
        return test::sendRequest(static_cast<uint16_t>(sitePort), req).status == 413;
      },
      15s, 100ms))
      << errorLog();
  EXPECT_TRUE(answers("hand.test", "/hand", 200, "by hand")) << errorLog();
}

TEST_F(SitesBrokenFile, AHandEditedFileRenamedInAShellGoesToTheRecycleBin) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  const std::string hand = createSite("hand");
  auto res = c->put("/api/sites/" + hand + "/nginx",
                    json::write({{"content", handFile("hand", "by hand")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const fs::path moved = siteConf("hand").parent_path() / "moved.conf";
  fs::rename(siteConf("hand"), moved);

  res = c->post("/api/sites",
                json::write({{"name", "other"}, {"domain", "other.test"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string message = res.json()["message"];
  EXPECT_NE(message.find("，没有站点使用 panel/config/nginx/vhost/moved.conf，已移入回收站"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("，站点 hand 的配置文件已不在，已按站点设置重新生成"), std::string::npos)
      << message;
  EXPECT_FALSE(fs::exists(moved));
  // The file, whole, is in the bin.
  res = c->get("/api/recycle");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("moved.conf"), std::string::npos) << res.body;
  // The file generated in its place follows the site's settings from now on.
  EXPECT_FALSE(configCopy().findSite(hand)->confEdited);
  res = c->put("/api/sites/" + hand,
               json::write({{"domain", "hand.test renamed.test"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(readAll(siteConf("hand")).find("renamed.test"), std::string::npos);
  EXPECT_TRUE(answers("renamed.test", "/", 200, "<h1>hand</h1>")) << errorLog();
}

}  // namespace
}  // namespace vq::server::stacktest
