// The administrator account and port changes, the restart request and the
// overview, through the real HTTP API. The restart itself is replaced here
// (it would end the test process); auth_restart_test.cpp runs the real one.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "auditlog/audit.h"
#include "auth/password.h"
#include "features/admin/admin_account.h"
#include "platform/file.h"
#include "platform/os.h"
#include "server/restart.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/ports.h"

namespace vq::features::admin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "s3cret pw";

test::TestServer::Options adminOptions() {
  return test::adminAccount(kPassword);
}

std::string body(json::Value v) {
  return json::write(v);
}

// The post takes the new session id from the answer's cookie, and the csrf token is added from the
// body on a 200. A refused login returns the client without a token, so callers tell the two apart
// by whether csrf() is empty.
test::HttpClient login(test::TestServer& ts, std::string_view user, std::string_view password) {
  auto c = ts.client();
  auto res = c.post("/api/login", body({{"username", user}, {"password", password}}));
  if (res.status == 200) c.setSession(c.sid(), res.json()["csrf"].get<std::string>());
  return c;
}

// Null stands both for a file that cannot be read and for text that does not parse.
json::Value configFile(const std::filesystem::path& root) {
  auto text = platform::readFile(vq::config::configFile(root));
  if (!text) return nullptr;
  auto v = json::parse(*text);
  return v ? *v : nullptr;
}

// An unreadable file gives an empty string, so comparing two calls also shows that a refusal did
// not create the file.
std::string pwdFile(const std::filesystem::path& root) {
  auto text = platform::readFile(vq::config::passwordFile(root));
  return text ? *text : "";
}

// Replaces the restart for one test and counts how often it ran.
struct RestartProbe {
  std::atomic<int> restarts{0};
  // Counts the hook that is to run ahead of the restart action; atomic, like restarts, because the
  // server may call both from another thread than the test's.
  std::atomic<int> before{0};
  // Both callbacks hold this, so the probe must outlive any restart. The tests declare it before
  // their TestServer; locals are destroyed in reverse order, so the server goes first.
  RestartProbe() {
    server::setBeforeRestartHook([this](server::Server&) { before++; });
    server::setRestartActionForTest([this](server::Server&) { restarts++; });
  }
  // The wait comes first: a restart still queued would otherwise run after the replacement is
  // cleared, or call into a destroyed probe.
  ~RestartProbe() {
    server::waitPendingRestartsForTest();
    server::setBeforeRestartHook(nullptr);
    server::setRestartActionForTest(nullptr);
  }
  // A restart can run after its answer has reached the client, so tests poll for the count instead
  // of reading it once. True as soon as n restarts have run, false when five seconds pass without
  // them.
  bool waitFor(int n) {
    return test::eventually([&] { return restarts >= n; }, 5s, 10ms);
  }
};

// One client sends the whole table in order, so each refusal must also leave its session usable:
// an ended session would turn the next 400 into a 401.
TEST(AuthAdmin, AccountChangeRefusals) {
  test::TestServer ts(adminOptions());
  auto c = login(ts, "admin", kPassword);
  ASSERT_FALSE(c.csrf().empty());
  std::string pwdBefore = pwdFile(ts.root());
  // An empty error marks a change that must succeed. It stands last because it rewrites the
  // password file, and pwdBefore would no longer fit a refusal after it. The first row with a
  // wrong password also has a bad name and a bad new password, which fixes the order of the
  // checks: the current password comes first. The length limit counts bytes: two Chinese
  // characters of three UTF-8 bytes each make 6, while "12345" makes 5.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "请求格式错误"},
      {R"({"username":"a","oldPassword":1})", "请求格式错误"},
      {body({{"username", ""}, {"oldPassword", "wrong"}, {"newPassword", ""}}), "当前密码不正确"},
      {body({{"username", " \t "}, {"oldPassword", kPassword}, {"newPassword", ""}}),
       "账号不能为空"},
      {body({{"username", "admin"}, {"oldPassword", kPassword}, {"newPassword", "12345"}}),
       "新密码至少 6 位"},
      {body({{"username", "admin"}, {"oldPassword", kPassword}, {"newPassword", "中文"}}),
       ""},  // 6 bytes: accepted (the only success of the table)
  };
  for (const auto& tc : cases) {
    auto res = c.post("/api/admin/account", tc.body);
    if (tc.error.empty()) {
      EXPECT_EQ(res.status, 200) << res.body;
      // The change starts a new session. The client already has its id from the cookie, but the
      // token comes in the body and must be stored by hand.
      c.setSession(c.sid(), res.json()["csrf"].get<std::string>());
      continue;
    }
    EXPECT_EQ(res.status, 400) << tc.body;
    EXPECT_EQ(res.json()["error"], tc.error) << tc.body;
    // A new cookie here would mean that the caller's session was replaced by a refused request.
    EXPECT_FALSE(res.hasHeader("Set-Cookie"));
    EXPECT_EQ(pwdFile(ts.root()), pwdBefore) << "nothing changed";
  }
  // Logging in afresh proves that the new password is in force, which the 200 of the change alone
  // does not.
  EXPECT_EQ(login(ts, "admin", "中文").get("/api/overview").status, 200);
}

