// Requests a page of another site could make with the administrator's
// browser: through a name rebound to the panel's address (Host), from
// another origin (Origin), or as a form or no-cors fetch (Content-Type).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "auditlog/audit.h"
#include "auth/password.h"
#include "server/request_origin.h"
#include "support/http_client.h"

namespace vq::server {
namespace {

// Must stay the same as the password inside kLogin: the server is configured with the hash of this
// one and receives the other.
constexpr const char* kPassword = "s3cret pw";
constexpr std::string_view kLogin = R"({"username":"admin","password":"s3cret pw"})";

// Sets up the account that kLogin names, so a login refused in these tests is refused for its
// headers and not for its credentials.
test::TestServer::Options adminOptions() {
  test::TestServer::Options o;
  o.configure = [](config::Config& c) {
    c.admin.username = "admin";
    c.admin.passwordHash = "md5:" + auth::hashMD5(kPassword);
  };
  return o;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The steps depend on their order: the foreign name has to be refused before it is listed and
// accepted afterwards, on the same running server.
TEST(RequestOrigin, RebindingSequenceIsRefused) {
  test::TestServer ts(adminOptions());
  // Carries the real port, so only the name differs from a proper Host.
  const std::string evil = fmt::format("evil.example:{}", ts.port());
  auto c = ts.client();
  // A text/plain login (a no-cors fetch) under a foreign name.
  auto login = c.request("POST", "/api/login", std::string(kLogin),
                         {{"Host", evil}, {"Content-Type", "text/plain;charset=UTF-8"}});
  // Here the text/plain body gets 403, while under the proper Host it gets 415, so the Host check
  // comes first.
  EXPECT_EQ(login.status, 403) << login.body;
  EXPECT_NE(login.json()["error"].get<std::string>().find("evil.example"), std::string::npos);
  EXPECT_TRUE(login.header("Set-Cookie").empty());
  // The same with a JSON body: the name is what is refused.
  login = c.request("POST", "/api/login", std::string(kLogin),
                    {{"Host", evil}, {"Content-Type", "application/json"}});
  EXPECT_EQ(login.status, 403);

  // A session made elsewhere is of no use under the foreign name.
  auto admin = ts.loggedInClient();
  // This client is logged in, and its config save further down succeeds under the normal Host, so
  // the foreign Host alone causes the 403.
  auto exec = admin.request("POST", "/api/exec", R"({"command":"id -u"})", {{"Host", evil}});
  EXPECT_EQ(exec.status, 403) << exec.body;

  // The page itself says how to list the name.
  auto page = c.request("GET", "/", {}, {{"Host", evil}});
  EXPECT_EQ(page.status, 403);
  // A refused page is answered in HTML that names the setting to change, whereas the refused login
  // above got a JSON error.
  EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("允许访问的域名"), std::string::npos);

  // Once the administrator lists it, the name works.
  auto saved =
      admin.put("/api/config/panel", R"({"bind":"127.0.0.1","title":"Varnoke","theme":"indigo",)"
                                     R"("autoStart":false,"allowedHosts":["Evil.Example."]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The entry is stored in normal form: "Evil.Example." loses its capitals and trailing dot. The
  // login that follows shows that the saved list applies without a restart.
  EXPECT_EQ(saved.json()["config"]["panel"]["allowedHosts"], json::Value::array({"evil.example"}));
  login = c.request("POST", "/api/login", std::string(kLogin),
                    {{"Host", evil}, {"Content-Type", "application/json"}});
  EXPECT_EQ(login.status, 200) << login.body;
  // A save that does not send the list keeps it.
  saved = admin.put("/api/config/panel",
                    R"({"bind":"127.0.0.1","title":"V2","theme":"indigo","autoStart":false})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // A missing allowedHosts field means "leave as it is", not "empty the list".
  EXPECT_EQ(saved.json()["config"]["panel"]["allowedHosts"], json::Value::array({"evil.example"}));
  // One bad entry fails the save with 400, and the message repeats that entry.
  auto bad = admin.put("/api/config/panel", R"({"theme":"indigo","allowedHosts":["a b"]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "允许访问的域名不合法: a b");
}

TEST(RequestOrigin, WritesNeedTheirOwnOriginAndJSON) {
  test::TestServer ts(adminOptions());
  const std::string self = fmt::format("127.0.0.1:{}", ts.port());
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"same origin", {{"Origin", "http://" + self}}, 200},
      {"no origin", {}, 200},
      {"other port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"other host", {{"Origin", fmt::format("http://localhost:{}", ts.port())}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
      {"https peer", {{"Origin", "https://evil.example"}}, 403},
      {"text/plain", {{"Content-Type", "text/plain"}}, 415},
      {"form", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"multipart login", {{"Content-Type", "multipart/form-data; boundary=x"}}, 415},
      {"json with charset", {{"Content-Type", "application/json; charset=utf-8"}}, 200},
  };
  for (const auto& c : cases) {
    // A fresh client per case keeps the cookie of an earlier successful login out of the next one.
    auto client = ts.client();
    auto res = client.request("POST", "/api/login", std::string(kLogin), c.headers);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
  }
  // Reads carry no Origin check: a page's own GET may send one.
  auto admin = ts.loggedInClient();
  EXPECT_EQ(admin.request("GET", "/api/session", {}, {{"Origin", "http://x.example"}}).status, 200);
}

// Reads only the first page of up to 500 entries, which is ample for the few dozen requests made
// here.
std::vector<auditlog::AuditEntry> auditEntries(const std::filesystem::path& root) {
  return auditlog::readAuditPage(auditlog::auditPath(root), 1, 500).entries;  // newest first
}

// What a page of another site made the browser send is recorded, as any
// request without a session is, whatever cookie it carried.
TEST(RequestOrigin, RefusalsAreAuditedAsRequestsWithoutASession) {
  test::TestServer ts(adminOptions());
  const std::string evil = fmt::format("evil.example:{}", ts.port());
  auto admin = ts.loggedInClient();
  struct Case {
    std::string path;
    Headers headers;
    int status;
    std::string action;
  };
  // A refused request still gets the action label of its path, and a refused login counts as a
  // failed one. The https origin has the right address and port and fails on its scheme alone.
  const std::vector<Case> cases = {
      {"/api/exec", {{"Host", evil}}, 403, "执行命令"},
      {"/api/panel/restart", {{"Origin", "http://evil.example"}}, 403, "面板操作"},
      {"/api/panel/restart",
       {{"Origin", fmt::format("https://127.0.0.1:{}", ts.port())}},
       403,
       "面板操作"},
      {"/api/panel/restart", {{"Content-Type", "text/plain"}}, 415, "面板操作"},
      {"/api/login", {{"Origin", "http://evil.example"}}, 403, "登录失败"},
  };
  for (const auto& c : cases) {
    auto res = admin.request("POST", c.path, std::string(kLogin), c.headers);
    ASSERT_EQ(res.status, c.status) << c.path << ": " << res.body;
  }
  // A refused read of the page is no write.
  EXPECT_EQ(admin.request("GET", "/", {}, {{"Host", evil}}).status, 403);

  auto got = auditEntries(ts.root());
  // Five refused writes must leave exactly five lines, which also proves that the refused GET left
  // none.
  ASSERT_EQ(got.size(), cases.size());
  // The log page comes newest first; reversing it lines the entries up with cases.
  std::reverse(got.begin(), got.end());
  for (std::size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(got[i].user, "未登录");
    EXPECT_EQ(got[i].status, cases[i].status);
    EXPECT_EQ(got[i].action, cases[i].action);
    EXPECT_EQ(got[i].detail, "POST " + cases[i].path);
    EXPECT_EQ(got[i].ip, "127.0.0.1");
  }

  // Within the bounds of such requests: past the first ten of a client's
  // minute, one line stands for the rest (the minute may turn meanwhile).
  auto other = ts.client();
  // Another loopback address counts as another client, so the five refusals above use up none of
  // its ten full lines.
  other.connectFrom("127.0.0.9");
  for (int i = 0; i < 30; i++)
    ASSERT_EQ(other.request("POST", "/api/exec", "{}", {{"Host", evil}}).status, 403);
  int64_t lines = 0, requests = 0;
  for (const auto& e : auditEntries(ts.root())) {
    if (e.ip != "127.0.0.9") continue;
    lines++;
    std::smatch m;
    // The full-width brackets are literal text and only the inner ASCII pair captures. A line
    // ending in a count of 20 adds 20, and a line without a count adds 1.
    static const std::regex kCount("（共 (\\d+) 次）$");
    requests += std::regex_search(e.detail, m, kCount) ? std::stoll(m[1]) : 1;
  }
  EXPECT_EQ(requests, 30);
  // Within one minute, 30 requests give ten full lines and one standing for 20, so 11. If the
  // minute turns during the loop, two such sets give at most 2 * 11 = 22.
  EXPECT_LE(lines, 22) << "at most ten in full and one collapsed line per minute";
}

TEST(RequestOrigin, HostAndOriginRules) {
  const std::vector<std::string> listed = {"panel.example"};
  struct HostCase {
    std::string host;
    bool allowed;
  };
  // An empty Host, numeric addresses and localhost names pass without being listed. Other names
  // must equal a listed one after port, letter case and a trailing dot are set aside. The refused
  // ones merely begin like an allowed host: "127.0.0.1.nip.io" is a name, not an address.
  for (const auto& c : std::vector<HostCase>{{"", true},
                                             {"127.0.0.1:8080", true},
                                             {"10.1.2.3", true},
                                             {"[::1]:80", true},
                                             {"[2001:db8::1]", true},
                                             {"localhost:1", true},
                                             {"LOCALHOST", true},
                                             {"a.localhost", true},
                                             {"panel.example:8080", true},
                                             {"Panel.Example.", true},
                                             {"evil.example", false},
                                             {"localhost.evil.example", false},
                                             {"panel.example.evil", false},
                                             {"127.0.0.1.nip.io", false}})
    EXPECT_EQ(hostAllowed(c.host, listed), c.allowed) << c.host;

  struct OriginCase {
    std::string origin, host;
    bool same;
  };
  for (const auto& c : std::vector<OriginCase>{
           {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
           {"http://Panel.Example", "panel.example", true},
           {"https://panel.example", "panel.example", true},
           {"http://panel.example:80", "panel.example", true},
           {"http://panel.example", "panel.example:8080", false},
           {"https://panel.example", "panel.example:443", true},
           {"http://[::1]:80", "[::1]:80", true},
           {"null", "127.0.0.1", false},
           {"file://", "127.0.0.1", false},
           {"http://127.0.0.1:8080/x", "127.0.0.1:8080", false},
           {"http://u@127.0.0.1:8080", "127.0.0.1:8080", false},
           // The scheme counts: the panel itself speaks plain HTTP.
           {"https://127.0.0.1:8080", "127.0.0.1:8080", false},
           {"http://panel.example:443", "panel.example", false},
           {"https://panel.example:80", "panel.example", false},
           {"https://panel.example:8443", "panel.example:8443", false},
           {"http://panel.example:443", "panel.example:443", true},
           // So does a trailing dot, as browsers count it: only a dot-less
           // name matches.
           {"http://panel.example.", "panel.example", false},
           {"http://panel.example", "panel.example.", false},
           {"http://Panel.Example.:8080", "panel.example.:8080", false},
           {"http://Panel.Example:8080", "panel.example:8080", true},
       })
    EXPECT_EQ(originMatchesHost(c.origin, c.host), c.same) << c.origin << " vs " << c.host;

  // Letter case and parameters are ignored, and a "+json" suffix counts as JSON.
  // "application/jsonp" shows that beginning like a JSON type is not enough.
  for (auto [type, json] :
       std::vector<std::pair<std::string, bool>>{{"application/json", true},
                                                 {"Application/JSON; charset=utf-8", true},
                                                 {"application/merge-patch+json", true},
                                                 {"text/plain", false},
                                                 {"application/jsonp", false},
                                                 {"", false}})
    EXPECT_EQ(isJSONMediaType(type), json) << type;

  // Returns the form in which a name is stored, with spaces, capitals and the trailing dot
  // removed. An empty result means the name cannot be listed.
  EXPECT_EQ(listableHostName(" Panel.Example. "), "panel.example");
  EXPECT_EQ(listableHostName("a..b"), "");
  // 64 letters are one more than a DNS label may hold.
  EXPECT_EQ(listableHostName(std::string(64, 'a') + ".com"), "");
  EXPECT_EQ(listableHostName("a/b"), "");
}

}  // namespace
}  // namespace vq::server
