// The component list and actions through HTTP, against the real components,
// and the Nginx regeneration and reload that other features call.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

#include "gen/gen.h"
#include "json/json.h"
#include "platform/host_metrics.h"
#include "platform/process.h"
#include "platform/process_group.h"
#include "support/service_fixture.h"
#include "txn/maintenance.h"
#include "txn/nginx_regen.h"

namespace vq::server::stacktest {
namespace {

class ServiceActions : public WithComponents {};

TEST_F(ServiceActions, RefusedRequests) {
  auto c = client();
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/api/services/apache/start", "未知服务: apache"},
      {"/api/services/Nginx/start", "未知服务: Nginx"},
      {"/api/services/apache/reload", "未知服务: apache"},
      {"/api/services/php/reload", "只有 Nginx 支持 reload"},
      {"/api/services/redis/test", "只有 Nginx 支持配置检测"},
      {"/api/services/nginx/kill", "未知操作: kill"},
      {"/api/services/mysql/START", "未知操作: START"},
  };
  for (const auto& k : cases) {
    auto res = c.post(k.path, "");
    EXPECT_EQ(res.status, 400) << k.path;
    EXPECT_EQ(res.json()["error"], k.error) << k.path;
  }
  // No CSRF token, no action.
  test::HttpClient noToken(port);
  noToken.setSession(c.sid(), "");
  EXPECT_EQ(noToken.post("/api/services/nginx/start", "").status, 403);
  EXPECT_EQ(mgr->pidOf("nginx"), 0);
}

TEST_F(ServiceActions, ListsTheFiveInOrder) {
  auto res = client().get("/api/services");
  ASSERT_EQ(res.status, 200);
  auto list = res.json()["services"];
  ASSERT_EQ(list.size(), 5u);
  const char* names[] = {"nginx", "php", "mysql", "redis", "tomcat"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(list[i]["name"], names[i]);
  EXPECT_EQ(list[0]["title"], "Nginx");
  EXPECT_EQ(list[0]["running"], false);
}

TEST_F(ServiceActions, NginxStartReloadTestStop) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto c = client();
  auto res = c.post("/api/services/nginx/start", "");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.json();
  EXPECT_EQ(j["message"], "Nginx 已启动");
  EXPECT_EQ(j["services"][0]["running"], true);
  const int pid = mgr->pidOf("nginx");
  ASSERT_GT(pid, 0);

  // A second start keeps the one that runs.
  res = c.post("/api/services/nginx/start", "");
  EXPECT_EQ(res.json()["message"], "Nginx 已启动");
  EXPECT_EQ(mgr->pidOf("nginx"), pid);

  res = c.post("/api/services/nginx/reload", "");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Nginx 配置已重载");

  res = c.post("/api/services/nginx/test", "");
  EXPECT_EQ(res.status, 200);
  j = res.json();
  EXPECT_EQ(j["ok"], true) << res.body;
  EXPECT_EQ(j["message"], "配置检测通过");
  EXPECT_TRUE(j.contains("output"));
  EXPECT_FALSE(j.contains("services"));

  // A custom directive Nginx does not know: the save is refused with
  // Nginx's complaint and the files stay as they were; the running Nginx
  // keeps its configuration.
  const fs::path mainFile = root / "panel/config/nginx/nginx.conf";
  const std::string before = readAll(mainFile);
  auto cfg = configCopy();
  res =
      c.put("/api/config/nginx", fmt::format(R"({{"port":{},"clientMaxBodySize":"64m","gzip":true,)"
                                             R"("extra":"no_such_directive_here on;"}})",
                                             cfg.nginx.port));
  ASSERT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json()["error"], "Nginx 配置检测未通过，已还原");
  EXPECT_NE(res.json()["output"].get<std::string>().find("no_such_directive_here"),
            std::string::npos)
      << res.body;
  EXPECT_EQ(readAll(mainFile), before);
  EXPECT_EQ(mgr->pidOf("nginx"), pid);

  // A configuration broken outside the panel (a config.json edited by
  // hand): the test shows Nginx's complaint with status 200.
  {
    std::lock_guard lock(shared.mu);
    shared.cfg.nginx.extra = "no_such_directive_here on;";
  }

