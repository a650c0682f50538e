// The real Debian components, laid out under a temporary root by
// scripts/layout-components.sh, started and stopped on free loopback ports.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "auth/password.h"
#include "config/root_files.h"
#include "gen/gen.h"
#include "platform/process.h"
#include "platform/process_group.h"
#include "platform/site_account.h"
#include "redisc/client.h"
#include "services/fixture.h"
#include "support/accounts.h"

namespace vq::services {
namespace {

using testing::eventually;
using testing::readAll;
using testing::writeAll;
using namespace std::chrono_literals;

std::string httpGet(int port, const std::string& path) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return {};
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  std::string resp;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    resp.append(buf, n);
  }
  return resp;
}

// The mariadb client's answer to sql as root with the password; nothing
// when the client is not installed.
std::optional<platform::CommandOutput> mariadb(int64_t port, const std::string& sql,
                                               const std::string& password) {
  const auto client = test::findProgram("mariadb");
  if (!client) return std::nullopt;
  platform::CommandSpec q{.program = *client,
                          .args = {"--no-defaults", "-h127.0.0.1", fmt::format("-P{}", port),
                                   "-uroot", "-N", "-e", sql},
                          .dir = {},
                          .environment = std::nullopt,
                          .envOverrides = {{"MYSQL_PWD", password}},
                          .window = platform::WindowMode::kHiddenNoWindow,
                          .timeout = 20s};
  auto out = platform::runCommand(q);
  EXPECT_TRUE(out.has_value()) << out.error().message;
  if (!out) return std::nullopt;
  return *out;
}

class Components : public testing::TempRoot {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempRoot::SetUp());
    ASSERT_NO_FATAL_FAILURE(layoutComponents());
    ASSERT_TRUE(shared.cfg.ensureDirs(root).has_value());
  }

  void TearDown() override {
    endProcesses();
    expectNothingLeftRunning();
    removeRoot();
  }

  // A PHP site (index.php holding code) served by Nginx and php-cgi, both
  // started and listening: the site's port. The configuration lock is held.
  int servePhpSite(const std::string& code) {
    const fs::path site = root / "www" / "demo";
    writeAll(site / "index.php", code);
    // Nginx's workers read the folder as nobody.
    fs::permissions(root / "www", fs::perms(0755));
    fs::permissions(site, fs::perms(0755));
    config::Site s;
    s.id = "a1b2c3d4e5f6";
    s.name = "demo";
    s.domain = "localhost";
    s.root = site.string();
    s.port = test::freeLoopbackPort();
    s.php = true;
    shared.cfg.sites.push_back(s);
    EXPECT_TRUE(mgr->start("php").has_value());
    EXPECT_TRUE(mgr->start("nginx").has_value());
    EXPECT_TRUE(waitPort(static_cast<int>(shared.cfg.php.port), 10s).has_value())
        << readAll(mgr->logFile("php"));
    EXPECT_TRUE(waitPort(static_cast<int>(s.port), 10s).has_value())
        << readAll(mgr->logFile("nginx"));
    return static_cast<int>(s.port);
  }
};

TEST_F(Components, LayoutScriptIsIdempotentAndFindsEverything) {
  ASSERT_NO_FATAL_FAILURE(layoutComponents());
  for (const auto& key : serviceNames()) {
    if (fs::exists(mgr->binaryPath(key))) {
      EXPECT_TRUE(mgr->installed(key)) << key;
    }
  }
  EXPECT_EQ(mgr->binaryPath("nginx"), svc / "nginx" / "sbin" / "nginx");
}

TEST_F(Components, RedisKeepsAKeyAcrossARestart) {
  if (!haveProgram("redis")) GTEST_SKIP() << "redis is not installed";
  std::lock_guard lock(shared.mu);
  ASSERT_TRUE(mgr->start("redis").has_value());
  ASSERT_TRUE(waitPort(static_cast<int>(shared.cfg.redis.port), 10s).has_value())
      << readAll(mgr->logFile("redis"));
  const std::string addr = fmt::format("127.0.0.1:{}", shared.cfg.redis.port);
  {
    auto c = redisc::Client::dial(addr, shared.cfg.redis.password, 0, 3s);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    ASSERT_TRUE(c->call({"SET", "survivor", "still here"}).has_value());
  }
  const int first = mgr->pidOf("redis");
  ASSERT_TRUE(mgr->restart("redis").has_value());
  EXPECT_FALSE(platform::processAlive(first));
  ASSERT_TRUE(waitPort(static_cast<int>(shared.cfg.redis.port), 10s).has_value());
  {
    auto c = redisc::Client::dial(addr, shared.cfg.redis.password, 0, 3s);
    ASSERT_TRUE(c.has_value());
    auto v = c->call({"GET", "survivor"});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->text, "still here") << "the shutdown saved the data set";
  }
  mgr->warmVersions();
  mgr->waitVersionProbesForTest();
  EXPECT_NE(mgr->statusOf("redis").version.find("Redis server"), std::string::npos);
  const int pid = mgr->pidOf("redis");
  ASSERT_TRUE(mgr->stop("redis").has_value());
  EXPECT_FALSE(platform::processAlive(pid));
  // A clean shutdown leaves no exit line.
  EXPECT_EQ(readAll(mgr->logFile("redis")).find("进程退出"), std::string::npos);
}

