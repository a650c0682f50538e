// Login, session query and logout through the real HTTP API.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "auditlog/audit.h"
#include "auth/password.h"
#include "platform/os.h"
#include "support/http_client.h"

namespace vq::features::admin {
namespace {

constexpr const char* kPassword = "s3cret pw";

// The title holds angle brackets so that the session query shows it is returned as it stands,
// without HTML escaping.
test::TestServer::Options adminOptions() {
  test::TestServer::Options o;
  o.configure = [](vq::config::Config& c) {
    c.admin.username = "admin";
    c.admin.passwordHash = "md5:" + auth::hashMD5(kPassword);
    c.panel.title = "Title <x>";
    c.panel.theme = "dark";
  };
  return o;
}

// Built through the JSON writer, since names with a tab or a quote need escaping to be a valid
// body.
std::string loginBody(std::string_view user, std::string_view password) {
  json::Value v = {{"username", user}, {"password", password}};
  return json::write(v);
}

std::vector<auditlog::AuditEntry> auditEntries(const std::filesystem::path& root) {
  return auditlog::readAuditPage(auditlog::auditPath(root), 1, 500).entries;  // newest first
}

// Comparing the full set of names catches a field too many as well as a missing one.
std::set<std::string> keysOf(const json::Value& v) {
  std::set<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.insert(it.key());
  return out;
}

// Used with regex_match, which must cover the whole header, so an added or missing attribute
// fails. 43200 seconds are 12 hours.
const std::regex kLoginCookie("vq_sid=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax");
// The device cookie is limited to the login path, so browsers do not send it with other requests.
// 15552000 seconds are 180 days.
const std::regex kDeviceCookie(
    R"(vq_dev=\d+\.[0-9a-f]{32}\.[0-9a-f]{64}; Path=/api/login; Max-Age=15552000; HttpOnly; SameSite=Strict)");

// One session is followed from login to logout, with the audit log read after each of the two. The
// order matters: the entry counts rely on nothing else having been recorded in between.
TEST(AuthLogin, LoginSessionLogoutLifecycle) {
  test::TestServer ts(adminOptions());
  auto c = ts.client();

  // Blanks around the name are dropped; the password is taken as sent.
  auto res = c.post("/api/login", loginBody("  admin\t", kPassword));
  ASSERT_EQ(res.status, 200) << res.body;
  // The session's cookie, and the browser's device token for the login
  // throttle after it.
  auto cookies = res.headerValues("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(std::regex_match(cookies[0], kLoginCookie)) << cookies[0];
  EXPECT_TRUE(std::regex_match(cookies[1], kDeviceCookie)) << cookies[1];
  auto body = res.json();
  EXPECT_EQ(keysOf(body), (std::set<std::string>{"ok", "user", "csrf", "os"}));
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["user"], "admin");
  EXPECT_EQ(body["os"], std::string(platform::osName()));
  std::string csrf = body["csrf"].get<std::string>();
  EXPECT_TRUE(std::regex_match(csrf, std::regex("[0-9a-f]{48}")));
  // "vq_sid=" is 7 characters long, so the 64 digits of the id start at index 7.
  std::string sid = cookies[0].substr(7, 64);
  EXPECT_EQ(c.sid(), sid);
  c.setSession(sid, csrf);

  auto sess = c.get("/api/session").json();
  EXPECT_EQ(sess["logged"], true);
  EXPECT_EQ(sess["user"], "admin");
  EXPECT_EQ(sess["csrf"], csrf);
  EXPECT_EQ(sess["port"], ts.shared().cfg.port);
  EXPECT_EQ(sess["bind"], "127.0.0.1");
  EXPECT_EQ(sess["title"], "Title <x>");
  EXPECT_EQ(sess["theme"], "dark");
  EXPECT_EQ(sess["os"], std::string(platform::osName()));

  auto entries = auditEntries(ts.root());
  // Just the login: the session query before it leaves no entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].user, "admin");
  EXPECT_EQ(entries[0].action, "登录面板");
  EXPECT_EQ(entries[0].detail, "POST /api/login");
  EXPECT_EQ(entries[0].ip, "127.0.0.1");
  EXPECT_EQ(entries[0].status, 200);

  res = c.post("/api/logout");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), json::Value({{"ok", true}}));
  // Max-Age=0 makes the browser drop the cookie. That alone would not end the session, hence the
  // check with a kept id below.
  EXPECT_EQ(res.headerValues("Set-Cookie"),
            std::vector<std::string>{"vq_sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});

  // The session is gone even for a client that kept the old cookie.
  test::HttpClient stale(ts.port());
  stale.setSession(sid, csrf);
  EXPECT_EQ(stale.get("/api/session").json()["logged"], false);
  EXPECT_EQ(stale.get("/api/overview").status, 401);

  entries = auditEntries(ts.root());
  // The refused overview request of the stale client adds no entry, so the logout is the newest
  // one.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].action, "退出登录");
  EXPECT_EQ(entries[0].user, "admin") << "recorded under the user who logged out";
  EXPECT_EQ(entries[0].status, 200);
}

TEST(AuthLogin, SessionQueryWithoutSession) {
  test::TestServer ts(adminOptions());
  auto c = ts.client();
  // An unknown id is not an error for this query: it answers 200 with logged false, whatever the
  // form of the id.
  for (const char* sid : {"", "0000", "not-a-session"}) {
    c.setSession(sid, "");
    auto res = c.get("/api/session");
    ASSERT_EQ(res.status, 200);
    auto body = res.json();
    // Without a session the answer must leave out the user, token, port, address and system that a
    // logged-in client gets.
    EXPECT_EQ(keysOf(body), (std::set<std::string>{"ok", "logged", "title", "theme"})) << sid;
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["logged"], false);
    EXPECT_EQ(body["title"], "Title <x>");
  }
}

TEST(AuthLogin, RefusedLogins) {
  test::TestServer ts(adminOptions());
  struct Case {
    std::string user, password;
  } cases[] = {
      {"Admin", kPassword},                     // letter case of the name counts
      {"admin", std::string(kPassword) + " "},  // blanks belong to the password
      {"admin", "wrong"},
      {"root", kPassword},  // the right password for another name
      {"", ""},
  };
  for (const auto& tc : cases) {
    // A new client for each case, so no cookie carries over from one attempt to the next.
    auto c = ts.client();
    auto res = c.post("/api/login", loginBody(tc.user, tc.password));
    EXPECT_EQ(res.status, 401) << tc.user << "/" << tc.password;
    // The same text for a wrong name and a wrong password, so the answer does not tell which names
    // exist.
    EXPECT_EQ(res.body, "{\"error\":\"账号或密码错误\",\"ok\":false}\n");
    EXPECT_FALSE(res.hasHeader("Set-Cookie"));
  }
  auto entries = auditEntries(ts.root());
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    // The log is read newest first and the cases ran oldest first, so the index is mirrored: of
    // five cases, case 0 is entry 4.
    const auto& e = entries[std::size(cases) - 1 - i];
    // A failed attempt is recorded under the name that was sent, even if no such account exists.
    EXPECT_EQ(e.user, cases[i].user);
    EXPECT_EQ(e.action, "登录失败");
    EXPECT_EQ(e.detail, "POST /api/login");
    EXPECT_EQ(e.status, 401);
  }

