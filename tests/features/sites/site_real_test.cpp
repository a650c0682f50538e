// Websites served by Debian's nginx and php-cgi (laid out by
// scripts/layout-components.sh and run by the service manager) while the
// routes change them: created, closed and reopened, edited by hand, and
// deleted with and without their folder.

#include <map>
#include <string>
#include <system_error>

#include "features/sites/sites_on_port.h"
#include "fileops/recycle.h"

namespace vq::server::stacktest {
namespace {

class SitesReal : public SitesOnPort {
 protected:
  void start(test::HttpClient& c, const std::string& key) {
    auto res = c.post("/api/services/" + key + "/start", "");
    ASSERT_EQ(res.status, 200) << key << ": " << res.body << "\n" << readAll(mgr->logFile(key));
  }

  std::string shown(const std::string& host, const std::string& path) {
    auto res = fetch(host, path);
    return std::to_string(res.status) + " " + res.error + "\n" + res.body + "\n" +
           readAll(configCopy().logsDir(root) / "nginx-error.log");
  }

  std::string siteConf(const std::string& name) {
    return readAll(configCopy().nginxVhostDir(root) / (name + ".conf"));
  }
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
  EXPECT_FALSE(configCopy().findSite(plain)->confEdited);

  // A valid edit stands, and a later regeneration keeps it.
  const std::string hand = "server {\n    listen 127.0.0.1:" + port +
                           ";\n    server_name plain.test;\n"
                           "    location = /hand { return 200 \"edited by hand\"; }\n}\n";
  res = c.put("/api/sites/" + plain + "/nginx", json::write({{"content", hand}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点配置已保存，Nginx 配置已重载");
  EXPECT_TRUE(configCopy().findSite(plain)->confEdited);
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
  EXPECT_FALSE(fs::exists(configCopy().nginxVhostDir(root) / "plain.conf"));
  EXPECT_TRUE(eventually(
      [&] { return fetch("plain.test", "/hand").body.find("edited by hand") == std::string::npos; },
      15s, 100ms));
  res = c.del("/api/sites/" + dyn + "?files=1");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(fs::exists(root / "www/dyn"));
  auto bin = fileops::listRecycle(root, 1, 20);
  ASSERT_TRUE(bin.has_value());
  ASSERT_EQ(bin->items.size(), 1u);
  EXPECT_EQ(bin->items[0].originalPath, "www/dyn");
  EXPECT_TRUE(answers("dyn.test", "/index.php", 404, ""));
}

// Every file a site change may write, by path: the Nginx set and
// config.json.
std::map<std::string, std::string> nginxAndConfig(const fs::path& root,
                                                  const vq::config::Config& c) {
  std::map<std::string, std::string> out;
  out[c.nginxConf(root).string()] = readAll(c.nginxConf(root));
  out["config.json"] = readAll(root / "panel/config/config.json");
  for (const fs::path& dir : {c.nginxVhostDir(root), c.nginxVhostDir(root) / "extra"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_regular_file()) out[e.path().string()] = readAll(e.path());
    }
  }
  return out;
}

TEST_F(SitesReal, EveryDomainTakenPassesNginxAndARefusedOneChangesNothing) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  pickSitePort();
  auto c = client();
  const std::string port = std::to_string(sitePort);
  // Two sites on one port: Nginx checks wildcards only where names share
  // a port.
  auto res = c.post("/api/sites", R"({"name":"one","domain":"one.test","port":)" + port + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string one = res.json()["site"]["id"];
  res = c.post("/api/sites", R"({"name":"two","domain":"two.test","port":)" + port + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto update = [&](const std::string& domain) {
    return c.put("/api/sites/" + one, json::write({{"domain", domain}, {"port", sitePort}}));
  };

  for (const std::string good :
       {"a.test", "*.a.test", ".a.test", "www.a.*", "a-b_c.test", "A.Test", "127.0.0.1", "[::1]",
        "[2001:db8::1]", "xn--fsqu00a.xn--fiqs8s", "_", "fqdn.test.", "x.test, *.y.test;.z.test"}) {
    res = update(good);
    ASSERT_EQ(res.status, 200) << good << ": " << res.body;
    auto test = c.post("/api/services/nginx/test", "");
    EXPECT_EQ(test.json()["ok"], true) << good << ": " << test.body;
  }

  const auto before = nginxAndConfig(root, configCopy());
  // A name Nginx cannot take; one another site answers for, or the
  // machine's own (a line break starts another name, checked as any).
  const struct {
    std::string domain, error;
  } refused[] = {
      {"*", "域名不合法: *"},
      {"ok.test *", "域名不合法: *"},
      {"../../../tmp/evil", "域名不合法: ../../../tmp/evil"},
      {"a/b.test", "域名不合法: a/b.test"},
      {"*.", "域名不合法: *."},
      {".", "域名不合法: ."},
      {"a..b.test", "域名不合法: a..b.test"},
      {"*.a.*", "域名不合法: *.a.*"},
      {"www.*.test", "域名不合法: www.*.test"},
      {"a*b.test", "域名不合法: a*b.test"},
      {"a:80", "域名不合法: a:80"},
      {"::1", "域名不合法: ::1"},
      {"[::1", "域名不合法: [::1"},
      {"[a.test]", "域名不合法: [a.test]"},
      {"~^x$", "域名不合法: ~^x$"},
      {"a{b", "域名不合法: a{b"},
      {"localhost", "localhost 不能作为站点域名"},
      {"a.test LocalHost.", "localhost 不能作为站点域名"},
      {"a.test\nlocalhost", "localhost 不能作为站点域名"},
      {"TWO.test", "域名 two.test 已被站点 two 使用"},
      {"a.test\r\ntwo.test", "域名 two.test 已被站点 two 使用"},
  };
  for (const auto& k : refused) {
    res = update(k.domain);
    EXPECT_EQ(res.status, 400) << k.domain << ": " << res.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.domain;
    EXPECT_EQ(nginxAndConfig(root, configCopy()), before) << k.domain;
  }
  res = c.post("/api/sites", R"({"name":"three","domain":"Two.test","port":)" + port + "}");
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json()["error"], "域名 two.test 已被站点 two 使用");
  EXPECT_EQ(configCopy().findSite(one)->domain, "x.test, *.y.test;.z.test");

  // What no grammar catches, Nginx's own test does: the snippet, the hand
  // edit and the sections are kept only when Nginx takes the result.
  res = c.put(
      "/api/sites/" + one,
      json::write({{"domain", "one.test"}, {"port", sitePort}, {"extra", "no_such_thing on;"}}));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json()["error"], "Nginx 配置检测未通过，已还原");
  EXPECT_NE(res.json()["output"].get<std::string>().find("no_such_thing"), std::string::npos)
      << res.body;
  EXPECT_EQ(nginxAndConfig(root, configCopy()), before);
  EXPECT_EQ(configCopy().findSite(one)->extra, "");

  res = c.put("/api/config/nginx",
              json::write({{"port", configCopy().nginx.port}, {"extra", "no_such_section on;"}}));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json()["error"], "Nginx 配置检测未通过，已还原");
  EXPECT_NE(res.json()["output"].get<std::string>().find("no_such_section"), std::string::npos)
      << res.body;
  EXPECT_EQ(nginxAndConfig(root, configCopy()), before);
  EXPECT_EQ(configCopy().nginx.extra, "");
  EXPECT_EQ(c.post("/api/services/nginx/test", "").json()["ok"], true);
}

// With Nginx running, the reload is the change's test: a change it takes
// answers once Nginx serves it, saves close behind one another each reach
// Nginx, and a change it refuses is tested for Nginx's own words, undone
// to the byte and never served.
TEST_F(SitesReal, ARunningNginxTakesEachChangeAndARefusedOneChangesNothing) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  pickSitePort();
  auto c = client();
  start(c, "nginx");
  const std::string port = std::to_string(sitePort);
  auto res = c.post("/api/sites", R"({"name":"one","domain":"one.test","port":)" + port + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string one = res.json()["site"]["id"];
  EXPECT_EQ(res.json()["message"], "站点 one 已创建，Nginx 配置已重载");
  res = c.post("/api/sites", R"({"name":"two","domain":"two.test","port":)" + port + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(answers("one.test", "/", 200, "<h1>one</h1>")) << shown("one.test", "/");

  // Saved back to back: Nginx starts the workers of one reload while the
  // next is asked for, and each name is served in turn.
  for (const std::string name : {"a.one.test", "b.one.test", "c.one.test"}) {
    res = c.put("/api/sites/" + one, json::write({{"domain", name}, {"port", sitePort}}));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.json()["message"].get<std::string>().find("Nginx 配置已重载"), std::string::npos)
        << res.body;
  }
  EXPECT_TRUE(answers("c.one.test", "/", 200, "<h1>one</h1>")) << shown("c.one.test", "/");

  const auto before = nginxAndConfig(root, configCopy());
  res = c.put(
      "/api/sites/" + one,
      json::write({{"domain", "d.one.test"}, {"port", sitePort}, {"extra", "no_such_thing on;"}}));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json()["error"], "Nginx 配置检测未通过，已还原");
  EXPECT_NE(res.json()["output"].get<std::string>().find("no_such_thing"), std::string::npos)
      << res.body;
  EXPECT_EQ(nginxAndConfig(root, configCopy()), before);
  EXPECT_TRUE(answers("c.one.test", "/", 200, "<h1>one</h1>")) << shown("c.one.test", "/");
  EXPECT_NE(fetch("d.one.test", "/").body, "<h1>one</h1>");

