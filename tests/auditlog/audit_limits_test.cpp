// Lines of the audit log stay short whatever a client typed or sent.

#include <gtest/gtest.h>

#include <string>

#include "auditlog/audit.h"
#include "platform/file.h"
#include "support/http_client.h"

namespace vq::auditlog {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(AuditLimits, HugeLoginNameAndQueryLeaveShortLines) {
  test::TestServer ts;
  auto anon = ts.client();
  // Cut inside a three-byte character: the whole character goes.
  std::string name = "ab" + repeat("€", 330000);
  auto res = anon.post("/api/login", R"({"username":")" + name + R"(","password":"x"})");
  EXPECT_EQ(res.status, 401);

  auto c = ts.loggedInClient();
  c.post("/api/terminal/open?" + repeat("q", 500000), "{}");

  auto text = platform::readFile(auditlog::auditPath(ts.root()));
  ASSERT_TRUE(text);
  EXPECT_LT(text->size(), 2500u) << "both lines together";

  auto got =
      auditlog::readAuditPage(auditlog::auditPath(ts.root()), 1, 10).entries;  // newest first
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].action, "登录失败");
  EXPECT_EQ(got[1].user, "ab" + repeat("€", 20) + "…");
  const std::string detail = got[0].detail;
  EXPECT_TRUE(detail.starts_with("POST /api/terminal/open?qqq")) << detail.substr(0, 40);
  EXPECT_EQ(detail.size(), 1024u + std::string("…").size());
  EXPECT_TRUE(detail.ends_with("q…"));
}

TEST(AuditLimits, TheAdministratorsOwnNameIsRecordedWhole) {
  // Only what a client typed is cut; the stored name is the panel's own.
  const std::string name = repeat("管理员", 30);
  test::TestServer::Options o;
  o.configure = [&](config::Config& c) { c.admin.username = name; };
  test::TestServer ts(o);
  auto c = ts.loggedInClient();
  EXPECT_EQ(c.post("/api/logout").status, 200);
  auto got = auditlog::readAuditPage(auditlog::auditPath(ts.root()), 1, 10).entries;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].user, name);
}

}  // namespace
}  // namespace vq::auditlog