// Two sessions are opened under the old name, one to make the change and one to stand by, so the
// test can tell the caller's fresh session from those that must end.
TEST(AuthAdmin, AccountRenameKeepsPasswordAndEndsOldSessions) {
  test::TestServer ts(adminOptions());
  auto c = login(ts, "admin", kPassword);
  auto other = login(ts, "admin", kPassword);  // a second browser of the same name
  std::string oldSid = c.sid();

  // The blanks around the new name must be gone from the answer, the session and both files.
  auto res =
      c.post("/api/admin/account",
             body({{"username", " boss "}, {"oldPassword", kPassword}, {"newPassword", ""}}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto out = res.json();
  EXPECT_EQ(out["user"], "boss");
  EXPECT_EQ(out["message"], "账号信息已更新");
  auto cookies = res.headerValues("Set-Cookie");
  // An assertion, since the next check indexes the list. Unlike a login, the change sets no device
  // cookie beside the session's.
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(std::regex_match(cookies[0], std::regex("vq_sid=[0-9a-f]{64}; Path=/; Max-Age=43200; "
                                                      "HttpOnly; SameSite=Lax")))
      << cookies[0];
  EXPECT_NE(c.sid(), oldSid);

  // Both old sessions are gone; the fresh cookie and token work.
  test::HttpClient stale(ts.port());
  // c has moved on to the new cookie, so the old id needs a client of its own.
  stale.setSession(oldSid, "");
  EXPECT_EQ(stale.get("/api/overview").status, 401);
  EXPECT_EQ(other.get("/api/overview").status, 401);
  c.setSession(c.sid(), out["csrf"].get<std::string>());
  EXPECT_EQ(c.get("/api/session").json()["user"], "boss");

  // The password file and the configuration file hold the new name and the
  // unchanged digest.
  std::string digest = auth::hashMD5(kPassword);
  // The whole text is compared, comment lines included. The digest stands here without the "md5:"
  // prefix that adminAccount puts before it in the configuration.
  EXPECT_EQ(pwdFile(ts.root()),
            "# Varnoke 管理员账号密码（password 使用 MD5 加密）\n"
            "# 忘记密码时：删除本文件并重启面板，即恢复默认账号 admin 与初始密码\n"
            "username=boss\npassword=" +
                digest + "\n");
  auto cfg = configFile(ts.root());
  EXPECT_EQ(cfg["admin"]["username"], "boss");

  // login() leaves the token empty when refused, so an empty csrf() here means no session was
  // opened.
  EXPECT_EQ(login(ts, "admin", kPassword).csrf(), "") << "the old name no longer logs in";
  EXPECT_NE(login(ts, "boss", kPassword).csrf(), "");

  // Recorded under the name of the administrator who made the change.
  auto entries = auditlog::readAuditPage(auditlog::auditPath(ts.root()), 1, 500).entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [](const auditlog::AuditEntry& e) { return e.action == "管理员设置"; });
  ASSERT_NE(it, entries.end());
  // The session was already renamed when the request ended, so the entry must take the name from
  // before the change.
  EXPECT_EQ(it->user, "admin");
  EXPECT_EQ(it->detail, "POST /api/admin/account");
  EXPECT_EQ(it->status, 200);
}

// With a plain file in the folder's place, creating a file below it fails whatever the rights of
// the user running the tests, which a read-only folder would not ensure for root.
TEST(AuthAdmin, AccountChangeFailedPasswordFileChangesNothing) {
  test::TestServer ts(adminOptions());
  auto c = login(ts, "admin", kPassword);
  // A file where the configuration folder belongs: neither file can be written.
  std::filesystem::path dir = vq::config::configDir(ts.root());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir.parent_path());
  // The temporary stream is closed at the end of the statement, so the file is there before the
  // request goes out.
  std::ofstream(dir) << "x";
  auto res = c.post(
      "/api/admin/account",
      body({{"username", "boss"}, {"oldPassword", kPassword}, {"newPassword", "another-pw"}}));
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with("保存密码文件失败: ")) << res.body;
  EXPECT_EQ(c.get("/api/session").json()["user"], "admin") << "the caller's session lives";
  // The files are gone, so this login is checked against the account in memory, which the failed
  // save must have left alone.
  EXPECT_NE(login(ts, "admin", kPassword).csrf(), "");
}