TEST_F(Components, NginxServesReloadsAndRefusesABrokenConfiguration) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  std::lock_guard lock(shared.mu);
  EXPECT_FALSE(mgr->reloadNginx().has_value());
  ASSERT_TRUE(mgr->start("nginx").has_value());
  const int port = static_cast<int>(shared.cfg.nginx.port);
  ASSERT_TRUE(waitPort(port, 10s).has_value()) << readAll(mgr->logFile("nginx"));
  EXPECT_NE(httpGet(port, "/").find("Varnoke Nginx OK"), std::string::npos);
  const int pid = mgr->pidOf("nginx");
  EXPECT_TRUE(platform::processAlive(pid)) << "nginx stayed in the foreground";

  Outcome test = mgr->testNginx();
  EXPECT_TRUE(test.status.has_value()) << test.text;
  EXPECT_NE(test.text.find("successful"), std::string::npos) << test.text;

  shared.cfg.nginx.gzip = false;
  EXPECT_TRUE(mgr->reloadNginx().has_value());

  shared.cfg.nginx.extra = "no_such_directive on;";
  auto bad = mgr->reloadNginx();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("Nginx 配置检测未通过: ", 0), 0u);
  EXPECT_NE(bad.error().message.find("no_such_directive"), std::string::npos);
  EXPECT_NE(httpGet(port, "/").find("Varnoke Nginx OK"), std::string::npos)
      << "the running nginx keeps its old configuration";
  EXPECT_EQ(mgr->pidOf("nginx"), pid);

  shared.cfg.nginx.extra.clear();
  // The file on disk is still the broken one, which -s quit cannot parse.
  ASSERT_TRUE(mgr->stop("nginx").has_value());
  EXPECT_FALSE(platform::processAlive(pid));
  EXPECT_FALSE(fs::exists(mgr->pidFile("nginx")));
  EXPECT_TRUE(eventually([&] { return test::processesMentioning(root.string()).empty(); }, 5s));
  EXPECT_EQ(readAll(mgr->logFile("nginx")).find("进程退出"), std::string::npos)
      << readAll(mgr->logFile("nginx"));
}

// A reload asked for at once after the start, while the new master still
// waits for its port (held here until a bind has failed after the reload
// was asked, so it sleeps between binds): the signal must not reach it
// before it can take it.
TEST_F(Components, NginxReloadRightAfterTheStartLeavesItRunning) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  // Nginx tries its port five times, 500 ms apart, and then gives up: the
  // start answers soon after the master runs, so that the reload finds it
  // with most of its tries ahead, however slow the machine.
  Timing timing = fastTiming();
  timing.startWindow = 100ms;
  mgr->setTimingForTest(timing);
  const int port = static_cast<int>(shared.cfg.nginx.port);
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"),
                                                             static_cast<unsigned short>(port)));
  std::lock_guard lock(shared.mu);
  ASSERT_TRUE(mgr->start("nginx").has_value());
  const int pid = mgr->pidOf("nginx");
  const std::string failure = fmt::format(":{} failed", port);
  auto failedBinds = [&] {
    const std::string log = readAll(mgr->logFile("nginx"));
    int n = 0;
    for (auto at = log.find(failure); at != std::string::npos; at = log.find(failure, at + 1)) ++n;
    return n;
  };
  std::atomic<int> before{-1};
  std::jthread release([&] {
    // After that failure the master sleeps for 500 ms before its next try,
    // and the reload is under way through them.
    (void)eventually(
        [&] {
          const int asked = before;
          return (asked >= 0 && failedBinds() > asked) || !platform::processAlive(pid);
        },
        20s, 10ms);
    holder.close();
  });
  before = failedBinds();
  EXPECT_TRUE(mgr->reloadNginx().has_value());
  release.join();
  ASSERT_TRUE(waitPort(port, 10s).has_value()) << readAll(mgr->logFile("nginx"));
  // A master that the signal killed ends at once; the window is a margin.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(platform::processAlive(pid)) << readAll(mgr->logFile("nginx"));
  EXPECT_NE(httpGet(port, "/").find("Varnoke Nginx OK"), std::string::npos);
  EXPECT_TRUE(mgr->stop("nginx").has_value());
}

TEST_F(Components, MariaDBInitialisesStartsAnswersAndStops) {
  if (!haveProgram("mysql")) GTEST_SKIP() << "mysql is not installed";
  {
    std::lock_guard lock(shared.mu);
    EXPECT_FALSE(mgr->statusOf("mysql").datadirReady);
  }
  // The initialisation takes the configuration lock itself.
  Outcome init = mgr->mySqlInit();
  ASSERT_TRUE(init.status.has_value()) << init.status.error().message;
  EXPECT_EQ(init.text, "MySQL 数据目录初始化完成");
  EXPECT_EQ(mgr->mySqlInit().text, "数据目录已初始化，无需重复操作");
  std::lock_guard lock(shared.mu);
  EXPECT_TRUE(mgr->statusOf("mysql").datadirReady);

  ASSERT_TRUE(mgr->start("mysql").has_value());
  const int port = static_cast<int>(shared.cfg.mysql.port);
  ASSERT_TRUE(waitPort(port, 30s).has_value()) << readAll(mgr->logFile("mysql"));
  // Set up without a password, root got one at its start, stored.
  const std::string password = shared.cfg.mysql.rootPassword;
  EXPECT_EQ(password.size(), 32u);
  if (auto out = mariadb(port, "SELECT 40+2", password)) {
    EXPECT_NE(out->output.find("42"), std::string::npos) << out->output;
  }
  if (auto out = mariadb(port, "SELECT 1", "")) {
    EXPECT_NE(out->output.find("Access denied"), std::string::npos) << out->output;
  }
  EXPECT_EQ(config::read(root)->mysql.rootPassword, password);
  EXPECT_NE(readAll(shared.cfg.mySqlBackupOptions(root)).find("password=" + password),
            std::string::npos);
  const int pid = mgr->pidOf("mysql");
  ASSERT_TRUE(mgr->stop("mysql").has_value());
  EXPECT_FALSE(platform::processAlive(pid));
  EXPECT_EQ(readAll(mgr->logFile("mysql")).find("进程退出"), std::string::npos)
      << "mysqladmin shutdown ended it cleanly";
}

