// The request chain through the real listener: session and CSRF checks,
// security headers, the exception boundary and the audit recorder around them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "auditlog/audit.h"
#include "http/envelope.h"
#include "platform/file.h"
#include "server/guards.h"
#include "server/router.h"
#include "support/http_client.h"

namespace vq::server {
namespace {

using vq::test::HttpClient;
using vq::test::HttpRequest;
using vq::test::TestServer;

// The secret routes use the default route options, which the tests below show to require a session
// and, for writes, a CSRF token. The other three are open, so an anonymous client reaches the
// handlers that throw or set no status.
void addGuardRoutes(Router& r, Server&) {
  auto ok = [](Server&, Request& r, ResponseWriter& w) { writeOK(w, {{"method", r.method}}); };
  r.handle("GET", "/api/test/secret", ok);
  r.handle("POST", "/api/test/secret", ok);
  r.handle("DELETE", "/api/test/secret", ok);
  http::RouteOptions open;
  open.guard = http::Guard::kOpen;
  r.handle(
      "POST", "/api/test/panic",
      [](Server&, Request&, ResponseWriter&) { throw std::runtime_error("boom"); }, open);
  r.handle(
      "POST", "/api/test/panic-late",
      [](Server&, Request&, ResponseWriter& w) {
        // Status and some body are written before the throw, so the exception boundary can no
        // longer turn the answer into a 500.
        w.writeHeader(202);
        w.write("partial");
        throw std::runtime_error("late");
      },
      open);
  r.handle(
      "POST", "/api/test/status-only",
      [](Server&, Request&, ResponseWriter& w) { w.write("no status set"); }, open);
}

// Adds the routes through the beforeRun hook, so they exist before the server takes its first
// request.
TestServer::Options withGuardRoutes() {
  TestServer::Options o;
  o.beforeRun = [](Server& s) { s.addRoutesForTest(addGuardRoutes); };
  return o;
}

// Both bodies are compared byte for byte, including key order and the final newline.
const std::string kNoSessionBody = "{\"error\":\"未登录或会话已过期\",\"ok\":false}\n";
const std::string kBadCSRFBody = "{\"error\":\"CSRF 校验失败，请刷新页面后重试\",\"ok\":false}\n";

TEST(HttpGuards, SessionAndCSRFTable) {
  TestServer ts(withGuardRoutes());
  HttpClient good = ts.loggedInClient();
  const std::string sid = good.sid(), csrf = good.csrf();
  std::string wrong = csrf;
  // Changes just the first character, so the token keeps its length but is sure to differ: 'a'
  // becomes 'b', anything else becomes 'a'.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body = "";  // exact, when given
  };
  const std::string cookie = "vq_sid=" + sid;
  // Reads need only the session, and HEAD passes although the test registers no route for it.
  // Writes also need the full token: its first ten characters are refused. The session is judged
  // before the token, so the last case gets 401, not 403, despite a valid token. Header names
  // match in any case.
  const Case cases[] = {
      {"no cookie", "GET", {}, 401, kNoSessionBody},
      {"unknown session", "GET", {{"Cookie", "vq_sid=feedface"}}, 401, kNoSessionBody},
      {"empty cookie", "GET", {{"Cookie", "vq_sid="}}, 401, kNoSessionBody},
      {"live session read", "GET", {{"Cookie", cookie}}, 200},
      {"live session, HEAD, no token", "HEAD", {{"Cookie", cookie}}, 200},
      {"cookie among others", "GET", {{"Cookie", "a=1; vq_sid=" + sid + "; b=2"}}, 200},
      {"write without token", "POST", {{"Cookie", cookie}}, 403, kBadCSRFBody},
      {"write with wrong token",
       "POST",
       {{"Cookie", cookie}, {"X-CSRF-Token", wrong}},
       403,
       kBadCSRFBody},
      {"write with a prefix of the token",
       "POST",
       {{"Cookie", cookie}, {"X-CSRF-Token", csrf.substr(0, 10)}},
       403,
       kBadCSRFBody},
      {"write with token", "POST", {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}, 200},
      {"header name lower case", "POST", {{"Cookie", cookie}, {"x-csrf-token", csrf}}, 200},
      {"header name upper case", "DELETE", {{"Cookie", cookie}, {"X-CSRF-TOKEN", csrf}}, 200},
      {"write without session", "POST", {{"X-CSRF-Token", csrf}}, 401, kNoSessionBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.target = "/api/test/secret";
    req.headers = c.headers;
    req.sendBody = c.method != "GET" && c.method != "HEAD";
    auto res = test::sendRequest(ts.port(), req);
    EXPECT_EQ(res.status, c.status);
    // Only refusals list a body, so the JSON type and the no-store header are checked on those
    // alone.
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(res.header("Cache-Control"), "no-store");
    }
  }
}

TEST(HttpGuards, LogoutEndsTheSessionForTheNextRequest) {
  TestServer ts(withGuardRoutes());
  HttpClient c = ts.loggedInClient();
  EXPECT_EQ(c.get("/api/test/secret").status, 200);
  // Removes the session straight from the server's store while the client keeps its cookie, so the
  // 401 can only come from the lookup on the server.
  ts.server().store->remove(c.sid());
  EXPECT_EQ(c.get("/api/test/secret").status, 401);
}

TEST(HttpGuards, SecurityHeadersOnEveryAnswer) {
  TestServer ts(withGuardRoutes());
  HttpClient anon = ts.client();
  HttpClient logged = ts.loggedInClient();
  struct Case {
    std::string name;
    test::HttpResponse res;
    int status;
  };
  // The requests run while this array is built; the loop below only inspects the answers. The 403
  // entry borrows a live session cookie but sends no token, which gets it past the session check
  // and stops it at the CSRF check.
  Case cases[] = {
      {"page", anon.get("/"), 200},
      {"asset", anon.get("/assets/app.js"), 200},
      {"missing asset", anon.get("/assets/none.js"), 404},
      {"redirect", anon.get("//x"), 301},
      {"405", anon.del("/api/login"), 405},
      {"401", anon.get("/api/test/secret"), 401},
      {"403",
       anon.request("POST", "/api/test/secret", "{}", {{"Cookie", "vq_sid=" + logged.sid()}}), 403},
      {"500", anon.post("/api/test/panic"), 500},
      {"bad escape", anon.get("/x%zz"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.res.status, c.status);
    // The three headers must be there whichever part of the chain gave the answer: page, asset,
    // redirect, guard or exception boundary.
    EXPECT_EQ(c.res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(c.res.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(c.res.header("Referrer-Policy"), "no-referrer");
  }
}

// Returns an empty string when the log cannot be read, so a search for something absent also
// succeeds then.
std::string auditText(const TestServer& ts) {
  auto text = platform::readFile(auditlog::auditPath(ts.root()));
  return text ? *text : std::string();
}

TEST(HttpGuards, PanicIsAnswered500AndNotAudited) {
  TestServer ts(withGuardRoutes());
  HttpClient c = ts.client();
  // The server runs inside the test process, so its log lines land in this capture. The capture
  // ends before the first check, which lets a failing check print normally.
  testing::internal::CaptureStderr();
  auto res = c.post("/api/test/panic");
  auto late = c.post("/api/test/panic-late");
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"内部错误: boom\",\"ok\":false}\n");
  // A handler that had begun its answer keeps its status; the error object
  // follows what it wrote.
  EXPECT_EQ(late.status, 202);
  EXPECT_EQ(late.body, "partial{\"error\":\"内部错误: late\",\"ok\":false}\n");
  EXPECT_NE(log.find("panic: boom POST /api/test/panic\n"), std::string::npos) << log;
  EXPECT_NE(log.find("panic: late POST /api/test/panic-late\n"), std::string::npos) << log;

  // The server goes on, and neither request is in the audit log.
  EXPECT_EQ(c.post("/api/test/status-only").status, 200);
  std::string audit = auditText(ts);
  // The shorter path is also the start of "/api/test/panic-late", so one search rules out both
  // requests.
  EXPECT_EQ(audit.find("/api/test/panic"), std::string::npos) << audit;
}

// Seven requests go out and five lines are expected, in the order sent. The read leaves none, and
// neither does the login whose body is not JSON.
TEST(HttpGuards, AuditRecordsWritesWithTheirStatus) {
  TestServer ts(withGuardRoutes());
  HttpClient anon = ts.client();
  HttpClient logged = ts.loggedInClient();
  anon.post("/api/test/status-only?x=%2F");       // 200 without an explicit status
  anon.post("/api/test/secret");                  // 401
  anon.post("/api/nothing");                      // 405
  anon.request("POST", "/api//test/secret", "");  // 301
  logged.del("/api/test/secret");                 // 200, under the session's user
  logged.get("/api/test/secret");                 // a read: not recorded
  anon.post("/api/login", "not json");            // the login records its own entries

  std::vector<json::Value> lines;
  std::string text = auditText(ts);
  // Each entry ends in a newline, and the walk relies on it: after the last entry nl + 1 equals
  // text.size() and the loop stops.
  for (std::size_t pos = 0; pos < text.size();) {
    auto nl = text.find('\n', pos);
    lines.push_back(*json::parse(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  struct Want {
    std::string user, detail;
    int status;
  };
  const std::string admin = ts.shared().cfg.admin.username;
  // The detail holds the target as sent: the query stays, "%2F" is not decoded and the double
  // slash is not cleaned up. Requests without a session carry a fixed text in place of a user
  // name.
  const Want want[] = {
      {"未登录", "POST /api/test/status-only?x=%2F", 200},
      {"未登录", "POST /api/test/secret", 401},
      {"未登录", "POST /api/nothing", 405},
      {"未登录", "POST /api//test/secret", 301},
      {admin, "DELETE /api/test/secret", 200},
  };
  // Must stop the test on a mismatch, because the loop uses the index of lines to read want.
  ASSERT_EQ(lines.size(), std::size(want)) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(want[i].detail);
    EXPECT_EQ(lines[i].value("user", ""), want[i].user);
    EXPECT_EQ(lines[i].value("detail", ""), want[i].detail);
    EXPECT_EQ(lines[i].value("status", 0), want[i].status);
    EXPECT_EQ(lines[i].value("ip", ""), "127.0.0.1");
  }
}

// Different lengths are unequal even when one text begins the other, and two empty texts are
// equal.
TEST(HttpGuards, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
}

}  // namespace
}  // namespace vq::server
