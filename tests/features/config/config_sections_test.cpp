// PUT /api/config/{section} and the theme save: checks and corrections,
// what each section writes, and what a save that fails part-way leaves.
#include <cstdlib>
#include <string>

#include "config/config_json.h"
#include "features/config/config_handlers.h"
#include "gen/gen.h"
#include "server/restart.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

// The whole record as text lets two states be compared without naming their fields, so a change
// anywhere in it shows.
std::string configText(const vq::config::Config& c) {
  return json::write(json::encode(c));
}

// The two sites start with opposite defend values, so a waf save can be seen to switch one on and
// the other off.
class ConfigSections : public ServiceStack {
 protected:
  void configure(vq::config::Config& c) override {
    vq::config::Site site;
    site.id = "site1";
    site.name = "demo";
    site.domain = "demo.test";
    site.root = (root / "www" / "demo").string();
    site.port = c.nginx.port;
    site.php = true;
    // push_back stores a copy, so the object is reused: the second site keeps the root, port and
    // php flag of the first and differs only in what is set below.
    c.sites.push_back(site);
    site.id = "site2";
    site.name = "other";
    site.domain = "other.test";
    site.defend = true;
    c.sites.push_back(site);
  }

  // The stored file and the shared record, to tell that a refused request
  // changed nothing.
  struct Snapshot {
    // Both halves are needed, since a save could fail after changing one of them and leave file
    // and memory apart.
    std::string file, memory;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() { return {readAll(vq::config::configFile(root)), configText(configCopy())}; }
  // The stored configuration as the next start would load it.
  vq::config::Config stored() {
    auto v = json::parse(readAll(vq::config::configFile(root)));
    EXPECT_TRUE(v.has_value());
    vq::config::Config c = vq::config::defaultConfig();
    EXPECT_TRUE(vq::config::decodeConfig(*v, c).has_value());
    return c;
  }
};

TEST_F(ConfigSections, RefusedBodiesChangeNothing) {
  auto c = client();
  // One character over the title limit of 40, and 123 bytes in UTF-8.
  std::string cjk41;
  for (int i = 0; i < 41; ++i) cjk41 += "题";
  // The error texts also fix the order of the checks. Text that is not JSON is refused before the
  // section name is looked at, even for foo; valid JSON of the wrong type gets the parameter
  // error; only then come ports, themes and addresses.
  struct Case {
    std::string section, body;
    int status;
    std::string error;
  } cases[] = {
      {"foo", "{}", 400, "未知配置分组: foo"},
      {"foo", "not json", 400, "请求格式错误"},
      {"nginx", "", 400, "请求格式错误"},
      {"nginx", R"({"port":0})", 400, "Nginx 端口不合法"},
      {"nginx", R"({"port":65536,"clientMaxBodySize":"64m"})", 400, "Nginx 端口不合法"},
      {"nginx", R"({"port":"80"})", 400, "参数错误"},
      {"nginx", "[1,2]", 400, "参数错误"},
      {"php", R"({"port":-1})", 400, "PHP 端口不合法"},
      {"php", R"({"port":9000.5})", 400, "参数错误"},
      {"mysql", R"({"port":0,"maxConnections":0})", 400, "MySQL 端口不合法"},
      {"redis", R"({"port":70000})", 400, "Redis 端口不合法"},
      {"redis", R"({"port":6380,"password":5})", 400, "参数错误"},
      {"tomcat", R"({})", 400, "Tomcat 端口不合法"},
      {"java", R"({"xms":[]})", 400, "参数错误"},
      {"panel", "{}", 400, "未知主题"},
      {"panel", R"({"theme":"Indigo"})", 400, "未知主题"},
      {"panel", R"({"theme":"indigo","bind":"localhost"})", 400,
       "监听地址不合法，可填 127.0.0.1、0.0.0.0 或本机 IP"},
      {"panel", R"({"theme":"indigo","bind":"10.0.0.0/8"})", 400,
       "监听地址不合法，可填 127.0.0.1、0.0.0.0 或本机 IP"},
      {"panel", R"({"theme":"indigo","bind":"01.2.3.4"})", 400,
       "监听地址不合法，可填 127.0.0.1、0.0.0.0 或本机 IP"},
      {"panel", R"({"theme":"indigo","title":")" + cjk41 + R"("})", 400, "面板标题最多 40 个字符"},
      {"panel", R"({"theme":"indigo","autoStart":"yes"})", 400, "参数错误"},
      {"waf", R"({"denyIps":["1.2.3.4","1.2.3.4;"]})", 400, "非法 IP / CIDR: 1.2.3.4;"},
      {"waf", R"({"denyIps":["evil.example"]})", 400, "非法 IP / CIDR: evil.example"},
      {"waf", R"({"denyIps":["1.2.3.4/33"]})", 400, "非法 IP / CIDR: 1.2.3.4/33"},
      {"waf", R"({"allowIps":[" ::1/129 "]})", 400, "非法白名单 IP / CIDR: ::1/129"},
      {"waf", R"({"defendSites":"site1"})", 400, "参数错误"},
  };
  // Some waf entries need a reason: 33 and 129 are one bit more than IPv4 and IPv6 prefixes allow,
  // and a semicolon would end the Nginx directive the entry is written into. The entry is trimmed
  // before it is checked, so " ::1/129 " is named without its spaces.
  const Snapshot before = snapshot();
  for (const auto& k : cases) {
    auto res = c.put("/api/config/" + k.section, k.body);
    EXPECT_EQ(res.status, k.status) << k.section << " " << k.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.section << " " << k.body;
    // Comparing inside the loop names the very body that changed something.
    EXPECT_EQ(snapshot(), before) << k.section << " " << k.body;
  }
  // Checks of the generators' own value formats come after the port.
  auto res = c.put("/api/config/nginx", R"({"port":8081,"clientMaxBodySize":"lots"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(snapshot(), before);
  res = c.put("/api/config/redis", R"({"port":6380,"maxMemory":"1mb","policy":"whatever"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ConfigSections, ABodyReplacesTheWholeSection) {
  auto c = client();
  // Fields missing from the body are not kept from the stored section: they become empty or 0.
  auto res = c.put("/api/config/php", R"({"port":9002})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "PHP 配置已保存");
  auto php = res.json()["config"]["php"];
  EXPECT_EQ(php["port"], 9002);
  EXPECT_EQ(php["memoryLimit"], "");
  EXPECT_EQ(php["uploadMaxFilesize"], "");
  EXPECT_EQ(php["postMaxSize"], "");
  EXPECT_EQ(php["timezone"], "");
  EXPECT_EQ(php["maxExecutionTime"], 0);
  EXPECT_EQ(stored().php.port, 9002);
  EXPECT_EQ(stored().php.memoryLimit, "");
  // The Nginx files carry the FastCGI port.
  auto cfg = configCopy();
  // site1 has php switched on, so its file names the FastCGI address. The closing semicolon keeps
  // a longer port such as 90021 from matching.
  EXPECT_NE(readAll(gen::siteConfPath(root, cfg, *cfg.findSite("site1"))).find("127.0.0.1:9002;"),
            std::string::npos);

  // Keys match whatever their case: PORT sets the port to 3307. As in the other sections, a value
  // that is only out of use, here 0 connections, is corrected to 200.
  res = c.put("/api/config/mysql", R"({"PORT":3307,"maxConnections":0,"bufferPool":"64M"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "MySQL 配置已保存，重启 MySQL 后生效");
  EXPECT_EQ(stored().mysql.maxConnections, 200);
  EXPECT_EQ(stored().mysql.port, 3307);
  const std::string ini = readAll(cfg.mySqlIni(root));
  EXPECT_NE(ini.find("3307"), std::string::npos) << ini;
  EXPECT_NE(ini.find("200"), std::string::npos) << ini;
  // A new root password changes only what the panel logs in with, and the
  // answer says so.
  res = c.put("/api/config/mysql", R"({"port":3307,"bufferPool":"64M","rootPassword":"n3w"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"],
            "MySQL 配置已保存，重启 MySQL 后生效；root 密码只更改了面板（及备份任务）连接 MySQL "
            "时使用的密码，MySQL 中 root 账号的密码未修改");
  EXPECT_EQ(stored().mysql.rootPassword, "n3w");
  // Backups follow the saved port and password through their option file,
  // which only the owner may read.
  res = c.put("/api/config/mysql", R"({"port":3308,"rootPassword":"it's \\ \"q\""})");
  ASSERT_EQ(res.status, 200) << res.body;
  const fs::path options = cfg.mySqlBackupOptions(root);
  // The file must equal what the generator makes from the stored configuration, which ties the two
  // together after the save.
  EXPECT_EQ(readAll(options), gen::mySqlBackupOptionsText(stored()));
  EXPECT_NE(readAll(options).find("port=3308\n"), std::string::npos) << readAll(options);
  EXPECT_NE(readAll(options).find(R"(password="it's \\ \"q\"")"), std::string::npos)
      << readAll(options);
  // The mask takes in all permission bits, so the test is for exactly 0600: read and write for the
  // owner and nothing else.
  EXPECT_EQ(fs::status(options).permissions() & fs::perms::mask, fs::perms(0600));

  // A JSON null counts as a body without fields. Java has no port to check, so the save passes and
  // clears the section, whereas an empty Tomcat body is refused for its port.
  res = c.put("/api/config/java", "null");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Java 配置已保存，重启 Tomcat 后生效");
  EXPECT_EQ(stored().java.jdkDir, "");
  EXPECT_EQ(stored().java.xmx, "");

  // A new password reaches the server only when it restarts, while the
  // panel connects with it at once: the answer says so.
  res = c.put("/api/config/redis", R"({"port":6390,"password":"s3cret","policy":"noeviction"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"],
            "Redis 配置已保存，重启 Redis 后生效；Redis 重启前，面板的 Redis "
            "页面会因新密码被拒绝而无法连接");
  // The same body again: the password no longer differs from the stored one, so the warning is
  // gone from the message.
  res = c.put("/api/config/redis", R"({"port":6390,"password":"s3cret","policy":"noeviction"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Redis 配置已保存，重启 Redis 后生效");
  const std::string conf = readAll(cfg.redisConf(root));
  EXPECT_NE(conf.find("port 6390"), std::string::npos) << conf;
  EXPECT_NE(conf.find("requirepass s3cret"), std::string::npos) << conf;
  // The form shows the Redis password back.
  EXPECT_EQ(res.json()["config"]["redis"]["password"], "s3cret");
}

TEST_F(ConfigSections, WafCorrectionsListsAndDefence) {
  auto c = client();
  // An empty body is valid here, as the section has no required field. Every switch goes off, and
  // the zero rate and burst are corrected to 20 and 50.
  auto res = c.put("/api/config/waf", "{}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "网站防护配置已保存，Nginx 未运行，配置已更新");
  auto waf = stored().waf;
  EXPECT_FALSE(waf.enabled || waf.sqlInjection || waf.xss || waf.badBots || waf.badUserAgent ||
               waf.cc);
  EXPECT_EQ(waf.ccRate, 20);
  EXPECT_EQ(waf.ccBurst, 50);
  EXPECT_TRUE(waf.denyIps.empty());
  // A list left out of the body is stored as an empty list and not as an absent one, so the reply
  // holds arrays.
  EXPECT_FALSE(waf.denyIps.absent);
  EXPECT_FALSE(waf.allowIps.absent);
  EXPECT_EQ(waf.extra, "");
  EXPECT_TRUE(res.json()["config"]["waf"]["denyIps"].is_array());
  EXPECT_TRUE(res.json()["config"]["waf"]["allowIps"].is_array());
  // Leaving out defendSites means no site is defended, so site2, which started defended, is
  // switched off.
  for (const auto& s : stored().sites) EXPECT_FALSE(s.defend) << s.id;

  // Values under 1 fall back to the default and values over the top are cut to it: 501 becomes 500
  // and -1 becomes 50, 0 becomes 20 and 5000 becomes 2000. The last two rows show that the limits
  // themselves are kept.
  struct Case {
    int rate, burst, wantRate, wantBurst;
  } cases[] = {{501, -1, 500, 50}, {0, 5000, 20, 2000}, {1, 1, 1, 1}, {500, 2000, 500, 2000}};
  for (const auto& k : cases) {
    res = c.put("/api/config/waf", fmt::format(R"({{"ccRate":{},"ccBurst":{}}})", k.rate, k.burst));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(stored().waf.ccRate, k.wantRate);
    EXPECT_EQ(stored().waf.ccBurst, k.wantBurst);
  }

  // Entries are trimmed, empty ones are dropped, and a site id that matches nothing is ignored
  // instead of failing the save.
  res = c.put("/api/config/waf", R"({"enabled":true,"denyIps":[" 10.0.0.0/8 ","","2001:db8::/32"],)"
                                 R"("allowIps":["127.0.0.1"],"defendSites":["site1","nosuch"]})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto cfg = stored();
  EXPECT_EQ(cfg.waf.denyIps, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_EQ(cfg.waf.allowIps, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_TRUE(cfg.findSite("site1")->defend);
  EXPECT_FALSE(cfg.findSite("site2")->defend);
  const std::string site = readAll(gen::siteConfPath(root, cfg, *cfg.findSite("site1")));
  // The stored lists count only once they are in the site's Nginx file, where the trimmed text is
  // followed directly by its semicolon.
  EXPECT_NE(site.find("10.0.0.0/8;"), std::string::npos) << site;
  EXPECT_NE(site.find("allow        127.0.0.1;"), std::string::npos) << site;
}

TEST_F(ConfigSections, PanelSectionAutostartAndListenAddress) {
  test::TempDir xdg;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The autostart entry goes below XDG_CONFIG_HOME, which is pointed at a temporary folder to keep
  // the real one untouched. The old value is copied because setenv may invalidate the pointer from
  // getenv.
  const std::string oldValue = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", xdg.path().c_str(), 1);
  // A plain int will do, since it is read only after waitPendingRestartsForTest.
  int restarts = 0;
  setRestartActionForTest([&](Server&) { restarts++; });

  auto c = client();
  // The stored values with only the autostart switched: no restart.
  auto res = c.put("/api/config/panel",
                   R"({"bind":" 127.0.0.1 ","title":"","theme":"ocean","autoStart":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "面板设置已保存，已设置开机自启动并自动拉起全部服务");
  EXPECT_TRUE(fs::exists(xdg.path() / "autostart" / "varnoke.desktop"));
  EXPECT_EQ(stored().panel.title, "Varnoke");
  EXPECT_EQ(stored().panel.theme, "ocean");
  EXPECT_TRUE(stored().panel.autoStart);

  res = c.put("/api/config/panel", R"({"bind":"127.0.0.1","theme":"ocean","autoStart":false})");
  EXPECT_EQ(res.json()["message"], "面板设置已保存，已取消开机自启动");
  EXPECT_FALSE(fs::exists(xdg.path() / "autostart" / "varnoke.desktop"));

  // The title counts characters, not bytes.
  std::string cjk40;
  // Exactly 40 characters but 120 bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 40; ++i) cjk40 += "题";
  res = c.put("/api/config/panel",
              R"({"bind":"127.0.0.1","theme":"red","title":")" + cjk40 + R"("})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "面板设置已保存");
  // Waiting first makes the zero mean something: a restart still on its way would otherwise be
  // missed.
  waitPendingRestartsForTest();
  EXPECT_EQ(restarts, 0);

  // An autostart that cannot be written is told, and the switch stays as
  // the system has it.
  fs::remove_all(xdg.path() / "autostart");
  // A plain file where the folder belongs stops the entry from being created, whatever rights the
  // test runs with.
  writeAll(xdg.path() / "autostart", "a file in the way");
  res = c.put("/api/config/panel", R"({"bind":"127.0.0.1","theme":"red","autoStart":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(
      res.json()["message"].get<std::string>().rfind("面板设置已保存，但开机启动设置失败: ", 0), 0u)
      << res.body;
  // The request asked for true, but the entry does not exist, so false is stored while the rest of
  // the save stands.
  EXPECT_FALSE(stored().panel.autoStart);

  // A new listen address restarts the panel after the answer.
  res = c.put("/api/config/panel", R"({"bind":"::1","theme":"red"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "面板设置已保存，监听地址已改为 ::1，面板正在重启");
  EXPECT_EQ(stored().panel.bind, "::1");
  waitPendingRestartsForTest();
  EXPECT_EQ(restarts, 1);
  // An empty address is every interface.
  res = c.put("/api/config/panel", R"({"bind":"","theme":"red"})");
  EXPECT_EQ(res.json()["message"], "面板设置已保存，监听地址已改为 0.0.0.0，面板正在重启");
  waitPendingRestartsForTest();
  EXPECT_EQ(restarts, 2);

  // The action refers to a local counter, so it must be gone before this function returns.
  setRestartActionForTest(nullptr);
  if (old) {
    ::setenv("XDG_CONFIG_HOME", oldValue.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(ConfigSections, ThemeSave) {
  auto c = client();
  // The spaces are trimmed before the check; validTheme on its own refuses " red".
  auto res = c.put("/api/config/theme", R"({"theme":" red "})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "主体样式已保存");
  EXPECT_EQ(res.json()["config"]["panel"]["theme"], "red");
  EXPECT_EQ(stored().panel.theme, "red");

  const Snapshot before = snapshot();
  // Names are compared with their case, and a missing theme counts as an unknown one. Unlike the
  // section route, this one answers text that is not JSON with the parameter error.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"theme":"Red"})", "未知主题"},
      {R"({"theme":"purple"})", "未知主题"},
      {R"({})", "未知主题"},
      {"not json", "参数错误"},
      {R"({"theme":1})", "参数错误"},
  };
  for (const auto& k : cases) {
    res = c.put("/api/config/theme", k.body);
    EXPECT_EQ(res.status, 400) << k.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.body;
  }
  // One comparison after the loop is enough, since a change by any of the bodies would still show
  // here.
  EXPECT_EQ(snapshot(), before);
  // The literal route wins over the section route; other methods are 405.
  EXPECT_EQ(c.post("/api/config/theme", R"({"theme":"dark"})").status, 405);
  EXPECT_EQ(stored().panel.theme, "red");
}

TEST_F(ConfigSections, AFailedGeneratorLeavesTheSavedConfigurationAndFilesAsTheyWere) {
  auto c = client();
  // A successful save first gives the later failures a known stored state and a generated
  // redis.conf to go back to.
  ASSERT_EQ(c.put("/api/config/redis", R"({"port":6390,"policy":"noeviction"})").status, 200);
  auto cfg = configCopy();
  // A hand edit of redis.conf, which a failed save must not lose.
  writeAll(cfg.redisConf(root), "# hand edit\nport 6390\n");

  // The generator cannot write: nothing is stored, memory stays.
  const fs::path blocked = root / "blocked";
  {
    const Snapshot before = snapshot();
    fs::remove(cfg.redisConf(root));
    // A directory with an entry in it takes the file's place. No file can be written or renamed
    // over it, even by root, whom permission bits would not stop.
    fs::create_directories(cfg.redisConf(root) / "in-the-way");
    auto res = c.put("/api/config/redis", R"({"port":6391,"policy":"noeviction"})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.json()["error"].get<std::string>().rfind("生成 redis.conf 失败: ", 0), 0u)
        << res.body;
    // The generator runs before anything is stored, so its failure leaves both the file and memory
    // as they were.
    EXPECT_EQ(snapshot(), before);
    fs::remove_all(cfg.redisConf(root));
    // The obstacle replaced the hand-edited file, so its text is written again for the next block.
    writeAll(cfg.redisConf(root), "# hand edit\nport 6390\n");
  }

  // config.json cannot be written: the generated file is put back.
  {
    const Snapshot before = snapshot();
    const fs::path file = vq::config::configFile(root);
    // The real config.json is moved aside and a directory put in its place, so generating succeeds
    // and only the final store fails.
    fs::rename(file, blocked);
    fs::create_directories(file / "in-the-way");
    auto res = c.put("/api/config/redis", R"({"port":6392,"policy":"noeviction"})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.json()["error"].get<std::string>().rfind("保存失败: ", 0), 0u) << res.body;
    // Only the memory half can be compared while config.json is a directory; the full snapshot is
    // compared once the file is back.
    EXPECT_EQ(configText(configCopy()), before.memory);
    // redis.conf had already been written with port 6392 when the store failed, so this needs the
    // old text restored.
    EXPECT_EQ(readAll(cfg.redisConf(root)), "# hand edit\nport 6390\n");

    // The same for a section whose generator writes the Nginx set.
    res = c.put("/api/config/nginx", R"({"port":8089,"clientMaxBodySize":"1m"})");
    EXPECT_EQ(res.status, 500);
    // Here the check is only that the new port is gone from the main file.
    EXPECT_EQ(readAll(cfg.nginxConf(root)).find("8089"), std::string::npos);
    EXPECT_EQ(configText(configCopy()), before.memory);
    fs::remove_all(file);
    fs::rename(blocked, file);
    EXPECT_EQ(snapshot(), before);
  }

  // Nginx files that cannot be written: the main file is generated back.
  {
    const Snapshot before = snapshot();
    const fs::path vhost = cfg.nginxVhostDir(root);
    fs::remove_all(vhost);
    // With a file in place of the vhost folder the main Nginx file can still be written, but the
    // site files cannot. The failure thus falls in the middle of the set.
    writeAll(vhost, "in the way");
    auto res = c.put("/api/config/nginx", R"({"port":8089,"clientMaxBodySize":"1m"})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.json()["error"].get<std::string>().rfind("生成 Nginx 配置失败: ", 0), 0u)
        << res.body;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(readAll(cfg.nginxConf(root)).find("8089"), std::string::npos);

    // The waf section rebuilds the same files and fails at the same place, but reports it with its
    // own text.
    res = c.put("/api/config/waf", R"({"enabled":true})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.json()["error"].get<std::string>().rfind("配置重建失败: ", 0), 0u) << res.body;
    EXPECT_EQ(snapshot(), before);

    // php.ini is written, then the Nginx files fail: php.ini is put back.
    const std::string ini = readAll(cfg.phpIni(root));
    // The memory limit makes the new php.ini differ from the old one, so an ini that was not put
    // back would be noticed.
    res = c.put("/api/config/php", R"({"port":9005,"memoryLimit":"99M"})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.json()["error"].get<std::string>().rfind("生成 Nginx 配置失败: ", 0), 0u)
        << res.body;
    EXPECT_EQ(readAll(cfg.phpIni(root)), ini);
    EXPECT_EQ(snapshot(), before);
    // The obstacle goes away so that the next block can fail on php.ini alone.
    fs::remove(vhost);
  }

  // php.ini that cannot be written.
  {
    const Snapshot before = snapshot();
    fs::remove_all(cfg.phpIni(root));
    // php.ini is the first file a PHP save writes, so this failure comes before any Nginx file is
    // touched.
    fs::create_directories(cfg.phpIni(root) / "in-the-way");
    auto res = c.put("/api/config/php", R"({"port":9005})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.json()["error"].get<std::string>().rfind("写入 php.ini 失败: ", 0), 0u)
        << res.body;
    EXPECT_EQ(snapshot(), before);
  }
}

// These checks are called directly and need no server, hence TEST without a fixture.
TEST(ConfigChecks, PortsThemesAndDenyEntries) {
  for (int64_t p : {int64_t(1), int64_t(80), int64_t(65535)})
    EXPECT_TRUE(features::config::validPort(p)) << p;
  // The values sit just outside both ends of 1 to 65535, plus one far beyond 32 bits; the cast
  // comes before the shift, because shifting an int by 40 is undefined.
  for (int64_t p : {int64_t(0), int64_t(-1), int64_t(65536), int64_t(1) << 40})
    EXPECT_FALSE(features::config::validPort(p)) << p;
  for (auto t : {"indigo", "midnight", "forest", "sunset", "ocean", "rose", "dark", "light", "blue",
                 "red", "orange"}) {
    EXPECT_TRUE(features::config::validTheme(t)) << t;
  }
  // The match is exact, with no trimming or folding of case, so a caller that wants to accept "
  // red " has to trim it first.
  for (auto t : {"", "Indigo", "purple", " red"})
    EXPECT_FALSE(features::config::validTheme(t)) << t;
}

}  // namespace
}  // namespace vq::server::stacktest