// The root password given to the set-up holds from the server's first
// start, whatever its characters; no other root account is left.
TEST_F(Components, MariaDBSetUpSetsTheRootPassword) {
  if (!haveProgram("mysql")) GTEST_SKIP() << "mysql is not installed";
  const auto client = test::findProgram("mariadb");
  if (!client) GTEST_SKIP() << "no mariadb client";
  const std::string password = "a'b\\c\n;\nDROP USER root;\r\x1a\"$(x)";
  Outcome init = mgr->mySqlInit(password);
  ASSERT_TRUE(init.status.has_value()) << init.status.error().message;
  EXPECT_FALSE(fs::exists(shared.cfg.runDir(root) / "mysql-root.sql")) << "the password went";
  std::lock_guard lock(shared.mu);
  ASSERT_TRUE(mgr->start("mysql").has_value());
  const int port = static_cast<int>(shared.cfg.mysql.port);
  ASSERT_TRUE(waitPort(port, 30s).has_value()) << readAll(mgr->logFile("mysql"));
  auto as = [&](const std::string& pass) {
    auto out = platform::runCommand(
        {.program = *client,
         .args = {"--no-defaults", "-h127.0.0.1", fmt::format("-P{}", port), "-uroot", "-N", "-e",
                  "SELECT Host FROM mysql.user WHERE User = 'root'"},
         .envOverrides = {{"MYSQL_PWD", pass}},
         .window = platform::WindowMode::kHiddenNoWindow,
         .timeout = 20s});
    return out ? *out : platform::CommandOutput{};
  };
  const auto in = as(password);
  EXPECT_TRUE(in.success()) << in.output;
  EXPECT_EQ(in.output, "localhost\n");
  const auto none = as("");
  EXPECT_FALSE(none.success());
  EXPECT_NE(none.output.find("Access denied"), std::string::npos) << none.output;
  shared.cfg.mysql.rootPassword = password;  // the stop authenticates with it
  ASSERT_TRUE(mgr->stop("mysql").has_value());
}

TEST_F(Components, PhpStartsAndStops) {
  if (!haveProgram("php")) GTEST_SKIP() << "php is not installed";
  std::lock_guard lock(shared.mu);
  ASSERT_TRUE(mgr->start("php").has_value());
  ASSERT_TRUE(waitPort(static_cast<int>(shared.cfg.php.port), 10s).has_value())
      << readAll(mgr->logFile("php"));
  EXPECT_TRUE(fs::exists(shared.cfg.phpIni(root)));
  ASSERT_TRUE(mgr->stop("php").has_value());
  EXPECT_FALSE(mgr->statusOf("php").running);
}

TEST_F(Components, NginxHandsPhpRequestsToPhpCgi) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  if (!haveProgram("php")) GTEST_SKIP() << "php is not installed";
  std::lock_guard lock(shared.mu);
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(port = servePhpSite("<?php echo 'sum=' . (40 + 2);\n"));
  const std::string resp = httpGet(port, "/index.php");
  EXPECT_NE(resp.find("sum=42"), std::string::npos) << resp << readAll(mgr->logFile("php"));
  EXPECT_EQ(readAll(mgr->logFile("php")).find("already loaded"), std::string::npos)
      << "the distribution's ini folder is not read besides php.ini";
  EXPECT_EQ(mgr->stopAll(), (std::vector<std::string>{"nginx 已停止", "php 已停止"}));
}

using test::accountUid;
using test::effectiveUid;

// php-cgi runs site code as the unprivileged account, master and workers
// alike: a page can read what everyone may, but not the panel's password.
TEST_F(Components, PhpRunsSiteCodeAsTheSiteAccount) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  if (!haveProgram("php")) GTEST_SKIP() << "php is not installed";
  const std::string account = platform::siteCodeAccount("www-data");
  if (account.empty()) GTEST_SKIP() << "the panel does not run as root";
  const auto ids = accountUid(account);
  ASSERT_TRUE(ids.has_value()) << account;
  ASSERT_TRUE(auth::writePasswordFile(root, "admin", auth::hashMD5("secret-word")).has_value());
  const fs::path pwd = auth::passwordFile(root);
  std::lock_guard lock(shared.mu);
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(
      port = servePhpSite(
          "<?php\n"
          "$pwd = @file_get_contents('" +
          pwd.string() +
          "');\n"
          "$ini = @file_get_contents(php_ini_loaded_file());\n"
          "echo 'pwd=', $pwd === false ? 'denied' : 'read', ' ini=', $ini === false ? 'denied' : "
          "'read', \"\\n\";\n"));
  const std::string resp = httpGet(port, "/index.php");
  EXPECT_NE(resp.find("pwd=denied ini=read"), std::string::npos)
      << resp << readAll(mgr->logFile("php"));
  EXPECT_EQ(resp.find("secret"), std::string::npos) << resp;

  const int master = mgr->pidOf("php");
  std::vector<int> php = platform::processDescendants(master);
  php.push_back(master);
  ASSERT_EQ(php.size(), 3u) << "a master and its two workers";
  for (int pid : php) EXPECT_EQ(effectiveUid(pid), static_cast<long>(*ids)) << pid;
  EXPECT_EQ(effectiveUid(::getpid()), 0) << "the panel itself stays root";
  EXPECT_EQ(mgr->stopAll(), (std::vector<std::string>{"nginx 已停止", "php 已停止"}));
}

