// The website endpoints through real HTTP on a temporary root, without an
// Nginx program: checks and their order, what each route stores and
// writes, and what a change that fails part-way leaves behind.

#include <string>

#include "config/config_json.h"
#include "fileops/recycle.h"
#include "gen/gen.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

using json::Value;

// Encodes the whole configuration as JSON text, so state() can compare the in-memory configuration
// as a plain string, without a comparison for each setting.
std::string configText(const vq::config::Config& c) {
  return json::write(json::encode(c));
}

// Fixture for the site routes. Requests go through one HTTP client, while the helpers read the
// results back from the in-memory configuration and from disk, so a test can check the reply, the
// stored site and the written files separately.
class Sites : public ServiceStack {
 protected:
  // The base set-up runs first because the client is made from the stack it prepares.
  void SetUp() override {
    ServiceStack::SetUp();
    c = std::make_unique<test::HttpClient>(client());
  }

  // Creates a site and returns the reply's "site" object. It uses EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value; after a failed create the test
  // carries on with whatever the reply held.
  Value create(const std::string& body) {
    auto res = c->post("/api/sites", body);
    EXPECT_EQ(res.status, 200) << body << " -> " << res.body;
    return res.json()["site"];
  }

  // Looks the site up in a fresh copy of the configuration and returns it by value, since the
  // found pointer points into the local copy. An unknown id gives a default Site, so a test fails
  // on a field comparison instead of dereferencing null.
  vq::config::Site stored(const std::string& id) {
    auto cfg = configCopy();
    const auto* s = cfg.findSite(id);
    return s ? *s : vq::config::Site{};
  }

  // Builds the path of a site's vhost file from its name. The file need not exist, so tests also
  // use it to check that a file is gone.
  fs::path siteConf(const std::string& name) {
    return configCopy().nginxVhostDir(root) / (name + ".conf");
  }

  // config.json in memory and on disk, and every Nginx file: what a refused
  // or failed change must leave as it was.
  struct State {
    // The saved file and the in-memory configuration are kept apart, so a change that reached one
    // but not the other still shows.
    std::string file, memory, nginx;
    bool operator==(const State&) const = default;
  };
  // Takes a snapshot to compare before and after a request. Vhost files, snippets in "extra" and
  // the main Nginx file are joined into one string.
  State state() {
    std::string nginx;
    auto cfg = configCopy();
    // "extra" is listed by itself because directory_iterator does not go into subfolders.
    for (const auto& dir : {cfg.nginxVhostDir(root), cfg.nginxVhostDir(root) / "extra"}) {
      std::error_code ec;
      // The error_code forms make a missing or unreadable folder add nothing to the snapshot
      // instead of throwing.
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // The path goes in before the text, so a renamed file or a new empty one also changes the
        // snapshot.
        if (it->is_regular_file()) nginx += it->path().string() + "\n" + readAll(it->path());
      }
    }
    return {readAll(vq::config::configFile(root)), configText(cfg),
            nginx + readAll(cfg.nginxConf(root))};
  }

  // config.json cannot be replaced while a folder stands in its place.
  struct BlockedSave {
    fs::path file, aside;
    // Moves config.json aside and puts a folder at its path, so a file cannot be renamed or
    // written over it. The child folder keeps it non-empty, which stops a plain remove from
    // clearing the way.
    explicit BlockedSave(const fs::path& root)
        : file(vq::config::configFile(root)), aside(root / "config.aside") {
      fs::rename(file, aside);
      fs::create_directories(file / "in-the-way");
    }
    // Clears the folder before renaming, as a file cannot be renamed onto a directory. Being a
    // destructor, it also restores config.json when a failed ASSERT leaves the scope early.
    ~BlockedSave() {
      fs::remove_all(file);
      fs::rename(aside, file);
    }
  };

  std::unique_ptr<test::HttpClient> c;
};

