// The audit recorder and the audit endpoints through the real HTTP API.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "auditlog/audit.h"
#include "platform/file.h"
#include "support/http_client.h"

namespace vq::features::audit {
namespace {

// Sends requests to a real test server, then checks the audit log either by reading it from the
// server's root or through the listing endpoint. Every test starts its own TestServer, so entry
// counts can be exact. This reader returns one page of up to 500 entries, newest first, so a test
// that compares entries with its requests in sending order has to reverse them.
std::vector<auditlog::AuditEntry> entries(const std::filesystem::path& root) {
  return auditlog::readAuditPage(auditlog::auditPath(root), 1, 500).entries;  // newest first
}

TEST(AuditHttp, WhatTheRecorderRecords) {
  test::TestServer ts;
  auto anon = ts.client();
  auto c = ts.loggedInClient();

  // Left out: reads, paths outside /api/, the login and terminal keystrokes.
  c.get("/api/overview");
  c.head("/api/overview");
  c.post("/not-api", "{}");
  anon.post("/api/login", "not json");  // a refused body records nothing
  c.post("/api/terminal/input", "{}");
  c.post("/api/terminal/resize", "{}");
  // Also shows that loggedInClient() itself leaves no entry, which the exact count of five below
  // depends on.
  EXPECT_TRUE(entries(ts.root()).empty());

  anon.post("/api/panel/restart", "{}");  // no session: 401
  c.post("/api/terminal/open", "{}");     // no label of its own
  c.del("/api/files?path=www%2Fa.txt");   // query as sent
  test::HttpClient badToken(ts.port());
  // Pairs the live session id of c with a wrong token, so the request gets past the session check
  // and is refused with 403, not the 401 of a missing session.
  badToken.setSession(c.sid(), "wrong");
  badToken.post("/api/panel/restart", "{}");
  c.post("/api/services/nginx/restart", "{}");

  auto got = entries(ts.root());
  // One entry for each of the five requests since the empty check. It must stop the test on a
  // mismatch, since the indexes below would run past the end.
  ASSERT_EQ(got.size(), 5u);
  std::reverse(got.begin(), got.end());
  EXPECT_EQ(got[0].user, "未登录");
  EXPECT_EQ(got[0].status, 401);
  EXPECT_EQ(got[0].action, "面板操作");
  EXPECT_EQ(got[0].ip, "127.0.0.1");
  EXPECT_EQ(got[1].user, "admin");
  EXPECT_EQ(got[1].action, "POST /api/terminal/open");
  EXPECT_EQ(got[2].detail, "DELETE /api/files?path=www%2Fa.txt");
  EXPECT_EQ(got[2].action, "文件操作");
  EXPECT_EQ(got[3].action, "面板操作");
  EXPECT_EQ(got[3].status, 403) << "a refused token is recorded with its status";
  EXPECT_EQ(got[4].action, "服务 nginx restart");
  for (const auto& e : got)
    EXPECT_TRUE(std::regex_match(e.time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << e.time;
}

TEST(AuditHttp, Paging) {
  test::TestServer ts;
  auto c = ts.loggedInClient();
  // Written straight to the log with identical times, so u6 comes first only because it was
  // appended last.
  for (int i = 0; i < 7; i++)
    auditlog::appendAudit(ts.root(), {"2026-12-15 10:00:00", fmt::format("u{}", i), "127.0.0.1",
                                      "面板操作", "POST /api/panel/restart", 200});
  struct Case {
    const char* query;
    // The page and size the answer must echo after correction: a page below 1 becomes 1, and a
    // size of 0, 501 or no number becomes 50. A page past the end stays as asked, with no entries.
    // With page 2 and size 3, u6 to u4 are skipped and u3 to u1 returned.
    int64_t page, size;
    std::vector<std::string> users;
  } cases[] = {
      {"", 1, 50, {"u6", "u5", "u4", "u3", "u2", "u1", "u0"}},
      {"?page=2&size=3", 2, 3, {"u3", "u2", "u1"}},
      {"?page=3&size=3", 3, 3, {"u0"}},
      {"?page=9&size=3", 9, 3, {}},
      {"?page=-3&size=2", 1, 2, {"u6", "u5"}},
      {"?page=0&size=0", 1, 50, {"u6", "u5", "u4", "u3", "u2", "u1", "u0"}},
      {"?page=1&size=501", 1, 50, {"u6", "u5", "u4", "u3", "u2", "u1", "u0"}},
      {"?page=x&size=abc", 1, 50, {"u6", "u5", "u4", "u3", "u2", "u1", "u0"}},
      {"?page=2x&size=+4", 2, 4, {"u2", "u1", "u0"}},
  };
  for (const auto& tc : cases) {
    auto res = c.get(std::string("/api/audit") + tc.query);
    ASSERT_EQ(res.status, 200) << res.body;
    auto out = res.json();
    // Counts the whole log, not the page, and stays 7 because these GET requests are not recorded.
    EXPECT_EQ(out["total"], 7) << tc.query;
    EXPECT_EQ(out["page"], tc.page) << tc.query;
    EXPECT_EQ(out["size"], tc.size) << tc.query;
    EXPECT_EQ(out["path"], auditlog::auditPath(ts.root()).string());
    std::vector<std::string> users;
    for (const auto& e : out["entries"]) users.push_back(e["user"].get<std::string>());
    EXPECT_EQ(users, tc.users) << tc.query;
  }
  // Each entry keeps the order of its six fields.
  auto first = c.get("/api/audit?size=1").json()["entries"][0];
  // Compared as written text, so a change in field order fails too.
  EXPECT_EQ(json::write(first),
            R"({"time":"2026-12-15 10:00:00","user":"u6","ip":"127.0.0.1","action":"面板操作",)"
            R"("detail":"POST /api/panel/restart","status":200})");
}

TEST(AuditHttp, PagingWithoutLog) {
  test::TestServer ts;
  auto c = ts.loggedInClient();
  // Page 0 is corrected to 1 even with nothing recorded yet.
  auto out = c.get("/api/audit?page=0").json();
  EXPECT_EQ(out["entries"], json::Value::array());
  EXPECT_EQ(out["total"], 0);
  EXPECT_EQ(out["page"], 1);
  EXPECT_EQ(out["size"], 50);
}

TEST(AuditHttp, ClearLeavesOnlyItsOwnEntry) {
  test::TestServer ts;
  auto c = ts.loggedInClient();
  c.post("/api/panel/x", "{}");
  c.post("/api/panel/y", "{}");
  auto res = c.del("/api/audit");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "操作日志已清空");
  auto got = entries(ts.root());
  // Exactly one entry means the DELETE is recorded after the log is emptied; recorded earlier, it
  // would be wiped with the rest.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "DELETE /api/audit");
  EXPECT_EQ(got[0].detail, "DELETE /api/audit");
  EXPECT_EQ(got[0].user, "admin");
}

TEST(AuditHttp, ClearFailureIsReportedAndNothingBreaks) {
  test::TestServer ts;
  auto c = ts.loggedInClient();
  // A folder with content where the log belongs can be neither removed nor
  // appended to.
  std::filesystem::create_directories(auditlog::auditPath(ts.root()) / "keep");
  auto res = c.del("/api/audit");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with("清空失败: ")) << res.body;
  EXPECT_EQ(c.post("/api/panel/x", "{}").status, 405) << "a lost entry does not touch the answer";
  // The failed clear must not delete the folder's content recursively.
  EXPECT_TRUE(std::filesystem::is_directory(auditlog::auditPath(ts.root()) / "keep"));
}

}  // namespace
}  // namespace vq::features::audit