TEST_F(Components, TomcatStartsServesAndStops) {
  if (!mgr->installed("tomcat")) GTEST_SKIP() << "no Tomcat or no JDK";
  std::lock_guard lock(shared.mu);
  ASSERT_TRUE(mgr->start("tomcat").has_value());
  const int port = static_cast<int>(shared.cfg.tomcat.port);
  ASSERT_TRUE(waitPort(port, 60s).has_value()) << readAll(mgr->logFile("tomcat"));
  EXPECT_NE(httpGet(port, "/").find("Tomcat OK"), std::string::npos);
  EXPECT_TRUE(fs::exists(shared.cfg.javaDir(root) / "conf" / "server.xml"));
  // The JVM runs as the site account, which owns the folders Tomcat writes.
  if (const std::string account = platform::siteCodeAccount("www-data"); !account.empty()) {
    const auto uid = accountUid(account);
    ASSERT_TRUE(uid.has_value());
    EXPECT_EQ(effectiveUid(mgr->pidOf("tomcat")), static_cast<long>(*uid));
    for (auto sub : {"webapps", "work", "logs", "temp"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((shared.cfg.javaDir(root) / sub).c_str(), &st), 0) << sub;
      EXPECT_EQ(st.st_uid, *uid) << sub;
    }
  }
  mgr->warmVersions();
  mgr->waitVersionProbesForTest();
  EXPECT_NE(mgr->statusOf("tomcat").version.find("openjdk"), std::string::npos)
      << mgr->statusOf("tomcat").version;
  const int pid = mgr->pidOf("tomcat");
  // Through its shutdown port, which the base's server.xml now has: no
  // terminate signal, no kill.
  EXPECT_EQ(mgr->stop("tomcat"), StopWay::kAsked) << readAll(mgr->logFile("tomcat"));
  EXPECT_FALSE(platform::processAlive(pid));
  const std::string xml = readAll(shared.cfg.javaDir(root) / "conf" / "server.xml");
  EXPECT_EQ(xml.find("<Server port=\"-1\""), std::string::npos);

  // A stop right after the start: the start was judged done once the
  // shutdown port listened, so the stop is asked there too, and the port
  // it took stays the same.
  ASSERT_TRUE(mgr->start("tomcat").has_value());
  const auto shutdownPort = gen::tomcatShutdownPort(root, shared.cfg);
  ASSERT_TRUE(shutdownPort.has_value());
  EXPECT_FALSE(platform::processesListeningOn(*shutdownPort).empty());
  EXPECT_EQ(mgr->stop("tomcat"), StopWay::kAsked) << readAll(mgr->logFile("tomcat"));
  EXPECT_EQ(readAll(shared.cfg.javaDir(root) / "conf" / "server.xml"), xml);
}

// MariaDB stopped with the port it was started with, and, when the root
// password it is given does not match, by the terminate signal: either way
// cleanly, so its next start needs no crash recovery.
TEST_F(Components, MariaDBStopsCleanlyWithAChangedPortOrAWrongPassword) {
  if (!haveProgram("mysql")) GTEST_SKIP() << "mysql is not installed";
  ASSERT_TRUE(mgr->mySqlInit().status.has_value());
  std::lock_guard lock(shared.mu);
  const fs::path errorLog = shared.cfg.logsDir(root) / "mysql-error.log";
  auto startAndWait = [&] {
    ASSERT_TRUE(mgr->start("mysql").has_value());
    ASSERT_TRUE(waitPort(static_cast<int>(shared.cfg.mysql.port), 30s).has_value())
        << readAll(errorLog);
  };
  ASSERT_NO_FATAL_FAILURE(startAndWait());
  // A port saved while it runs takes effect at the next start.
  const int64_t started = shared.cfg.mysql.port;
  shared.cfg.mysql.port = test::freeLoopbackPort();
  int pid = mgr->pidOf("mysql");
  EXPECT_EQ(mgr->stop("mysql"), StopWay::kAsked) << "mysqladmin reached the old port";
  EXPECT_FALSE(platform::processAlive(pid));
  EXPECT_NE(shared.cfg.mysql.port, started);

  // A root password the server does not have: mysqladmin is refused. Data
  // written meanwhile would need crash recovery after an end by force.
  ASSERT_TRUE(gen::generateMySqlIni(root, shared.cfg).has_value());
  const std::string serversPassword = shared.cfg.mysql.rootPassword;  // set at the first start
  shared.cfg.mysql.rootPassword = "not-the-servers";
  std::size_t before = readAll(errorLog).size();
  ASSERT_NO_FATAL_FAILURE(startAndWait());
  if (auto out = mariadb(shared.cfg.mysql.port,
                         "CREATE DATABASE kept; CREATE TABLE kept.t (a INT) ENGINE=InnoDB;"
                         "INSERT INTO kept.t VALUES (1), (2), (3);",
                         serversPassword)) {
    ASSERT_TRUE(out->success()) << out->output;
  }
  pid = mgr->pidOf("mysql");
  EXPECT_EQ(mgr->stop("mysql"), StopWay::kTerminated);
  EXPECT_FALSE(platform::processAlive(pid));
  EXPECT_NE(readAll(errorLog).substr(before).find("Shutdown complete"), std::string::npos)
      << readAll(errorLog).substr(before);

  before = readAll(errorLog).size();
  ASSERT_NO_FATAL_FAILURE(startAndWait());
  // The server may open its port a moment before it logs that it is ready.
  EXPECT_TRUE(eventually([&] {
    return readAll(errorLog).substr(before).find("ready for connections") != std::string::npos;
  })) << readAll(errorLog).substr(before);
  const std::string since = readAll(errorLog).substr(before);
  EXPECT_EQ(since.find("crash recovery"), std::string::npos) << since;
  EXPECT_EQ(readAll(mgr->logFile("mysql")).find("进程退出"), std::string::npos)
      << readAll(mgr->logFile("mysql"));
}