TEST_F(Sites, CreateChecksInOrderAndStoresTheSite) {
  // This site gives the later cases a name to collide with. It has no domain, yet its name counts
  // as one: the case with domain "a.test Taken" is refused because of it.
  create(R"({"name":"taken","port":8081})");
  const State before = state();
  struct Case {
    std::string body, error;
  };
  // Several cases carry two faults, so the error shows which check ran first: "a.b" with port
  // 70000 reports the name, and "taken" with port 70000 reports the port, not the duplicate.
  // "TAKEN" shows that names are compared without regard to case. The expected text with byte 1 is
  // split into two literals because "\x01b" would be read as a single hex escape.
  const Case cases[] = {
      // The name first, then the port, then the other sites' names.
      {R"({"name":"-bad","port":0})", "站点名称只能包含字母、数字、下划线和连字符"},
      {R"({"name":"a.b","port":70000})", "站点名称只能包含字母、数字、下划线和连字符"},
      {R"({"name":")" + std::string(61, 'a') + R"("})",
       "站点名称只能包含字母、数字、下划线和连字符"},
      {R"({"name":"taken","port":70000})", "站点端口不合法"},
      {R"({"name":"ok","port":-1})", "站点端口不合法"},
      {R"({"name":"taken"})", "站点名称已存在"},
      {R"({"name":"TAKEN"})", "站点名称已存在"},
      // One piece of the domain that would end the server_name directive.
      {R"({"name":"x","domain":"a.test b{c}.test"})", "域名不合法: b{c}.test"},
      {R"({"name":"x","domain":"a.test;\"q\""})", "域名不合法: \"q\""},
      {R"({"name":"x","domain":"a.test\nb#c"})", "域名不合法: b#c"},
      {R"({"name":"x","domain":"$host"})", "域名不合法: $host"},
      {R"({"name":"x","domain":"a\\b"})", "域名不合法: a\\b"},
      {R"({"name":"x","domain":"a\u0001b"})",
       "域名不合法: a\x01"
       "b"},
      {R"({"name":"x","port":"80"})", "请求格式错误"},
      {R"(not json)", "请求格式错误"},
      // A name answers for one site only, and never for the machine itself.
      {R"({"name":"x","domain":"a.test Taken"})", "域名 taken 已被站点 taken 使用"},
      {R"({"name":"x","domain":"a.test LocalHost"})", "localhost 不能作为站点域名"},
  };
  for (const auto& k : cases) {
    auto res = c->post("/api/sites", k.body);
    EXPECT_EQ(res.status, 400) << k.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.body;
  }
  // One comparison after the loop covers all the refused requests: a trace left by any of them in
  // the configuration or the Nginx files fails here.
  EXPECT_EQ(state(), before);

  // Trimmed, port 0 stored as 80, separators stay legal.
  auto res = c->post(
      "/api/sites",
      R"({"name":"  blog ","domain":" a.test, b.test;c.test\nd.test ","port":0,"remark":" r "})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点 blog 已创建，Nginx 未运行，配置已更新");
  const Value site = res.json()["site"];
  EXPECT_EQ(site["name"], "blog");
  EXPECT_EQ(site["root"], "www/blog");
  EXPECT_EQ(site["port"], 80);
  EXPECT_EQ(site["remark"], "r");
  // Only the outer spaces are trimmed from the stored domain; the separators stay as typed. They
  // become single spaces when server_name is written, as checked below.
  EXPECT_EQ(site["domain"], "a.test, b.test;c.test\nd.test");
  EXPECT_EQ(site["id"].get<std::string>().size(), 12u);
  EXPECT_EQ(stored(site["id"]).name, "blog");
  const std::string conf = readAll(siteConf("blog"));
  EXPECT_NE(conf.find("server_name  a.test b.test c.test d.test;"), std::string::npos) << conf;
  EXPECT_NE(conf.find("access-blog.log"), std::string::npos);
  // The default page carries the site name in both title and heading. Without "php" in the request
  // it is index.html, and no index.php is made.
  EXPECT_EQ(readAll(root / "www/blog/index.html"),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>blog</title></head>"
            "<body><h1>blog</h1></body></html>");
  EXPECT_FALSE(fs::exists(root / "www/blog/index.php"));
}

TEST_F(Sites, DefaultPagesNeverReplaceWhatTheFolderHolds) {
  create(R"({"name":"dyn","php":true})");
  EXPECT_EQ(readAll(root / "www/dyn/index.php"), "<?php\nphpinfo();\n");
  EXPECT_FALSE(fs::exists(root / "www/dyn/index.html"));

  // The page is written before the site exists, so creation meets a folder that already holds an
  // index file.
  writeAll(root / "www/mine/index.html", "my page");
  create(R"({"name":"mine"})");
  EXPECT_EQ(readAll(root / "www/mine/index.html"), "my page");

  // An index.php counts as the folder's own page even though this site does not ask for PHP, so no
  // index.html is added beside it.
  writeAll(root / "www/hasphp/index.php", "<?php echo 1;");
  create(R"({"name":"hasphp"})");
  EXPECT_EQ(readAll(root / "www/hasphp/index.php"), "<?php echo 1;");
  EXPECT_FALSE(fs::exists(root / "www/hasphp/index.html"));
}

