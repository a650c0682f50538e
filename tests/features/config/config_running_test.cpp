// Section saves and raw edits against running components: what the save
// restarts or reloads, and that the running component then does what the
// saved configuration says.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "redisc/client.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

using test::freeLoopbackPort;
using test::waitPortOpen;

// These tests drive real programs, so each one skips itself when its program is not installed.
class ConfigRunning : public WithComponents {
 protected:
  // A failed start prints the component's own log next to the reply. The ASSERT leaves only this
  // helper, so tests that need the port wait for it themselves.
  void start(test::HttpClient& c, const std::string& key) {
    auto res = c.post("/api/services/" + key + "/start", "");
    ASSERT_EQ(res.status, 200) << key << ": " << res.body << "\n" << readAll(mgr->logFile(key));
  }
};

TEST_F(ConfigRunning, RedisPasswordIsEnforcedAfterTheRestart) {
  if (!haveProgram("redis")) GTEST_SKIP() << "redis is not installed";
  auto c = client();
  start(c, "redis");
  const int port = static_cast<int>(configCopy().redis.port);
  ASSERT_TRUE(waitPortOpen(port));
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  {
    // Its first start gave it a password of its own.
    const std::string first = configCopy().redis.password;
    ASSERT_FALSE(first.empty());
    // Redis may accept the connection and refuse the command later, so both a failed dial and a
    // failed PING count as a refusal.
    auto anon = redisc::Client::dial(addr, "", 0, 3s);
    if (anon) {
      EXPECT_FALSE(anon->call({"PING"}).has_value());
    }
    auto authed = redisc::Client::dial(addr, first, 0, 3s);
    ASSERT_TRUE(authed.has_value()) << authed.error().message;
    EXPECT_TRUE(authed->call({"PING"}).has_value());
  }

  // The port stays the same and only the password and policy change, so the address above still
  // serves after the restart.
  auto res =
      c.put("/api/config/redis",
            fmt::format(R"({{"port":{},"password":"s3cret","policy":"allkeys-lru"}})", port));
  ASSERT_EQ(res.status, 200) << res.body;
  // The save leaves the running Redis alone. The panel uses the new password at once, so the
  // message has to warn about the time until the restart.
  EXPECT_EQ(res.json()["message"],
            "Redis 配置已保存，重启 Redis 后生效；Redis 重启前，面板的 Redis "
            "页面会因新密码被拒绝而无法连接");

  res = c.post("/api/services/redis/restart", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Redis 已重启");
  ASSERT_TRUE(waitPortOpen(port));
  {
    auto anon = redisc::Client::dial(addr, "", 0, 3s);
    if (anon) {
      auto r = anon->call({"SET", "k", "v"});
      ASSERT_FALSE(r.has_value());
      // NOAUTH is Redis's own error for a command without a login, which tells a password refusal
      // from a lost connection or another fault.
      EXPECT_NE(r.error().message.find("NOAUTH"), std::string::npos) << r.error().message;
    }
    auto authed = redisc::Client::dial(addr, "s3cret", 0, 3s);
    ASSERT_TRUE(authed.has_value()) << authed.error().message;
    EXPECT_TRUE(authed->call({"SET", "k", "v"}).has_value());
  }
  // The manager stops it with the new password.
  res = c.post("/api/services/redis/stop", "");
  EXPECT_EQ(res.status, 200) << res.body;
  // The reply alone would not show that the process let go of its port.
  EXPECT_TRUE(eventually([&] { return !test::portOpen(port); }));
}

// A password and a port saved while Redis runs take effect at the restart;
// the stop before it still talks to the Redis that runs, with what it was
// started with, so Redis saves its data and the key is kept.
TEST_F(ConfigRunning, RedisKeepsAKeyAcrossAPasswordAndPortChange) {
  if (!haveProgram("redis")) GTEST_SKIP() << "redis is not installed";
  auto c = client();
  const int before = static_cast<int>(configCopy().redis.port);
  // Saving a password before the first start means Redis runs with a known one instead of one
  // generated for it.
  auto res =
      c.put("/api/config/redis",
            fmt::format(R"({{"port":{},"password":"first","policy":"allkeys-lru"}})", before));
  ASSERT_EQ(res.status, 200) << res.body;
  start(c, "redis");
  ASSERT_TRUE(waitPortOpen(before));
  {
    auto r = redisc::Client::dial(fmt::format("127.0.0.1:{}", before), "first", 0, 3s);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // This key is the evidence for later: it lives in the memory of the old process and must reach
    // the new one through Redis's saved data.
    ASSERT_TRUE(r->call({"SET", "survivor", "still here"}).has_value());
  }

  const int after = freeLoopbackPort();
  // From here until the restart the stored port and password no longer describe the Redis that
  // runs. A stop that used the stored pair would reach nothing on the new port.
  res = c.put("/api/config/redis",
              fmt::format(R"({{"port":{},"password":"second","policy":"allkeys-lru"}})", after));
  ASSERT_EQ(res.status, 200) << res.body;
  res = c.post("/api/services/redis/restart", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Redis 已重启") << "stopped by its own shutdown";
  ASSERT_TRUE(waitPortOpen(after)) << readAll(mgr->logFile("redis"));
  // A closed old port shows that the first process is gone, not that a second one was started
  // beside it.
  EXPECT_FALSE(test::portOpen(before));
  auto r = redisc::Client::dial(fmt::format("127.0.0.1:{}", after), "second", 0, 3s);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The new process starts with empty memory, so the value can only come from what the old one
  // wrote when it stopped.
  auto v = r->call({"GET", "survivor"});
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(v->text, "still here");
  // The log must not hold the text for a process exit; together with the restart message above
  // this checks that the stop was an orderly one.
  EXPECT_EQ(readAll(mgr->logFile("redis")).find("进程退出"), std::string::npos)
      << readAll(mgr->logFile("redis"));
}

TEST_F(ConfigRunning, NginxPortChangeIsReloaded) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto c = client();
  start(c, "nginx");
  const int newPort = freeLoopbackPort();
  // The size and gzip go in with the port, so one reload has to carry the whole section.
  auto res = c.put("/api/config/nginx",
                   fmt::format(R"({{"port":{},"clientMaxBodySize":"8m","gzip":false}})", newPort));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Nginx 配置已保存，并已重载");
  // The reply comes from the panel; the open port shows that Nginx itself took the new file.
  EXPECT_TRUE(waitPortOpen(newPort)) << readAll(configCopy().logsDir(root) / "nginx-error.log");
  EXPECT_NE(readAll(configCopy().nginxConf(root)).find("client_max_body_size 8m"),
            std::string::npos);
}

// A port that another program holds passes Nginx's test, and the master
// refuses it only once signalled: it logs why and serves on with the old
// files. The save is undone and refused with Nginx's line; the reload
// action of a configuration that holds such a port says so too.
TEST_F(ConfigRunning, NginxReloadThatNginxRefusedIsReportedWithItsLine) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto c = client();
  start(c, "nginx");
  const int oldPort = static_cast<int>(configCopy().nginx.port);
  // The old port must serve before the refused save, or the later check that it still serves would
  // mean nothing.
  ASSERT_TRUE(waitPortOpen(oldPort));
  namespace asio = boost::asio;
  asio::io_context io;
  const int held = freeLoopbackPort();
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                             static_cast<unsigned short>(held)));
  // 98 is EADDRINUSE on Linux. The text stops after the number, so the wording of the system's
  // message does not matter.
  const std::string refusal = fmt::format("bind() to 0.0.0.0:{} failed (98: ", held);
  // The main file is kept as text, so the comparison after the refusal covers every byte and not
  // just the port.
  const std::string mainBefore = readAll(configCopy().nginxConf(root));
  auto res = c.put("/api/config/nginx",
                   fmt::format(R"({{"port":{},"clientMaxBodySize":"8m","gzip":false}})", held));
  ASSERT_EQ(res.status, 400) << res.body;
  const std::string message = res.json()["error"].get<std::string>();
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
  // Nginx's line may vary.
  EXPECT_EQ(message.rfind("Nginx 未能加载新配置: " + refusal, 0), 0u) << message;
  // The undo has three parts: the record in memory, the generated file, and the Nginx that still
  // serves with the old port.
  EXPECT_EQ(configCopy().nginx.port, oldPort);
  EXPECT_EQ(readAll(configCopy().nginxConf(root)), mainBefore);
  EXPECT_TRUE(test::portOpen(oldPort)) << "the old configuration serves on";

  // A configuration file edited by hand to name the held port.
  {
    // Writing the shared record directly bypasses the checks of a save, which would refuse this
    // port. The lock ends with the block, before the request that works on the same record.
    std::lock_guard lock(shared.mu);
    shared.cfg.nginx.port = held;
  }
  res = c.post("/api/services/nginx/reload", "");
  EXPECT_EQ(res.status, 400) << res.body;
  const std::string error = res.json()["error"].get<std::string>();
  EXPECT_EQ(error.rfind("Nginx 重载失败: " + refusal, 0), 0u) << error;
  EXPECT_TRUE(test::portOpen(oldPort)) << "the old configuration serves on";

  const int freePort = freeLoopbackPort();
  // The record still names the held port at this point, so this also shows that a save with a free
  // port gets out of that state.
  res = c.put("/api/config/nginx",
              fmt::format(R"({{"port":{},"clientMaxBodySize":"8m","gzip":false}})", freePort));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Nginx 配置已保存，并已重载");
  EXPECT_TRUE(waitPortOpen(freePort));
}