// A clock step makes a pid file look older or newer than its process; the
// stop mode (a manager of its own, knowing only the files) still finds the
// component, and never takes an unrelated process for it.
TEST_F(Components, StopModeFindsRedisAfterAClockStep) {
  if (!haveProgram("redis")) GTEST_SKIP() << "redis is not installed";
  {
    std::lock_guard lock(shared.mu);
    ASSERT_TRUE(mgr->start("redis").has_value());
  }
  ASSERT_TRUE(waitPort(static_cast<int>(shared.cfg.redis.port), 10s).has_value());
  const int pid = mgr->pidOf("redis");
  const fs::path pf = mgr->pidFile("redis");
  // touch -d '-10 seconds'
  fs::last_write_time(pf, fs::file_time_type::clock::now() - 10s);

  platform::LaunchSpec ls;
  ls.program = "/bin/sleep";
  ls.args = {"600"};
  auto stranger = platform::launch(ls);
  ASSERT_TRUE(stranger.has_value());
  extraPids.push_back(stranger->pid());
  writeAll(mgr->pidFile("mysql"), std::to_string(stranger->pid()));

  auto stopMode = newManager(root, shared);
  stopMode->setTimingForTest(fastTiming());
  EXPECT_EQ(stopMode->stopAll(), std::vector<std::string>{"redis 已停止"});
  EXPECT_TRUE(eventually([&] { return !platform::processAlive(pid); }, 3s));
  EXPECT_FALSE(fs::exists(pf));
  EXPECT_TRUE(platform::processAlive(stranger->pid())) << "never signalled";
  EXPECT_FALSE(fs::exists(mgr->pidFile("mysql")));

  // Nothing of the first one is left: the next start listens.
  {
    std::lock_guard lock(shared.mu);
    ASSERT_TRUE(mgr->start("redis").has_value());
  }
  ASSERT_TRUE(waitPort(static_cast<int>(shared.cfg.redis.port), 10s).has_value());
  EXPECT_TRUE(mgr->statusOf("redis").running);
  ::kill(stranger->pid(), SIGKILL);
  (void)stranger->wait();
}

std::vector<int> without(std::vector<int> pids, int pid) {
  std::erase(pids, pid);
  return pids;
}

bool allGone(const std::vector<int>& pids) {
  for (int p : pids) {
    if (platform::processAlive(p)) return false;
  }
  return true;
}

// php-cgi's master killed by hand: its FastCGI children hold the port. PHP
// comes back by itself, and it can, because the children go first.
TEST_F(Components, PhpComesBackAfterItsMasterIsKilled) {
  if (!haveProgram("php")) GTEST_SKIP() << "php is not installed";
  const int port = static_cast<int>(shared.cfg.php.port);
  {
    std::lock_guard lock(shared.mu);
    ASSERT_TRUE(mgr->start("php").has_value());
  }
  ASSERT_TRUE(waitPort(port, 10s).has_value()) << readAll(mgr->logFile("php"));
  const int master = mgr->pidOf("php");
  std::vector<int> workers;
  ASSERT_TRUE(eventually([&] {
    workers = without(platform::processGroupMembers(master, std::nullopt), master);
    return workers.size() == 2;
  }));
  ::kill(master, SIGKILL);

  int again = 0;
  ASSERT_TRUE(eventually(
      [&] {
        again = mgr->pidOf("php");
        return again > 0 && again != master && mgr->statusOf("php").running;
      },
      15s))
      << readAll(mgr->logFile("php"));
  EXPECT_TRUE(eventually([&] { return allGone(workers); }, 5s)) << "the old children went";
  ASSERT_TRUE(waitPort(port, 10s).has_value());
  EXPECT_TRUE(eventually([&] {
    const auto holders = platform::processesListeningOn(port);
    return !holders.empty() && platform::processGroupLeader(holders.front()) == again;
  })) << "the port is the new group's";
  EXPECT_EQ(readAll(mgr->logFile("php")).find("Address already in use"), std::string::npos)
      << readAll(mgr->logFile("php"));

  {
    std::lock_guard lock(shared.mu);
    EXPECT_EQ(mgr->stop("php"), StopWay::kAsked);
  }
  // The status queries above may have set off a version probe, whose
  // php-cgi -v names the root too and may still be running on a busy
  // machine: it is awaited, so that only what the stop left counts.
  mgr->waitVersionProbesForTest();
  EXPECT_TRUE(test::processesMentioning(root.string()).empty());
}