TEST_F(Sites, ListCarriesTheContractAndNeverTheEabKey) {
  const Value site = create(R"({"name":"shop","port":8088,"php":true})");
  const std::string id = site["id"];
  {
    // The key is planted directly in the shared configuration under its lock. The block ends
    // before the next request, so the lock is not held while the server answers.
    std::lock_guard lock(shared.mu);
    shared.cfg.findSite(id)->ssl.eabHmac = "secret-hmac";
    shared.cfg.findSite(id)->ssl.eabKid = "kid-1";
  }
  // With the folder gone, the list must still name the site and report "exists" as false.
  fs::remove_all(root / "www/shop");
  auto res = c->get("/api/sites");
  ASSERT_EQ(res.status, 200);
  // Searching the raw body catches the key under any field name, which a check of the one JSON
  // field would miss.
  EXPECT_EQ(res.body.find("secret-hmac"), std::string::npos);
  const Value list = res.json();
  EXPECT_EQ(list["listenPort"], configCopy().nginx.port);
  ASSERT_EQ(list["sites"].size(), 1u);
  const Value s = list["sites"][0];
  EXPECT_EQ(s["id"], id);
  EXPECT_EQ(s["absRoot"], (root / "www/shop").string());
  EXPECT_EQ(s["confFile"], siteConf("shop").string());
  EXPECT_EQ(s["exists"], false);
  EXPECT_EQ(s["port"], 8088);
  EXPECT_EQ(s["ssl"]["eabKid"], "kid-1");
  EXPECT_FALSE(s["ssl"].contains("eabHmac"));
  for (auto key :
       {"name", "domain", "root", "php", "remark", "defend", "extra", "confEdited", "closed"}) {
    EXPECT_TRUE(s.contains(key)) << key;
  }

  // An update with the key blank keeps it; no reply shows it.
  res = c->put("/api/sites/" + id, R"({"port":8088,"ssl":{"eabKid":"kid-2","eabHmac":"  "}})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body.find("secret-hmac"), std::string::npos);
  EXPECT_EQ(stored(id).ssl.eabHmac, "secret-hmac");
  EXPECT_EQ(stored(id).ssl.eabKid, "kid-2");
  res = c->put("/api/sites/" + id, R"({"port":8088,"ssl":{"eabHmac":"new-key"}})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body.find("new-key"), std::string::npos);
  EXPECT_EQ(stored(id).ssl.eabHmac, "new-key");
}

TEST_F(Sites, UpdateChecksInOrderAndRewritesTheFile) {
  const std::string id = create(R"({"name":"app","port":8081})")["id"];
  // A certificate file that exists lets one case pass the certificate check and fail on the
  // missing key file.
  writeAll(root / "panel/certs/app.pem", "cert");
  const State before = state();
  // One character over the 8000 that the error message allows.
  const std::string longExtra(8001, 'x');
  const std::string longDomain(401, 'd');
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Paired faults fix the order of the checks: an overlong extra is reported before an overlong
  // domain, that before a bad port, and the site port before the SSL port. A certFile of one space
  // counts as blank. Relative paths are resolved against the root, and a missing key file gets the
  // same message as a missing certificate.
  const Case cases[] = {
      {R"({"extra":")" + longExtra + R"(","domain":")" + longDomain + R"("})", 400,
       "自定义 Nginx 配置过长（最多 8000 字符）"},
      {R"({"domain":")" + longDomain + R"(","port":70000})", 400, "域名过长"},
      {R"({"domain":"a.test x'y"})", 400, "域名不合法: x'y"},
      {R"({"port":70000,"ssl":{"port":70000}})", 400, "站点端口不合法"},
      {R"({"ssl":{"port":-5}})", 400, "SSL 端口不合法"},
      {R"({"ssl":{"enabled":true,"certFile":" ","keyFile":"k"}})", 400,
       "启用 SSL 需要填写证书和私钥路径"},
      {R"({"ssl":{"enabled":true,"certFile":"panel/certs/none.pem","keyFile":"k"}})", 400,
       "证书文件不存在: " + (root / "panel/certs/none.pem").string()},
      {R"({"ssl":{"enabled":true,"certFile":"panel/certs/app.pem","keyFile":"panel/certs/k"}})",
       400, "证书文件不存在: " + (root / "panel/certs/k").string()},
      {R"({"port":"x"})", 400, "请求格式错误"},
      {R"({"domain":"app.test localhost."})", 400, "localhost 不能作为站点域名"},
  };
  for (const auto& k : cases) {
    auto res = c->put("/api/sites/" + id, k.body);
    EXPECT_EQ(res.status, k.status) << k.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.body;
  }
  // An unknown site is answered before its body is read.
  auto res = c->put("/api/sites/nosuchsite", "not json");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json()["error"], "站点不存在");
  EXPECT_EQ(state(), before);

  res = c->put("/api/sites/" + id,
               R"({"domain":" app.test ","port":0,"php":true,"remark":" x ","defend":true,)"
               R"("extra":"  location = /x { return 204; }\n"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点 app 已更新，配置已写入 " + siteConf("app").string() +
                                       "，Nginx 未运行，配置已更新");
  const auto s = stored(id);
  EXPECT_EQ(s.domain, "app.test");
  EXPECT_EQ(s.port, 80);
  EXPECT_EQ(s.remark, "x");
  EXPECT_EQ(s.extra, "location = /x { return 204; }");
  // The request has no "ssl" part, and the stored SSL port is 443.
  EXPECT_EQ(s.ssl.port, 443);
  EXPECT_EQ(s.name, "app");
  EXPECT_EQ(s.root, "www/app");
  EXPECT_NE(readAll(siteConf("app")).find("fastcgi_pass"), std::string::npos);
  // The site's own snippet is written to a separate file under "extra", not into the vhost file.
  EXPECT_NE(readAll(configCopy().nginxVhostDir(root) / "extra/app.conf").find("return 204"),
            std::string::npos);
}

TEST_F(Sites, DeleteKeepsOrderAndMovesTheFolderOnlyWhenAsked) {
  const std::string a = create(R"({"name":"one"})")["id"];
  const std::string b = create(R"({"name":"two"})")["id"];
  const std::string d = create(R"({"name":"three"})")["id"];
  ASSERT_TRUE(fs::exists(siteConf("two")));

  // Only "files=1" moves the folder, so "true", "0" and no query at all must leave it. From the
  // second round on, the site is created over the folder that the round before left behind.
  for (auto query : {"?files=true", "?files=0", ""}) {
    const std::string id = create(R"({"name":"keep"})")["id"];
    auto res = c->del("/api/sites/" + id + query);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(fs::exists(root / "www/keep/index.html")) << query;
  }
  fs::remove_all(root / "www/keep");

  // The middle of three sites is deleted, so the checks below can show that the other two keep
  // their order.
  auto res = c->del("/api/sites/" + b + "?files=1");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点 two 已删除，Nginx 未运行，配置已更新");
  EXPECT_FALSE(res.json().contains("site"));
  auto cfg = configCopy();
  ASSERT_EQ(cfg.sites.size(), 2u);
  EXPECT_EQ(cfg.sites[0].id, a);
  EXPECT_EQ(cfg.sites[1].id, d);
  EXPECT_FALSE(fs::exists(root / "www/two"));
  EXPECT_FALSE(fs::exists(siteConf("two")));
  auto bin = fileops::listRecycle(root, 1, 20);
  ASSERT_TRUE(bin.has_value());
  // A single item also proves that the three deletions of "keep" above put nothing in the bin.
  ASSERT_EQ(bin->items.size(), 1u);
  EXPECT_EQ(bin->items[0].originalPath, "www/two");
  EXPECT_EQ(bin->items[0].source, "site");

  // The folder already gone: nothing changes.
  fs::remove_all(root / "www/three");
  // Taken after the folder is removed, so it holds exactly what the failed deletion must leave:
  // the site still stored and its Nginx files in place.
  const State before = state();
  res = c->del("/api/sites/" + d + "?files=1");
  EXPECT_EQ(res.status, 500);
  // rfind with position 0 compares only the start of the text, because the reason after the prefix
  // varies.
  EXPECT_EQ(res.json()["error"].get<std::string>().rfind("删除站点目录失败: ", 0), 0u) << res.body;
  EXPECT_EQ(state(), before);

  // A folder that is the web folder itself, or lies outside it, stays.
  {
    // These roots are set directly in the shared configuration. Moving "www" would take the
    // folders of the other sites with it, so the deletions below succeed but leave both folders
    // where they are, despite "files=1".
    std::lock_guard lock(shared.mu);
    shared.cfg.findSite(a)->root = "www";
    shared.cfg.findSite(d)->root = "outside";
  }
  fs::create_directories(root / "outside");
  EXPECT_EQ(c->del("/api/sites/" + a + "?files=1").status, 200);
  EXPECT_EQ(c->del("/api/sites/" + d + "?files=1").status, 200);
  EXPECT_TRUE(fs::exists(root / "www/one/index.html"));
  EXPECT_TRUE(fs::exists(root / "outside"));
  EXPECT_TRUE(configCopy().sites.empty());
  EXPECT_EQ(c->del("/api/sites/" + a).status, 404);
}

TEST_F(Sites, CloseKeepsTheFileAndReopenBringsItBack) {
  const std::string id = create(R"({"name":"shut","domain":"shut.test"})")["id"];
  const fs::path conf = siteConf("shut");
  const fs::path bak = conf.string() + ".bak";
  // A hand edit, as a passed test would have left it.
  const std::string hand =
      "server {\n    listen 8099;\n    server_name shut.test;\n    access_log \"" +
      (root / "panel/logs/access-shut.log").string() + "\" main;\n}\n";
  // Written straight to disk, with the confEdited flag set by hand below, because the editor route
  // refuses a save when there is no Nginx program to test it.
  writeAll(conf, hand);
  {
    std::lock_guard lock(shared.mu);
    shared.cfg.findSite(id)->confEdited = true;
  }

  auto res = c->put("/api/sites/" + id + "/closed", R"({"closed":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点 shut 已关闭，Nginx 未运行，配置已更新");
  EXPECT_EQ(res.json()["site"]["closed"], true);
  // Closing puts the site's text in the .bak copy and a server answering 503 in the vhost file, so
  // Nginx still has a file for this site.
  EXPECT_EQ(readAll(bak), hand);
  EXPECT_NE(readAll(conf).find("return 503;"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / "panel/web/maintenance.html"));
  // The editor shows the site's own text that the reopen brings back, not
  // the maintenance server.
  res = c->get("/api/sites/" + id + "/nginx");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["content"], hand);
  EXPECT_EQ(res.json()["edited"], true);
  // Closed twice: the copy of the real file stays; a regeneration keeps
  // the maintenance server and the copy.
  ASSERT_EQ(c->put("/api/sites/" + id + "/closed", R"({"closed":true})").status, 200);
  // Creating another site regenerates the Nginx files, which must not replace the maintenance
  // server or the waiting copy.
  create(R"({"name":"other"})");
  EXPECT_EQ(readAll(bak), hand);
  EXPECT_NE(readAll(conf).find("return 503;"), std::string::npos);

  res = c->put("/api/sites/" + id + "/closed", R"({"closed":false})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "站点 shut 已启动，Nginx 未运行，配置已更新");
  // Reopening puts the copy back byte for byte and then removes it, so no stale copy is left for a
  // later close or reopen.
  EXPECT_EQ(readAll(conf), hand);
  EXPECT_FALSE(fs::exists(bak));

  // Reopening an open site leaves its hand-edited file alone.
  ASSERT_EQ(c->put("/api/sites/" + id + "/closed", R"({"closed":false})").status, 200);
  EXPECT_EQ(readAll(conf), hand);

  // A closed site whose copy is gone gets its file generated.
  ASSERT_EQ(c->put("/api/sites/" + id + "/closed", R"({"closed":true})").status, 200);
  fs::remove(bak);
  ASSERT_EQ(c->put("/api/sites/" + id + "/closed", R"({"closed":false})").status, 200);
  // "try_files" does not occur in the hand-written text, so finding it shows that the file was
  // generated from the site's settings.
  EXPECT_NE(readAll(conf).find("try_files"), std::string::npos);
  EXPECT_EQ(c->put("/api/sites/" + id + "/closed", "[]").status, 400);

  // The copy of a closed hand-edited site goes with the site.
  writeAll(conf, hand);
  {
    std::lock_guard lock(shared.mu);
    shared.cfg.findSite(id)->confEdited = true;
  }
  ASSERT_EQ(c->put("/api/sites/" + id + "/closed", R"({"closed":true})").status, 200);
  // Confirms that the copy exists before the deletion; otherwise the later check that it is gone
  // would prove nothing.
  ASSERT_EQ(readAll(bak), hand);
  res = c->del("/api/sites/" + id);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(fs::exists(bak));
  EXPECT_FALSE(fs::exists(conf));
}

TEST_F(Sites, AFailedSaveLeavesConfigurationFolderAndFilesAsTheyWere) {
  const std::string id = create(R"({"name":"kept"})")["id"];
  const State before = state();
  {
    // The inner scope limits how long saving is blocked. config.json has to be back in place
    // before the state is read again after it.
    BlockedSave blocked(root);
    auto res = c->post("/api/sites", R"({"name":"fresh"})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.json()["error"].get<std::string>().rfind("保存配置失败: ", 0), 0u) << res.body;
    EXPECT_FALSE(fs::exists(root / "www/fresh"));

    res = c->put("/api/sites/" + id, R"({"domain":"new.test"})");
    EXPECT_EQ(res.status, 500);
    res = c->put("/api/sites/" + id + "/closed", R"({"closed":true})");
    EXPECT_EQ(res.status, 500);
    // Closing makes the .bak copy, so a close that could not be saved must not leave one behind.
    EXPECT_FALSE(fs::exists(siteConf("kept").string() + ".bak"));

    // The folder went into the bin first: it comes back.
    res = c->del("/api/sites/" + id + "?files=1");
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(fs::exists(root / "www/kept/index.html"));
    auto bin = fileops::listRecycle(root, 1, 20);
    ASSERT_TRUE(bin.has_value());
    // An empty bin shows that the folder was taken back out of it, not merely copied to its old
    // place.
    EXPECT_TRUE(bin->items.empty());

    res = c->put("/api/sites/" + id + "/nginx", R"({"content":"server { listen 1; }"})");
    EXPECT_EQ(res.status, 400);  // no Nginx program: the test fails first
  }
  EXPECT_EQ(state(), before);

  // Nginx files that cannot be written: nothing is stored.
  const fs::path extra = configCopy().nginxVhostDir(root) / "extra";
  // A plain file now stands where the snippet folder belongs, so nothing can be written below it
  // and the rebuild fails.
  fs::remove_all(extra);
  writeAll(extra, "in the way");
  auto res = c->post("/api/sites", R"({"name":"fresh"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.json()["error"].get<std::string>().rfind("配置重建失败: ", 0), 0u) << res.body;
  EXPECT_FALSE(fs::exists(root / "www/fresh"));
  EXPECT_EQ(configCopy().sites.size(), 1u);
  // Only config.json is compared here, because the test itself replaced the "extra" folder and the
  // full snapshot could not match.
  EXPECT_EQ(readAll(vq::config::configFile(root)), before.file);
}

TEST_F(Sites, HandEditWithoutNginxIsAlwaysRolledBack) {
  const std::string id = create(R"({"name":"hand"})")["id"];
  const std::string original = readAll(siteConf("hand"));
  struct Case {
    std::string content;
    int status;
    std::string error;
  };
  // Content made only of whitespace counts as empty. The limit is 200 * 1024 = 204800 bytes: one
  // byte more is refused for its size, while exactly 204800 gets as far as the Nginx test and
  // fails there.
  const Case cases[] = {
      {" \n\t", 400, "配置文件内容不能为空"},
      {std::string(204801, '#'), 400, "配置文件过大（最多 200KB）"},
      // 204800 bytes pass the size check and meet the test.
      {std::string(204800, '#'), 400, "Nginx 配置检测未通过，已还原原文件"},
  };
  for (const auto& k : cases) {
    auto res = c->put("/api/sites/" + id + "/nginx", json::write({{"content", k.content}}));
    EXPECT_EQ(res.status, k.status);
    EXPECT_EQ(res.json()["error"], k.error);
  }
  auto res = c->put("/api/sites/" + id + "/nginx", R"({"content":"server {}"})");
  EXPECT_EQ(res.status, 400);
  // With no Nginx program to run, there is no test output to pass on, and the reply carries an
  // empty string.
  EXPECT_EQ(res.json()["output"], "");
  EXPECT_EQ(readAll(siteConf("hand")), original);
  // A refused save must not mark the file as edited by hand.
  EXPECT_FALSE(stored(id).confEdited);

  res = c->get("/api/sites/" + id + "/nginx");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["content"], original);
  EXPECT_EQ(res.json()["path"], siteConf("hand").string());
  EXPECT_EQ(res.json()["edited"], false);
  // A file that went missing is written again before it is read.
  fs::remove(siteConf("hand"));
  res = c->get("/api/sites/" + id + "/nginx");
  ASSERT_EQ(res.status, 200);
  // The rewritten file equals the first one exactly, since the site's settings have not changed in
  // between.
  EXPECT_EQ(res.json()["content"], original);
  EXPECT_EQ(c->get("/api/sites/none/nginx").status, 404);
}

}  // namespace
}  // namespace vq::server::stacktest