  // Bodies that are not a JSON object: 400, and nothing recorded.
  for (const char* bad : {"", "not json", "[1,2]", R"({"username":5})"}) {
    auto res = ts.client().post("/api/login", bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.json()["error"], "请求格式错误") << bad;
  }
  // Still one entry for each refused login, so the malformed bodies added none.
  EXPECT_EQ(auditEntries(ts.root()).size(), std::size(cases));
}

TEST(AuthLogin, NameWithUnicodeWhiteSpaceAroundLogsIn) {
  test::TestServer ts(adminOptions());
  // A full-width space comes with a Chinese input method as easily as a
  // blank; the name is trimmed of both.
  for (const char* name : {"admin\u3000", "\u00a0admin", "\u3000 admin\u2003"}) {
    auto res = ts.client().post("/api/login", loginBody(name, kPassword));
    EXPECT_EQ(res.status, 200) << name << ": " << res.body;
  }
  // White space inside the name is not removed: this is a different name and is refused.
  EXPECT_EQ(ts.client().post("/api/login", loginBody("ad\u3000min", kPassword)).status, 401);
}

// A second login under the same name must not end the first session, unlike an account change,
// which ends them all.
TEST(AuthLogin, SessionsOfSeveralBrowsersLiveSideBySide) {
  test::TestServer ts(adminOptions());
  auto a = ts.client();
  auto b = ts.client();
  auto ra = a.post("/api/login", loginBody("admin", kPassword)).json();
  auto rb = b.post("/api/login", loginBody("admin", kPassword)).json();
  EXPECT_NE(a.sid(), b.sid());
  EXPECT_NE(ra["csrf"], rb["csrf"]);
  a.setSession(a.sid(), ra["csrf"].get<std::string>());
  b.setSession(b.sid(), rb["csrf"].get<std::string>());
  EXPECT_EQ(a.get("/api/overview").status, 200);
  EXPECT_EQ(b.get("/api/overview").status, 200);
  // A token belongs to its own session only.
  test::HttpClient mixed(ts.port());
  mixed.setSession(a.sid(), rb["csrf"].get<std::string>());
  // 403 and not 401: the session is known, but the token is that of another one.
  EXPECT_EQ(mixed.post("/api/logout").status, 403);
  // This also shows that the refused logout before it left the session of a alive.
  EXPECT_EQ(a.post("/api/logout").status, 200);
  // Logging out ends one session, not all those of the user.
  EXPECT_EQ(b.get("/api/overview").status, 200);
}

}  // namespace
}  // namespace vq::features::admin