// Nginx's master killed by hand: its workers live on with the port. A stop
// ends them; so does a restart, which then serves.
TEST_F(Components, NginxWorkersOfAKilledMasterAreEnded) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  const int port = static_cast<int>(shared.cfg.nginx.port);
  std::lock_guard lock(shared.mu);
  auto killMaster = [&](std::vector<int>& workers) {
    ASSERT_TRUE(waitPort(port, 10s).has_value()) << readAll(mgr->logFile("nginx"));
    const int master = mgr->pidOf("nginx");
    ASSERT_TRUE(eventually([&] {
      workers = without(platform::processGroupMembers(master, std::nullopt), master);
      return !workers.empty();
    })) << readAll(mgr->logFile("nginx"));
    ::kill(master, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !mgr->statusOf("nginx").running; }));
    ASSERT_FALSE(platform::processesListeningOn(port).empty()) << "the workers hold the port";
  };

  std::vector<int> workers;
  ASSERT_TRUE(mgr->start("nginx").has_value());
  ASSERT_NO_FATAL_FAILURE(killMaster(workers));
  EXPECT_EQ(mgr->stop("nginx"), StopWay::kLeftovers);
  EXPECT_TRUE(allGone(workers));
  EXPECT_TRUE(eventually([&] { return platform::processesListeningOn(port).empty(); }));

  ASSERT_TRUE(mgr->start("nginx").has_value());
  ASSERT_NO_FATAL_FAILURE(killMaster(workers));
  ASSERT_TRUE(mgr->restart("nginx").has_value());
  EXPECT_TRUE(allGone(workers));
  ASSERT_TRUE(waitPort(port, 10s).has_value());
  EXPECT_NE(httpGet(port, "/").find("Varnoke Nginx OK"), std::string::npos)
      << readAll(mgr->logFile("nginx"));
  const int master = mgr->pidOf("nginx");
  ASSERT_TRUE(platform::processAlive(master));
  EXPECT_EQ(mgr->stop("nginx"), StopWay::kAsked);
  EXPECT_TRUE(eventually([&] { return platform::processGroupMembers(master, {}).empty(); }));
}

// Two roots on one machine run the one installed Nginx. A pid file of root
// B that names root A's master (the number reused after a reboot or a kill
// does this) is stale: B shows Nginx stopped and starts its own, and neither
// its reload nor its stop touches A's.
TEST_F(Components, APidFileNamingAnotherRootsNginxIsStale) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  test::TempDir otherRoot("vq-services-b");
  const fs::path rootB = otherRoot.path();
  ASSERT_NO_FATAL_FAILURE(layoutComponentsAt(rootB));
  config::Shared sharedB;
  sharedB.cfg = componentConfig();
  ASSERT_TRUE(sharedB.cfg.ensureDirs(rootB).has_value());
  auto mgrB = newManager(rootB, sharedB);
  mgrB->setTimingForTest(fastTiming());
  const int portA = static_cast<int>(shared.cfg.nginx.port);
  const int portB = static_cast<int>(sharedB.cfg.nginx.port);
  // Whatever fails, B's Nginx does not outlive the test.
  std::shared_ptr<void> stopB(nullptr, [&](void*) {
    if (!mgrB) return;
    {
      std::lock_guard lock(sharedB.mu);
      (void)mgrB->stop("nginx");
    }
    mgrB->waitVersionProbesForTest();
    mgrB.reset();
  });

  std::lock_guard lock(shared.mu);
  std::unique_lock lockB(sharedB.mu);
  ASSERT_TRUE(mgr->start("nginx").has_value());
  ASSERT_TRUE(waitPort(portA, 10s).has_value()) << readAll(mgr->logFile("nginx"));
  const int masterA = mgr->pidOf("nginx");
  // Every worker of "worker_processes auto" (one per online processor):
  // a list taken while the master still forks would change on its own.
  std::vector<int> workersA;
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  ASSERT_TRUE(eventually([&] {
    workersA = platform::processDescendants(masterA);
    return workersA.size() >= processors;
  })) << workersA.size()
      << " of " << processors << " workers";
  // A reload or a stop of A's master would replace or end these.
  auto aUntouched = [&] {
    return platform::processAlive(masterA) && platform::processDescendants(masterA) == workersA &&
           httpGet(portA, "/").find("Varnoke Nginx OK") != std::string::npos;
  };
  // As Nginx itself writes it: the bare number.
  auto nameA = [&] { writeAll(mgrB->pidFile("nginx"), std::to_string(masterA) + "\n"); };

  nameA();
  const Info status = mgrB->statusOf("nginx");
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.pid, 0);
  EXPECT_FALSE(fs::exists(mgrB->pidFile("nginx"))) << "the stale file is removed";

  nameA();
  auto reload = mgrB->reloadNginx();
  ASSERT_FALSE(reload.has_value());
  EXPECT_EQ(reload.error().message, "Nginx 未运行，请先启动");
  nameA();
  EXPECT_EQ(mgrB->stop("nginx"), StopWay::kNotRunning);
  EXPECT_TRUE(aUntouched());

  nameA();
  ASSERT_TRUE(mgrB->start("nginx").has_value()) << readAll(mgrB->logFile("nginx"));
  const int masterB = mgrB->pidOf("nginx");
  EXPECT_NE(masterB, masterA);
  ASSERT_TRUE(waitPort(portB, 10s).has_value()) << readAll(mgrB->logFile("nginx"));
  EXPECT_NE(httpGet(portB, "/").find("Varnoke Nginx OK"), std::string::npos);
  EXPECT_TRUE(mgrB->reloadNginx().has_value());
  EXPECT_TRUE(aUntouched());
  EXPECT_EQ(mgrB->stop("nginx"), StopWay::kAsked);
  EXPECT_FALSE(platform::processAlive(masterB));
  EXPECT_TRUE(aUntouched());
  EXPECT_TRUE(mgr->statusOf("nginx").running);
  lockB.unlock();
  stopB.reset();
  EXPECT_TRUE(test::processesMentioning(rootB.string()).empty());
}