TEST(AuthAdmin, PortChange) {
  RestartProbe probe;
  test::TestServer ts(adminOptions());
  auto c = ts.loggedInClient();
  // 1023 and 65536 lie one step outside the range 1024-65535. A missing port counts as out of
  // range, while a string, a fraction or an empty body is a format error.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {R"({"port":1023})", 400, "端口范围应为 1024-65535"},
      {R"({"port":65536})", 400, "端口范围应为 1024-65535"},
      {R"({})", 400, "端口范围应为 1024-65535"},
      {R"({"port":"8080"})", 400, "请求格式错误"},
      {R"({"port":1.5})", 400, "请求格式错误"},
      {"", 400, "请求格式错误"},
  };
  int64_t before = ts.shared().cfg.port;
  for (const auto& tc : refused) {
    auto res = c.post("/api/admin/port", tc.body);
    EXPECT_EQ(res.status, tc.status) << tc.body;
    EXPECT_EQ(res.json()["error"], tc.error) << tc.body;
  }
  // A restart is queued before its answer goes out; waiting for the queue
  // to run out sees any that a refusal set off, however late it runs.
  server::waitPendingRestartsForTest();
  EXPECT_EQ(probe.restarts, 0) << "a refused change restarts nothing";

  // The upper end of the range itself is accepted.
  auto res = c.post("/api/admin/port", R"({"port":65535})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(
      res.json(),
      json::Value({{"message", "面板端口已修改，正在重启面板"}, {"ok", true}, {"port", 65535}}));
  EXPECT_EQ(configFile(ts.root())["port"], 65535);
  // The file is checked before this wait: the new port must already be saved when the answer
  // arrives, since a new copy would read it from there.
  ASSERT_TRUE(probe.waitFor(1));
  EXPECT_EQ(probe.before, 1) << "terminals are closed before the restart";
  // Guards the test itself: had the server begun on 65535, the file check above would prove
  // nothing.
  EXPECT_NE(before, 65535);
}

TEST(AuthAdmin, PortChangeWithANamedListenAddress) {
  RestartProbe probe;
  test::TestServer ts(adminOptions());
  {
    // The address may be a name, which the listener looks up; so must the
    // check of the new port.
    std::lock_guard lock(ts.shared().mu);
    // Set under the lock, as the running server shares this configuration.
    ts.shared().cfg.panel.bind = "localhost";
  }
  auto c = ts.loggedInClient();
  const int port = test::freeLoopbackPort();
  // Doubled braces are literal in fmt, so port 8080 would give {"port":8080}.
  auto res = c.post("/api/admin/port", fmt::format(R"({{"port":{}}})", port));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(configFile(ts.root())["port"], port);
  EXPECT_TRUE(probe.waitFor(1));
}

TEST(AuthAdmin, PortChangeFailedSaveKeepsThePort) {
  RestartProbe probe;
  test::TestServer ts(adminOptions());
  auto c = ts.loggedInClient();
  int64_t before;
  {
    std::lock_guard lock(ts.shared().mu);
    before = ts.shared().cfg.port;
  }
  std::filesystem::path dir = vq::config::configDir(ts.root());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir.parent_path());
  std::ofstream(dir) << "x";
  // A port that can be listened on. The configuration file cannot be read
  // either, which the new copy would need: refused before the save.
  auto res = c.post("/api/admin/port", fmt::format(R"({{"port":{}}})", test::freeLoopbackPort()));
  // The status alone would not tell which step failed; the start of the message shows that loading
  // the configuration did.
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with("重启面板失败: 加载配置失败: "))
      << res.body;
  {
    // The port in memory must not run ahead of the file, or the panel would report a port it does
    // not serve.
    std::lock_guard lock(ts.shared().mu);
    EXPECT_EQ(ts.shared().cfg.port, before);
  }
  // Without this wait a restart still in the queue would be missed and the zero below would pass
  // too early.
  server::waitPendingRestartsForTest();
  EXPECT_EQ(probe.restarts, 0);
}

