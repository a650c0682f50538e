// Status and initialisation of a panel whose MySQL is missing or not yet
// initialised: nothing is connected to.

#include <gtest/gtest.h>

#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

TEST_F(ServiceStack, MySQLMissingIsReportedAndNotInitialised) {
  auto c = client();
  auto init = c.post("/api/mysql/init", "{}");
  EXPECT_EQ(init.status, 400) << init.body;
  EXPECT_EQ(init.json()["error"], "未找到 MySQL，请将 MySQL 5.7 解压到 service/windows/mysql");
  auto st = c.get("/api/mysql/status").json();
  EXPECT_EQ(st["installed"], false);
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["initialized"], false);
  EXPECT_EQ(st["databaseCount"], 0);
  EXPECT_EQ(st["error"], "");
}

TEST_F(WithComponents, MySQLNotYetInitialisedIsNotAskedAnything) {
  auto c = client();
  auto st = c.get("/api/mysql/status").json();
  EXPECT_EQ(st["installed"], true);
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["initialized"], false);
  EXPECT_EQ(st["port"], configCopy().mysql.port);
  EXPECT_TRUE(st["path"].get<std::string>().ends_with("mysql/bin/mysqld")) << st["path"];
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(st["databaseCount"], 0);
  // The console reaches no server: the client's own words follow.
  auto q = c.post("/api/mysql/query", R"({"sql":"SELECT 1"})");
  EXPECT_EQ(q.status, 400);
  EXPECT_TRUE(q.json()["error"].get<std::string>().starts_with("无法连接 MySQL: ")) << q.body;
}

}  // namespace
}  // namespace vq::server::stacktest