// A root copied with cp -a while its Redis runs, the copy given ports of its
// own: the copied pid file (start time, settings and all) names the first
// root's Redis, which runs the same installed program. The copy's panel
// counts it as none of its own: it starts its own Redis and never reports,
// asks or signals the first one, in either form of the file.
TEST_F(Components, ACopiedRootsPidFileNeverNamesTheOriginalsRedis) {
  if (!haveProgram("redis")) GTEST_SKIP() << "redis is not installed";
  {
    std::lock_guard lock(shared.mu);
    ASSERT_TRUE(mgr->start("redis").has_value()) << readAll(mgr->logFile("redis"));
  }
  ASSERT_TRUE(waitPort(static_cast<int>(shared.cfg.redis.port), 10s).has_value());
  const int original = mgr->pidOf("redis");
  ASSERT_GT(original, 0);
  const std::string copiedRecord = readAll(mgr->pidFile("redis"));

  test::TempDir copyDir("vq-services-copy");
  const fs::path copy = copyDir.path() / "root";
  const auto cp = test::runOrFail({"cp", "-a", root.string(), copy.string()});
  ASSERT_TRUE(cp.success()) << cp.output;
  config::Shared copied;
  copied.cfg = shared.cfg;
  copied.cfg.redis.port = test::freeLoopbackPort();
  // As the Redis section's save writes it.
  ASSERT_TRUE(gen::generateRedisConf(copy, copied.cfg).has_value());
  auto other = newManager(copy, copied);
  other->setTimingForTest(fastTiming());
  std::shared_ptr<void> stopCopy(nullptr, [&](void*) {
    std::lock_guard lock(copied.mu);
    (void)other->stop("redis");
    other->waitVersionProbesForTest();
  });
  auto originalAnswers = [&] {
    auto c = redisc::Client::dial(fmt::format("127.0.0.1:{}", shared.cfg.redis.port),
                                  shared.cfg.redis.password, 0, 2s);
    return platform::processAlive(original) && c && c->call({"PING"}).has_value();
  };

  std::unique_lock lock(copied.mu);
  ASSERT_EQ(readAll(other->pidFile("redis")), copiedRecord);
  const Info status = other->statusOf("redis");
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.pid, 0);
  EXPECT_FALSE(fs::exists(other->pidFile("redis"))) << "the copied record is stale";

  // Both forms of the file: the panel's record and the bare number.
  for (const std::string& record : {copiedRecord, std::to_string(original)}) {
    SCOPED_TRACE(record);
    writeAll(other->pidFile("redis"), record);
    EXPECT_EQ(other->stop("redis"), StopWay::kNotRunning);
    EXPECT_TRUE(originalAnswers());
  }

  writeAll(other->pidFile("redis"), copiedRecord);
  ASSERT_TRUE(other->start("redis").has_value()) << readAll(other->logFile("redis"));
  ASSERT_TRUE(waitPort(static_cast<int>(copied.cfg.redis.port), 10s).has_value())
      << readAll(other->logFile("redis"));
  const int own = other->pidOf("redis");
  EXPECT_GT(own, 0);
  EXPECT_NE(own, original);
  EXPECT_EQ(other->statusOf("redis").pid, own);
  EXPECT_EQ(other->stop("redis"), StopWay::kAsked);
  EXPECT_FALSE(platform::processAlive(own));
  EXPECT_TRUE(originalAnswers());
  EXPECT_EQ(mgr->statusOf("redis").pid, original);
}

// php-cgi whose port is taken says why before anything else; the start's
// answer carries that line.
TEST_F(Components, PhpStartOnATakenPortNamesTheSocket) {
  if (!haveProgram("php")) GTEST_SKIP() << "php is not installed";
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor holder(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(shared.cfg.php.port)));
  std::lock_guard lock(shared.mu);
  auto started = mgr->start("php");
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().message.find("Couldn't create FastCGI listen socket"),
            std::string::npos)
      << started.error().message;
  EXPECT_EQ(started.error().message.find("Unable to load dynamic library"), std::string::npos)
      << "php.ini switches on only extensions whose files exist: " << started.error().message;
}