  // The next change goes through as before.
  res = c.put("/api/sites/" + one, json::write({{"domain", "e.one.test"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(answers("e.one.test", "/", 200, "<h1>one</h1>")) << shown("e.one.test", "/");
}

// Names as long as DNS allows share a port with others, and Nginx takes
// them; longer ones, and a domain text no update could store, are refused
// before anything is written.
TEST_F(SitesReal, TheLongestNamesShareAPortAndLongerOnesAreRefused) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  pickSitePort();
  auto c = client();
  std::string name253;
  for (char c : {'b', 'c', 'd', 'e'}) name253.append(62, c).push_back('.');
  name253.push_back('f');
  auto res =
      c.post("/api/sites", json::write({{"name", "one"}, {"domain", name253}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string one = res.json()["site"]["id"];
  res = c.post(
      "/api/sites",
      json::write({{"name", "two"}, {"domain", "two.test " + name253 + "."}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto test = c.post("/api/services/nginx/test", "");
  EXPECT_EQ(test.json()["ok"], true) << test.body;

  const auto before = nginxAndConfig(root, configCopy());
  const std::string label64(64, 'a');
  const struct {
    std::string domain, error;
  } refused[] = {
      {label64 + ".test",
       "域名过长（每段最多 63 个字符，全长最多 253 个字符）: " + label64 + ".test"},
      {name253 + "g", "域名过长（每段最多 63 个字符，全长最多 253 个字符）: " + name253 + "g"},
      {std::string(401, 'x'), "域名过长"},
  };
  for (const auto& k : refused) {
    res = c.put("/api/sites/" + one, json::write({{"domain", k.domain}, {"port", sitePort}}));
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.json()["error"], k.error);
    res = c.post("/api/sites",
                 json::write({{"name", "three"}, {"domain", k.domain}, {"port", sitePort}}));
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.json()["error"], k.error);
    EXPECT_EQ(nginxAndConfig(root, configCopy()), before) << k.domain.substr(0, 20);
  }
}

TEST_F(SitesReal, TlsForAHandEditedFileWithoutAServerBlockIsRefused) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  pickSitePort();
  auto c = client();
  auto res = c.post("/api/sites", json::write({{"name", "bare"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = res.json()["site"]["id"];
  // A file Nginx takes that holds no server of its own.
  res = c.put("/api/sites/" + id + "/nginx", json::write({{"content", "# served elsewhere\n"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const fs::path cert = root / "c.pem", key = root / "c.key";
  writeAll(cert, "cert");
  writeAll(key, "key");
  const auto before = nginxAndConfig(root, configCopy());

  res = c.put(
      "/api/sites/" + id,
      json::write(
          {{"port", sitePort},
           {"ssl", {{"enabled", true}, {"certFile", cert.string()}, {"keyFile", key.string()}}}}));
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_NE(res.json()["error"].get<std::string>().find("没有 server 块，无法自动写入 SSL 配置"),
            std::string::npos)
      << res.body;
  EXPECT_FALSE(configCopy().findSite(id)->ssl.enabled);
  EXPECT_EQ(c.get("/api/sites").json()["sites"][0]["ssl"]["enabled"], false);
  EXPECT_EQ(nginxAndConfig(root, configCopy()), before);
}

// A hand-edited file follows the site's port; an editor opened before
// another save is answered 409 with the version that stands, and saves
// over it only when sent that version.
TEST_F(SitesReal, AHandEditedFileFollowsThePortAndAStaleEditorUndoesNothing) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  pickSitePort();
  auto a = client();
  auto b = client();
  start(a, "nginx");
  const int first = sitePort;
  auto res = a.post("/api/sites",
                    json::write({{"name", "hand"}, {"domain", "hand.test"}, {"port", first}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = res.json()["site"]["id"];
  const auto handText = [](int port, const std::string& says) {
    return "server {\n    listen " + std::to_string(port) +
           ";\n    server_name hand.test;\n    location = /hand { return 200 \"" + says +
           "\"; }\n}\n";
  };
  res = a.put("/api/sites/" + id + "/nginx", json::write({{"content", handText(first, "one")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(answers("hand.test", "/hand", 200, "one")) << shown("hand.test", "/hand");

  // The two editors open on the same text; the second saves first.
  auto shownA = a.get("/api/sites/" + id + "/nginx").json();
  auto shownB = b.get("/api/sites/" + id + "/nginx").json();
  ASSERT_EQ(shownA["version"], shownB["version"]);
  res = b.put("/api/sites/" + id + "/nginx",
              json::write({{"content", handText(first, "two")}, {"version", shownB["version"]}}));
  ASSERT_EQ(res.status, 200) << res.body;
  res = a.put("/api/sites/" + id + "/nginx",
              json::write({{"content", handText(first, "three")}, {"version", shownA["version"]}}));
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(res.json()["conflict"], true);
  EXPECT_NE(siteConf("hand").find("\"two\""), std::string::npos);
  EXPECT_TRUE(answers("hand.test", "/hand", 200, "two"));
  res = a.put("/api/sites/" + id + "/nginx", json::write({{"content", handText(first, "three")},
                                                          {"version", res.json()["version"]}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(answers("hand.test", "/hand", 200, "three"));

  // The port moves in the hand-edited file too.
  const int second = otherFreePort();
  res = a.put("/api/sites/" + id, json::write({{"domain", "hand.test"}, {"port", second}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(siteConf("hand").find("listen " + std::to_string(second) + ";"), std::string::npos)
      << siteConf("hand");
  sitePort = second;
  EXPECT_TRUE(answers("hand.test", "/hand", 200, "three")) << shown("hand.test", "/hand");
  // A port the file does not listen on cannot be moved: refused, nothing kept.
  res = a.put("/api/sites/" + id + "/nginx", json::write({{"content", handText(first + 0, "x")}}));
  ASSERT_EQ(res.status, 200) << res.body;
  res = a.put("/api/sites/" + id, json::write({{"domain", "hand.test"}, {"port", first}}));
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_NE(res.body.find("没有 listen " + std::to_string(second) + " 行"), std::string::npos)
      << res.body;
  EXPECT_EQ(configCopy().findSite(id)->port, second);
}

// A closed site still answers the HTTP-01 challenges from its folder, so
// that its certificate can be issued and renewed; nothing else of it.
TEST_F(SitesReal, AClosedSiteAnswersTheChallengesOnly) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  pickSitePort();
  auto c = client();
  start(c, "nginx");
  auto res = c.post("/api/sites",
                    json::write({{"name", "shut"}, {"domain", "shut.test"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = res.json()["site"]["id"];
  const auto cfg = configCopy();
  const fs::path dir = cfg.dir(root, cfg.findSite(id)->root);
  writeAll(dir / ".well-known/acme-challenge/tok", "tok.thumb");
  writeAll(dir / ".well-known/other.txt", "other");
  res = c.put("/api/sites/" + id + "/closed", R"({"closed":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(answers("shut.test", "/", 503, "")) << shown("shut.test", "/");
  EXPECT_TRUE(answers("shut.test", "/.well-known/acme-challenge/tok", 200, "tok.thumb"))
      << shown("shut.test", "/.well-known/acme-challenge/tok");
  EXPECT_EQ(fetch("shut.test", "/.well-known/other.txt").status, 503);
}

// A PHP file whose name holds ".well-known" runs as every PHP file does,
// its source never served.
TEST_F(SitesReal, APhpFileNamedLikeTheChallengeFolderRuns) {
  if (!haveProgram("nginx") || !haveProgram("php")) GTEST_SKIP() << "nginx or php-cgi missing";
  pickSitePort();
  auto c = client();
  start(c, "nginx");
  start(c, "php");
  auto res = c.post(
      "/api/sites",
      json::write({{"name", "dyn"}, {"domain", "dyn.test"}, {"php", true}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const auto cfg = configCopy();
  writeAll(cfg.dir(root, cfg.sites.front().root) / "info.well-known.php",
           "<?php echo 'ran ' . (6 * 7);");
  EXPECT_TRUE(answers("dyn.test", "/info.well-known.php", 200, "ran 42"))
      << shown("dyn.test", "/info.well-known.php");
  EXPECT_EQ(fetch("dyn.test", "/info.well-known.php").body.find("<?php"), std::string::npos);
}

// A deleted site's visitors' log goes with it: a new site of the same name
// starts with no log and no statistics.
TEST_F(SitesReal, ADeletedSitesLogGoesWithIt) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  pickSitePort();
  auto c = client();
  start(c, "nginx");
  const fs::path log = configCopy().siteAccessLog(root, "seen");
  for (const bool withFiles : {false, true}) {
    auto res = c.post("/api/sites",
                      json::write({{"name", "seen"}, {"domain", "seen.test"}, {"port", sitePort}}));
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string id = res.json()["site"]["id"];
    EXPECT_FALSE(fs::exists(log) && fs::file_size(log) > 0) << withFiles;
    ASSERT_TRUE(answers("seen.test", "/from-a-visitor", 404, ""));
    ASSERT_TRUE(eventually([&] {
      return readAll(log).find("/from-a-visitor") != std::string::npos;
    })) << errorLog();
    EXPECT_GT(c.get("/api/stats/logs?id=" + id).json()["total"].get<int64_t>(), 0);
    res = c.del("/api/sites/" + id + (withFiles ? "?files=1" : ""));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["message"], "站点 seen 已删除，Nginx 配置已重载");
    EXPECT_FALSE(fs::exists(log)) << withFiles;
  }
  auto res = c.post("/api/sites", json::write({{"name", "seen"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = res.json()["site"]["id"];
  const json::Value stats = c.get("/api/stats").json();
  for (const auto& row : stats["sites"]) {
    if (row["id"] == id) {
      EXPECT_EQ(row["totalReqs"], 0) << row;
    }
  }
  EXPECT_EQ(c.get("/api/stats/logs?id=" + id).json()["total"], 0);
}

}  // namespace
}  // namespace vq::server::stacktest