  res = c.post("/api/services/nginx/test", "");
  EXPECT_EQ(res.status, 200);
  j = res.json();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "配置检测未通过");
  EXPECT_NE(j["output"].get<std::string>().find("no_such_directive_here"), std::string::npos)
      << j["output"];

  res = c.post("/api/services/nginx/reload", "");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"].get<std::string>().rfind("Nginx 配置检测未通过: ", 0), 0u)
      << res.body;
  // With the program gone there is no output: the answer names the cause.
  fs::remove(configCopy().serviceDir(root) / "nginx/sbin/nginx");
  res = c.post("/api/services/nginx/reload", "");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "Nginx 配置检测未通过: 未找到 nginx");

  // The broken file would fail Nginx's own quit command, which parses the
  // files first; the master asked by its signal stops as asked.
  res = c.post("/api/services/nginx/stop", "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["message"], "Nginx 已停止");
  EXPECT_EQ(res.json()["services"][0]["running"], false);
  EXPECT_TRUE(eventually([&] { return !platform::processAlive(pid); }));

  // Reload of an Nginx that does not run is the manager's refusal.
  res = c.post("/api/services/nginx/reload", "");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "Nginx 未运行，请先启动");
}

// The process list's kill of a component's master ends the component
// whole, as its stop does: no worker is left serving.
TEST_F(ServiceActions, KillOfAMasterEndsItsWorkersToo) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto c = client();
  ASSERT_EQ(c.post("/api/services/nginx/start", "").status, 200);
  const int pid = mgr->pidOf("nginx");
  ASSERT_GT(pid, 0);
  std::vector<int> group;
  ASSERT_TRUE(eventually(
      [&] { return (group = platform::processGroupMembers(pid, std::nullopt)).size() > 1; }));
  // As the list showed it: its name and start stamp.
  auto started = platform::processStartTime(pid);
  ASSERT_TRUE(started);
  const json::Value listed{{"name", platform::processName(pid)},
                           {"start", std::to_string(*started)}};
  auto res = c.post("/api/system/processes/" + std::to_string(pid) + "/kill", listed.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(eventually([&] { return platform::processGroupMembers(pid, std::nullopt).empty(); }));
  for (int member : group) EXPECT_FALSE(platform::processAlive(member)) << member;
  EXPECT_EQ(mgr->pidOf("nginx"), 0);
  auto list = c.get("/api/services").json();
  EXPECT_EQ(list["services"][0]["running"], false) << list;
}

TEST_F(ServiceActions, NginxTestWithoutProgram) {
  fs::remove_all(configCopy().serviceDir(root) / "nginx");
  auto res = client().post("/api/services/nginx/test", "");
  EXPECT_EQ(res.status, 200);
  auto j = res.json();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "配置检测未通过");
  EXPECT_EQ(j["output"], "");
}