// A set-up cut short leaves its marker, a half-made folder, and a root
// password stored that the server never got. The next set-up moves that
// folder aside and makes a whole one; the start then gives root the stored
// password.
TEST_F(Components, MariaDBSetUpCutShortIsDoneAgainWhole) {
  if (!haveProgram("mysql")) GTEST_SKIP() << "mysql is not installed";
  const fs::path data = shared.cfg.mySqlDataDir(root);
  {
    std::lock_guard lock(shared.mu);
    shared.cfg.mysql.rootPassword = "stored-never-set";
    ASSERT_TRUE(shared.cfg.save(root).has_value());
  }
  fs::create_directories(data / "mysql");
  writeAll(data / "mysql" / "help_topic.MAI", "cut off");
  writeAll(config::mySqlInitPendingMarker(data), "");

  Outcome init = mgr->mySqlInit();
  ASSERT_TRUE(init.status.has_value()) << init.status.error().message << "\n" << init.text;
  EXPECT_FALSE(fs::exists(config::mySqlInitPendingMarker(data)));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(data.parent_path())) {
    if (e.path().filename().string().starts_with(data.filename().string() + ".unfinished-"))
      aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u) << "the half-made folder is kept aside";
  EXPECT_EQ(readAll(aside[0] / "mysql" / "help_topic.MAI"), "cut off");

  std::lock_guard lock(shared.mu);
  ASSERT_TRUE(mgr->start("mysql").has_value()) << readAll(shared.cfg.mySqlErrorLog(root));
  if (auto out = mariadb(shared.cfg.mysql.port,
                         "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = "
                         "'sys'; SELECT COUNT(*) > 100 FROM mysql.help_topic;",
                         "stored-never-set")) {
    EXPECT_EQ(out->output, "1\n1\n") << "a whole folder";
  }
  if (auto out = mariadb(shared.cfg.mysql.port, "SELECT 1", "")) {
    EXPECT_NE(out->output.find("Access denied"), std::string::npos) << out->output;
  }
}

// A server that opens its port and then aborts (here on a socket it cannot
// bind) is not started: the start says so with the lines of its own error
// log that tell why.
TEST_F(Components, MariaDBThatAbortsAfterOpeningItsPortIsNoStart) {
  if (!haveProgram("mysql")) GTEST_SKIP() << "mysql is not installed";
  ASSERT_TRUE(mgr->mySqlInit().status.has_value());
  std::lock_guard lock(shared.mu);
  shared.cfg.mysql.extra = "socket=" + (root / "no-such-folder" / "mysql.sock").string() + "\n";
  auto started = mgr->start("mysql");
  ASSERT_FALSE(started.has_value()) << "reported started";
  EXPECT_NE(started.error().message.find("Bind on unix socket"), std::string::npos)
      << started.error().message;
  EXPECT_EQ(mgr->pidOf("mysql"), 0);
}

// Redis's data folder as an administrator may leave it: moved to another
// disk behind a link (followed, and Redis serves from there), another
// program's folder (never handed over), a folder with a file linked in
// from elsewhere (named, not handed over). A start that could not hand its
// folder over starts nothing.
TEST_F(Components, RedisDataFolderBehindALinkOrWithForeignFiles) {
  if (!haveProgram("redis")) GTEST_SKIP() << "redis is not installed";
  const auto redisUid = test::accountUid(platform::kRedisAccount);
  if (::geteuid() != 0 || !redisUid) GTEST_SKIP() << "needs root and the redis account";
  test::TempDir elsewhere("vq-other-disk");
  const fs::path moved = elsewhere.path() / "redis-data";
  const fs::path foreign = elsewhere.path() / "other-program";
  const fs::path secret = elsewhere.path() / "secret";
  writeAll(secret, "not redis's");
  auto ownerOf = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1L;
  };
  struct Case {
    const char* name;
    std::function<void(config::Config&)> arrange;
    bool starts;
    std::string says;
  } cases[] = {
      {"moved behind a link",
       [&](config::Config& c) {
         fs::create_directories(moved);
         fs::remove_all(c.redisDataDir(root));
         fs::create_directory_symlink(moved, c.redisDataDir(root));
       },
       true, ""},
      {"another program's folder",
       [&](config::Config& c) {
         fs::create_directories(foreign);
         writeAll(foreign / "its.conf", "x");
         c.paths.redis = foreign.string();
       },
       false, "该目录不在根目录下，且含有非本组件的文件"},
      {"a file linked in from elsewhere",
       [&](config::Config& c) {
         c.paths.redis = "redis";
         fs::remove(c.redisDataDir(root));
         fs::create_directories(c.redisDataDir(root));
         fs::create_hard_link(secret, c.redisDataDir(root) / "dump.rdb");
       },
       false, "未移交: " + (root / "redis" / "dump.rdb").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::lock_guard lock(shared.mu);
    c.arrange(shared.cfg);
    auto started = mgr->start("redis");
    EXPECT_EQ(started.has_value(), c.starts) << (started ? "" : started.error().message);
    if (!c.starts) {
      ASSERT_FALSE(started.has_value());
      EXPECT_NE(started.error().message.find(c.says), std::string::npos) << started.error().message;
      EXPECT_EQ(mgr->pidOf("redis"), 0) << "nothing started";
    } else {
      EXPECT_EQ(ownerOf(moved), static_cast<long>(*redisUid));
      auto r = redisc::Client::dial(fmt::format("127.0.0.1:{}", shared.cfg.redis.port),
                                    shared.cfg.redis.password, 0, 3s);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      ASSERT_TRUE(r->call({"SET", "moved", "yes"}).has_value());
      ASSERT_TRUE(r->call({"SAVE"}).has_value());
      EXPECT_TRUE(fs::exists(moved / "dump.rdb")) << "written on the other disk";
      ASSERT_TRUE(mgr->stop("redis").has_value());
    }
  }
  EXPECT_EQ(ownerOf(foreign / "its.conf"), 0L);
  EXPECT_EQ(ownerOf(foreign), 0L);
  EXPECT_EQ(ownerOf(secret), 0L);
}

}  // namespace
}  // namespace vq::services