TEST(AuthAdmin, RestartRequest) {
  RestartProbe probe;
  test::TestServer ts(adminOptions());
  auto c = ts.loggedInClient();
  auto res = c.post("/api/panel/restart", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"message\":\"面板正在重启\",\"ok\":true}\n");
  ASSERT_TRUE(probe.waitFor(1));
  // A new client has no session, and the restart must be refused to it.
  EXPECT_EQ(test::HttpClient(ts.port()).post("/api/panel/restart").status, 401);
}

TEST(AuthAdmin, Overview) {
  test::TestServer ts(adminOptions());
  auto c = ts.loggedInClient();
  vq::config::Config cfg;
  {
    std::lock_guard lock(ts.shared().mu);
    // Copied under the lock, so the expected values below come from one consistent state and need
    // no further locking.
    cfg = ts.shared().cfg;
  }
  std::filesystem::path root = ts.root();

  auto res = c.get("/api/overview");
  ASSERT_EQ(res.status, 200) << res.body;
  auto out = res.json();
  EXPECT_EQ(out["services"], json::Value::array());
  EXPECT_EQ(out["siteCount"], 0);
  EXPECT_EQ(out["tomcatAppCount"], 0) << "no webapps folder";
  EXPECT_EQ(out["mysqlInitialized"], false);
  auto panel = out["panel"];
  EXPECT_EQ(panel["version"], "1.0.0");
  EXPECT_EQ(panel["root"], root.string());
  EXPECT_EQ(panel["os"], fmt::format("{}/{}", platform::osName(), platform::archName()));
  EXPECT_EQ(panel["admin"], "admin");
  EXPECT_EQ(panel["port"], cfg.port);
  EXPECT_EQ(panel["bind"], cfg.panel.bind);
  EXPECT_EQ(panel["title"], cfg.panel.title);
  EXPECT_EQ(panel["theme"], cfg.panel.theme);
  EXPECT_TRUE(std::regex_match(panel["startedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  // The expected rows in the order the answer must list them; the paths come from the
  // configuration, not from fixed names.
  struct Dir {
    const char* key;
    const char* name;
    std::filesystem::path path;
  } dirs[] = {
      {"panel", "面板目录", root / "panel"},
      {"service", "程序目录", cfg.serviceDir(root)},
      {"www", "网站目录", cfg.wwwDir(root)},
      {"data", "MySQL 数据", cfg.dataDir(root)},
      {"redis", "Redis 数据", cfg.redisDataDir(root)},
      {"java", "Tomcat 站点", cfg.javaDir(root)},
  };
  // Make www a folder and redis a plain file; remove the rest but panel.
  for (const auto& d : dirs)
    if (std::string_view(d.key) != "panel") std::filesystem::remove_all(d.path);
  std::filesystem::create_directories(root / "panel");
  std::filesystem::create_directories(cfg.wwwDir(root));
  std::filesystem::create_directories(cfg.redisDataDir(root).parent_path());
  // A plain file in place of the folder must still be reported as existing.
  std::ofstream(cfg.redisDataDir(root)) << "x";
  // Two applications: a folder and a plain archive.
  std::filesystem::create_directories(cfg.javaDir(root) / "webapps" / "ROOT");
  std::ofstream(cfg.javaDir(root) / "webapps" / "app.war") << "x";

  res = c.get("/api/overview");
  out = res.json();
  // The sizes must agree before the loop indexes the answer by the positions of dirs.
  ASSERT_EQ(out["dirs"].size(), std::size(dirs));
  for (size_t i = 0; i < std::size(dirs); i++) {
    const auto& got = out["dirs"][i];
    std::string key = dirs[i].key;
    // java exists because webapps was created below it; service and data were removed and must be
    // reported as absent.
    bool exists = key == "panel" || key == "www" || key == "redis" || key == "java";
    // A record keeps the order of its fields.
    EXPECT_EQ(json::write(got), json::write(json::Value{{"key", dirs[i].key},
                                                        {"name", dirs[i].name},
                                                        {"path", dirs[i].path.string()},
                                                        {"exists", exists}}));
  }
  // The folder ROOT and the archive app.war count as one application each.
  EXPECT_EQ(out["tomcatAppCount"], 2);
}

}  // namespace
}  // namespace vq::features::admin
