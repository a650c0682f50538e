// Status and initialisation of a panel whose MySQL is missing or not yet
// initialised: nothing is connected to.

#include <gtest/gtest.h>

#include <string>
#include <thread>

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

// The data folder's set-up slowed by a stand-in that waits for the test
// before it hands over to the real program: meanwhile every other route
// answers, a start of MySQL and a second set-up say that it is being
// initialised; released, the set-up ends as ever.
TEST_F(WithComponents, MySQLSetUpLeavesTheRestOfThePanelFree) {
  const fs::path installer = svc / "mysql" / "bin" / "mariadb-install-db";
  std::error_code ec;
  const fs::path real = fs::read_symlink(installer, ec);
  if (ec || !fs::exists(real)) GTEST_SKIP() << "no mariadb-install-db here";
  const fs::path started = root / "setup-started";
  const fs::path release = root / "setup-release";
  // The set-up runs with the component's folder as its only PATH.
  fs::remove(installer);
  writeAll(installer,
           "#!/bin/sh\n"
           ": > '" +
               started.string() +
               "'\n"
               "while [ ! -f '" +
               release.string() +
               "' ]; do /bin/sleep 0.05; done\n"
               "exec '" +
               real.string() + "' \"$@\"\n");
  fs::permissions(installer, fs::perms(0755));

  test::HttpResponse initAnswer;
  std::thread init([&] { initAnswer = client().post("/api/mysql/init"); });
  // Released on every way out, so that the set-up ends and the thread joins.
  struct Release {
    const fs::path& file;
    std::thread& init;
    ~Release() {
      writeAll(file, "");
      if (init.joinable()) init.join();
    }
  } releaseAtEnd{release, init};
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 30s)) << "the set-up never began";

  auto c = client();
  struct Probe {
    std::string method, target;
    int status;
    std::string error;  // beginning of the error, when one is expected
  };
  const Probe probes[] = {
      {"GET", "/api/mysql/status", 200, ""},
      {"GET", "/api/services", 200, ""},
      {"GET", "/api/sites", 200, ""},
      {"GET", "/api/config", 200, ""},
      {"GET", "/api/redis/info", 400, "无法连接 Redis: "},
      {"POST", "/api/services/mysql/start", 400, "MySQL 正在初始化"},
      {"POST", "/api/mysql/init", 400, "MySQL 正在初始化"},
  };
  // The stand-in goes on only once released below: each answer came while
  // the set-up ran (a route waiting for it would run out of time).
  for (const auto& p : probes) {
    auto res = c.request(p.method, p.target, p.method == "POST" ? "{}" : "");
    EXPECT_EQ(res.status, p.status) << p.target << " " << res.body;
    if (!p.error.empty()) {
      EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with(p.error))
          << p.target << " " << res.body;
    }
  }
  EXPECT_EQ(c.get("/api/mysql/status").json()["initialized"], false);

  writeAll(release, "");
  init.join();
  EXPECT_EQ(initAnswer.status, 200) << initAnswer.body;
  EXPECT_EQ(initAnswer.json()["message"], "MySQL 初始化完成并已启动");
  auto st = c.get("/api/mysql/status").json();
  EXPECT_EQ(st["initialized"], true);
  EXPECT_EQ(st["running"], true);
}

}  // namespace
}  // namespace vq::server::stacktest