// A start (or restart) whose port is taken: the component ends within its
// start window (Nginx after its bind retries, Redis at once), and the
// answer is the failure with the lines that say why, not a success.
TEST_F(ServiceActions, StartWhosePortIsTakenAnswersFailure) {
  if (!haveProgram("nginx") || !haveProgram("redis")) GTEST_SKIP() << "nginx or redis missing";
  vq::services::Timing t = fastTiming();
  t.startWindow = 3500ms;  // Nginx retries a port it cannot bind for about 2.5 s
  mgr->setTimingForTest(t);
  const auto cfg = configCopy();
  namespace asio = boost::asio;
  asio::io_context io;
  auto hold = [&](int64_t port) {
    return asio::ip::tcp::acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"),
                                                               static_cast<unsigned short>(port)));
  };
  auto nginxHolder = hold(cfg.nginx.port);
  auto redisHolder = hold(cfg.redis.port);
  auto c = client();
  struct Case {
    std::string path, key, why;
  } cases[] = {
      {"/api/services/nginx/start", "nginx", "Address already in use"},
      {"/api/services/redis/restart", "redis", "Address already in use"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto res = c.post(k.path, "");
    EXPECT_EQ(res.status, 400) << res.body;
    const std::string error = res.json()["error"].get<std::string>();
    EXPECT_EQ(error.rfind("启动后随即退出（exit status 1），日志末尾:\n", 0), 0u) << error;
    EXPECT_NE(error.find(k.why), std::string::npos) << error;
    EXPECT_FALSE(mgr->statusOf(k.key).running);
    EXPECT_EQ(mgr->pidOf(k.key), 0);
  }

  // With its port free again, the same start succeeds and serves.
  nginxHolder.close();
  auto res = c.post("/api/services/nginx/start", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Nginx 已启动");
  EXPECT_TRUE(mgr->statusOf("nginx").running);
}

// Tomcat whose HTTP port another program holds logs a BindException and
// runs on without it: its start fails with the lines that say why (once
// its shutdown port opens), and the JVM is ended again.
TEST_F(ServiceActions, TomcatWhosePortIsTakenIsNotReportedStarted) {
  if (!mgr->installed("tomcat")) GTEST_SKIP() << "no Tomcat or no JDK";
  const auto cfg = configCopy();
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor holder(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(cfg.tomcat.port)));
  auto c = client();
  auto res = c.post("/api/services/tomcat/start", "");
  EXPECT_EQ(res.status, 400) << res.body;
  const std::string error = res.json()["error"].get<std::string>();
  EXPECT_EQ(error.rfind(
                fmt::format("未能监听端口 {}，已结束启动的进程，日志末尾:\n", cfg.tomcat.port), 0),
            0u)
      << error;
  EXPECT_NE(error.find("BindException"), std::string::npos) << error;
  EXPECT_FALSE(mgr->statusOf("tomcat").running);
  EXPECT_EQ(mgr->pidOf("tomcat"), 0);
  EXPECT_FALSE(fs::exists(mgr->pidFile("tomcat")));
  mgr->waitVersionProbesForTest();
  EXPECT_TRUE(eventually([&] { return test::processesMentioning(root.string()).empty(); }))
      << "the JVM was ended";

  // With the port free again, the same start succeeds and serves.
  holder.close();
  res = c.post("/api/services/tomcat/start", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(test::portOpen(static_cast<int>(cfg.tomcat.port)));
}

TEST_F(ServiceActions, RegenNginxRewritesAndReloadsWhenRunning) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  const fs::path conf = configCopy().nginxConf(root);
  const fs::path page = txn::maintenancePagePath(root);
  {
    std::lock_guard lock(shared.mu);
    fs::remove(conf);
    fs::remove(page);
    auto msg = txn::regenNginx(srv->root, srv->cfg.cfg, srv->mgr);
    ASSERT_TRUE(msg.has_value()) << msg.error().message;
    EXPECT_EQ(*msg, "Nginx 未运行，配置已更新");
    EXPECT_EQ(txn::reloadNginxOnly(srv->mgr), "Nginx 未运行，配置已更新");
  }
  EXPECT_TRUE(fs::exists(conf));
  EXPECT_TRUE(fs::exists(page));

  auto c = client();
  ASSERT_EQ(c.post("/api/services/nginx/start", "").status, 200);
  {
    std::lock_guard lock(shared.mu);
    auto msg = txn::regenNginx(srv->root, srv->cfg.cfg, srv->mgr);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(*msg, "Nginx 配置已重载");
    shared.cfg.nginx.extra = "no_such_directive_here on;";
    msg = txn::regenNginx(srv->root, srv->cfg.cfg, srv->mgr);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->rfind("Nginx 配置重载失败，请检查日志: Nginx 配置检测未通过: ", 0), 0u) << *msg;

    // A generation failure is the error, and nothing is reloaded.
    const fs::path vhost = shared.cfg.nginxVhostDir(root);
    fs::remove_all(vhost);
    writeAll(vhost, "in the way");
    msg = txn::regenNginx(srv->root, srv->cfg.cfg, srv->mgr);
    EXPECT_FALSE(msg.has_value());
  }
}

TEST_F(ServiceActions, MaintenancePageIsBroughtBackOnlyWhenItDiffers) {
  const fs::path page = txn::maintenancePagePath(root);
  txn::ensureMaintenancePage(root);
  const std::string embedded = readAll(page);
  EXPECT_NE(embedded.find("网站维护中"), std::string::npos);
  EXPECT_NE(embedded.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_EQ(embedded.find("<script"), std::string::npos);

  // Unchanged: not written again (the file keeps its inode and time).
  const auto inode = [&] {
    struct stat st {};
    ::stat(page.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  txn::ensureMaintenancePage(root);
  EXPECT_EQ(inode(), before);

  writeAll(page, "edited by hand");
  txn::ensureMaintenancePage(root);
  EXPECT_EQ(readAll(page), embedded);
}

}  // namespace
}  // namespace vq::server::stacktest