TEST_F(ConfigRunning, PhpSaveRestartsARunningPhp) {
  if (!haveProgram("php")) GTEST_SKIP() << "php-cgi is not installed";
  auto c = client();
  start(c, "php");
  // The pid is taken before the save, because a changed pid is what tells a restart from a PHP
  // that was left running.
  const int oldPid = mgr->pidOf("php");
  const int newPort = freeLoopbackPort();
  auto res = c.put("/api/config/php",
                   fmt::format(R"({{"port":{},"memoryLimit":"96M","uploadMaxFilesize":"8M",)"
                               R"("postMaxSize":"8M","maxExecutionTime":30,"timezone":"UTC"}})",
                               newPort));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "PHP 配置已保存，PHP 已重启");
  EXPECT_NE(mgr->pidOf("php"), oldPid);
  // The new port must answer as well: a new pid alone could belong to a process that failed to
  // listen.
  EXPECT_TRUE(waitPortOpen(newPort)) << readAll(mgr->logFile("php"));
  const std::string ini = readAll(configCopy().phpIni(root));
  EXPECT_NE(ini.find("memory_limit = 96M"), std::string::npos);

  // A raw edit of php.ini restarts it too.
  res =
      c.put("/api/config/file?name=php", json::write({{"content", ini + "\n; edited by hand\n"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "php.ini 已保存，PHP 已重启");
  EXPECT_NE(readAll(configCopy().phpIni(root)).find("; edited by hand"), std::string::npos);

  // A PHP that cannot come back: the save stands, the answer tells the
  // failure.
  fs::remove(configCopy().serviceDir(root) / "php" / "php-cgi");
  res = c.put("/api/config/php", fmt::format(R"({{"port":{}}})", newPort));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string msg = res.json()["message"];
  EXPECT_EQ(msg.rfind("PHP 配置已保存，但重启 PHP 失败: ", 0), 0u) << msg;
  // The body held only the port, so the 96M saved earlier becomes empty. That change, in memory
  // here and in the file below, proves that the save stood.
  EXPECT_EQ(configCopy().php.memoryLimit, "");
  EXPECT_NE(readAll(vq::config::configFile(root)).find("\"memoryLimit\": \"\""), std::string::npos);
}

TEST_F(ConfigRunning, TomcatPortGoesIntoServerXml) {
  // The jar is checked as well, since Tomcat cannot start without it.
  if (!haveProgram("tomcat") ||
      !fs::exists(configCopy().serviceDir(root) / "tomcat/bin/bootstrap.jar")) {
    GTEST_SKIP() << "tomcat is not installed";
  }
  auto c = client();
  const int newPort = freeLoopbackPort();
  // Tomcat is not running yet, so the save writes server.xml and the message leaves the restart to
  // the user.
  auto res = c.put("/api/config/tomcat", fmt::format(R"({{"port":{}}})", newPort));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Tomcat 配置已保存，重启 Tomcat 后生效");
  const fs::path xml = configCopy().javaDir(root) / "conf" / "server.xml";
  EXPECT_NE(readAll(xml).find(fmt::format("port=\"{}\"", newPort)), std::string::npos);

  start(c, "tomcat");
  // A JVM with its web applications takes much longer to listen than the native services, hence
  // the 60 seconds.
  EXPECT_TRUE(waitPortOpen(newPort, 60s)) << readAll(mgr->logFile("tomcat"));

  // The raw editor restarts a running Tomcat.
  res = c.put("/api/config/file?name=tomcat", json::write({{"content", readAll(xml)}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "server.xml 已保存，Tomcat 已重启");
  EXPECT_TRUE(waitPortOpen(newPort, 60s)) << readAll(mgr->logFile("tomcat"));
}

}  // namespace
}  // namespace vq::server::stacktest
