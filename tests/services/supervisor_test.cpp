#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>

#include "config/root_files.h"
#include "platform/file.h"
#include "services/fixture.h"
#include "services/pid_record.h"
#include "support/ports.h"

namespace vq::services {
namespace {

using testing::eventually;
using testing::readAll;
using testing::writeAll;
using namespace std::chrono_literals;

class Supervisor : public testing::TempRoot {};

TEST_F(Supervisor, StartRecordsTheLaunchAndStopEndsIt) {
  fake("redis/redis-server", "exec sleep 600");
  ASSERT_TRUE(mgr->start("redis").has_value());
  const fs::path rec = recordOf("redis/redis-server");
  ASSERT_TRUE(eventually([&] { return countLines(rec, "env=") == 1; }));
  const std::string r = readAll(rec);
  EXPECT_NE(r.find("argv=" + shared.cfg.redisConf(root).string() + "\n"), std::string::npos) << r;
  EXPECT_NE(r.find("cwd=" + (svc / "redis").string() + "\n"), std::string::npos) << r;
  EXPECT_TRUE(fs::exists(shared.cfg.redisConf(root))) << "a missing redis.conf is generated";

  const int pid = mgr->pidOf("redis");
  ASSERT_GT(pid, 1);
  // The record: the pid, its start time and what it was started with.
  const PidRecord record = parsePidRecord(readAll(mgr->pidFile("redis")));
  EXPECT_EQ(record.pid, pid);
  EXPECT_EQ(record.start, *platform::processStartTime(pid));
  EXPECT_EQ(record.settings, runSettings("redis", shared.cfg));
  Info info = mgr->statusOf("redis");
  EXPECT_TRUE(info.running);
  EXPECT_EQ(info.pid, pid);
  EXPECT_TRUE(info.installed);
  EXPECT_EQ(info.port, shared.cfg.redis.port);

  ASSERT_TRUE(mgr->start("redis").has_value()) << "already running: success, nothing started";
  EXPECT_EQ(mgr->startAll(), (std::vector<std::string>{"redis 已启动"}));
  EXPECT_EQ(mgr->pidOf("redis"), pid);
  // A second copy would also record itself; a slow machine can only hide
  // its line from this window, never make one up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(countLines(rec, "argv="), 1);

  // No Redis answers the request: the terminate signal ends it.
  EXPECT_EQ(mgr->stop("redis"), StopWay::kTerminated);
  EXPECT_FALSE(platform::processAlive(pid));
  EXPECT_FALSE(fs::exists(mgr->pidFile("redis")));
  EXPECT_FALSE(mgr->statusOf("redis").running);

  const std::string log = readAll(mgr->logFile("redis"));
  EXPECT_NE(log.find(" 启动 redis =====\n" + (svc / "redis" / "redis-server").string() + " " +
                     shared.cfg.redisConf(root).string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.rfind("\n===== ", 0), 0u);
  EXPECT_NE(log.find("fake output\n"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    return readAll(mgr->logFile("redis")).find("进程退出: signal: terminated") != std::string::npos;
  })) << readAll(mgr->logFile("redis"));
}

TEST_F(Supervisor, ProcessThatExitsAtOnceLeavesItsExitLine) {
  fake("redis/redis-server", "echo failing >&2; exit 1");
  // The start sees it end within its window: a failure quoting the log.
  auto st = mgr->start("redis");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message.rfind("启动后随即退出（exit status 1），日志末尾:\n", 0), 0u)
      << st.error().message;
  EXPECT_NE(st.error().message.find("\nfailing\n"), std::string::npos) << st.error().message;
  EXPECT_NE(st.error().message.find("进程退出: exit status 1"), std::string::npos);
  EXPECT_EQ(st.error().message.find("====="), std::string::npos) << "not the header";
  EXPECT_EQ(mgr->startAll().front().rfind("redis 启动失败: 启动后随即退出（exit status 1）", 0),
            0u);
  ASSERT_TRUE(eventually([&] {
    return readAll(mgr->logFile("redis")).find("进程退出: exit status 1\n") != std::string::npos;
  }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(mgr->pidFile("redis")); }));
  EXPECT_FALSE(mgr->statusOf("redis").running);
  const std::string log = readAll(mgr->logFile("redis"));
  EXPECT_LT(log.find("====="), log.find("failing"));
  EXPECT_LT(log.find("failing"), log.find("进程退出"));
}

// The cause of a failed start comes first in its output, and twenty lines
// of warnings after it: the answer quotes the cause beside the last lines,
// never a warning for the cause.
TEST_F(Supervisor, AFailedStartQuotesTheLinesThatSayWhy) {
  fake("redis/redis-server",
       "echo 'Warning: cannot open shared object file gd.so' >&2\n"
       "echo \"Couldn't create FastCGI listen socket on port 127.0.0.1:9\" >&2\n"
       "i=0; while [ $i -lt 20 ]; do echo \"PHP Warning:  Unable to load dynamic library $i\" >&2;"
       " i=$((i+1)); done\n"
       "exit 1");
  auto st = mgr->start("redis");
  ASSERT_FALSE(st.has_value());
  const std::string& m = st.error().message;
  EXPECT_NE(m.find("日志末尾:\nCouldn't create FastCGI listen socket on port 127.0.0.1:9\n...\n"),
            std::string::npos)
      << m;
  EXPECT_EQ(m.find("gd.so"), std::string::npos) << "a warning is no cause: " << m;
  EXPECT_NE(m.find("Unable to load dynamic library 19"), std::string::npos) << m;
  EXPECT_EQ(m.find("Unable to load dynamic library 5\n"), std::string::npos) << m;
}

TEST_F(Supervisor, PhpThatEndsByItselfComesBackButNeverAfterAStop) {
  writeAll(svc / "php" / "php.ini-development", "; sample\n");
  // It outlives its start window, then ends by itself again and again.
  fake("php/php-cgi", "sleep 2; exit 0");
  ASSERT_TRUE(mgr->start("php").has_value());
  const fs::path rec = recordOf("php/php-cgi");
  ASSERT_TRUE(eventually([&] { return countLines(rec, "argv=") >= 3; }, 15s));
  std::string r = readAll(rec);
  EXPECT_NE(r.find("env=" + shared.cfg.phpIni(root).string() + "|2|" + (svc / "php").string()),
            std::string::npos)
      << r;
  EXPECT_NE(readAll(mgr->logFile("php")).find("自动重新启动"), std::string::npos);
  {
    std::lock_guard lock(shared.mu);
    EXPECT_TRUE(mgr->stop("php").has_value());
  }
  // The stop returns once the process and its children are gone: nothing
  // but a restart that must not come writes the record from now on. One
  // would follow within the back-off (400 ms at most here); the window is
  // several of them, and a slow machine can only push one out of it.
  const int after = countLines(rec, "argv=");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(countLines(rec, "argv="), after) << "a stopped PHP stays stopped";
  EXPECT_FALSE(mgr->statusOf("php").running);
}

TEST_F(Supervisor, TreeKillTakesTheDescendantsToo) {
  const fs::path childFile = root / "child.pid";
  // Redis runs as an account of its own, which may write this file only.
  writeAll(childFile, "");
  fs::permissions(childFile, fs::perms(0666));
  fake("redis/redis-server", "sleep 600 & echo $! > '" + childFile.string() + "'; wait");
  ASSERT_TRUE(mgr->start("redis").has_value());
  ASSERT_TRUE(eventually([&] { return fs::exists(childFile) && !readAll(childFile).empty(); }));
  const int child = std::stoi(readAll(childFile));
  extraPids.push_back(child);
  ASSERT_TRUE(platform::processAlive(child));
  EXPECT_TRUE(mgr->stop("redis").has_value());
  EXPECT_TRUE(eventually([&] { return !platform::processAlive(child); }, 3s));
}

TEST_F(Supervisor, MissingProgramsAndUninitialisedMySQL) {
  auto nginx = mgr->start("nginx");
  ASSERT_FALSE(nginx.has_value());
  EXPECT_EQ(nginx.error().message,
            "未找到 Nginx 可执行文件（请放入 " + (svc / "nginx").string() + "）");
  auto php = mgr->start("php");
  ASSERT_FALSE(php.has_value());
  EXPECT_EQ(php.error().message, "未找到 php-cgi（请放入 " + (svc / "php").string() + "）");
  Info phpInfo = mgr->statusOf("php");
  EXPECT_FALSE(phpInfo.installed);
  EXPECT_EQ(phpInfo.path, (svc / "php" / "php-cgi").string());
  EXPECT_EQ(phpInfo.note, "");

  fake("mysql/bin/mysqld", "exec sleep 600");
  auto mysql = mgr->start("mysql");
  ASSERT_FALSE(mysql.has_value());
  EXPECT_EQ(mysql.error().message, "MySQL 数据目录尚未初始化，请先在数据库管理页点击“初始化”");
  EXPECT_FALSE(fs::exists(mgr->logFile("mysql"))) << "no header for a start that never began";
  Info m = mgr->statusOf("mysql");
  EXPECT_TRUE(m.installed);
  EXPECT_FALSE(m.datadirReady);
  EXPECT_EQ(m.note, "数据目录未初始化");
  EXPECT_EQ(mgr->startAll(), (std::vector<std::string>{"mysql 尚未初始化数据目录，已跳过"}));

  writeAll(svc / "tomcat" / "bin" / "bootstrap.jar", "jar");
  Info t = mgr->statusOf("tomcat");
  EXPECT_FALSE(t.installed);
  EXPECT_EQ(t.path, "");
  EXPECT_EQ(t.note, "需要 service/linux/tomcat 与 service/linux/jdk8");
  auto tomcat = mgr->start("tomcat");
  ASSERT_FALSE(tomcat.has_value());
  EXPECT_EQ(tomcat.error().message, "未找到 JDK8（请将 JDK 放入 " + svc.string() + "/jdk8）");

  auto gen = mgr->start("redis");
  EXPECT_FALSE(gen.has_value());
}

TEST_F(Supervisor, GeneratorFailureStopsTheStartBeforeTheLog) {
  fake("nginx/sbin/nginx", "exec sleep 600");
  Preparers p = defaultPreparers();
  p.nginx = [](const fs::path&, const config::Config&) -> vq::Status { return fail("写入失败"); };
  mgr->setPreparersForTest(p);
  auto st = mgr->start("nginx");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "写入失败");
  EXPECT_FALSE(fs::exists(mgr->logFile("nginx")));
}

TEST_F(Supervisor, OversizedLogIsDeletedAtTheNextStart) {
  fake("redis/redis-server", "exec sleep 600");
  const fs::path log = mgr->logFile("redis");
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log, std::ios::binary);
    std::string mib(1 << 20, 'x');
    for (int i = 0; i < 25; ++i) out << mib;
  }
  ASSERT_TRUE(mgr->start("redis").has_value());
  EXPECT_LT(fs::file_size(log), 4096u);
  EXPECT_EQ(readAll(log).rfind("\n===== ", 0), 0u);
}

// A process of the test's own that is not a component.
int spawnSleeper(std::vector<int>& owned) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  owned.push_back(pid);
  return pid;
}

TEST_F(Supervisor, StalePidFilesNeverNameSomeoneElse) {
  const fs::path pf = mgr->pidFile("redis");
  for (const std::string& content : std::vector<std::string>{"1", std::to_string(::getpid())}) {
    SCOPED_TRACE(content);
    writeAll(pf, content);
    EXPECT_EQ(mgr->pidOf("redis"), 0);
    EXPECT_FALSE(fs::exists(pf)) << "a pid file naming init or the panel itself is stale";
  }
  writeAll(pf, "letters");
  EXPECT_EQ(mgr->pidOf("redis"), 0);
  writeAll(pf, "");
  EXPECT_EQ(mgr->pidOf("redis"), 0);

  // An unrelated live process under the number (after a reboot or a crash)
  // is never the component, whatever the file's time says (a clock step
  // moves it either way): it is never signalled.
  const int stranger = spawnSleeper(extraPids);
  for (const auto age : {std::chrono::hours(1), -std::chrono::hours(1)}) {
    auto write = [&] {
      writeAll(pf, std::to_string(stranger) + "\n");
      fs::last_write_time(pf, fs::file_time_type::clock::now() - age);
    };
    write();
    EXPECT_EQ(mgr->pidOf("redis"), 0);
    EXPECT_FALSE(fs::exists(pf));
    write();
    EXPECT_FALSE(mgr->statusOf("redis").running);
    write();
    EXPECT_TRUE(mgr->stop("redis").has_value());
  }
  EXPECT_EQ(mgr->stopAll(), std::vector<std::string>{});
  EXPECT_TRUE(platform::processAlive(stranger)) << "the stranger survived every stop";

  // The component's own from an earlier run, with a worker in its group.
  const fs::path childFile = root / "child.pid";
  const fs::path exe =
      fake("redis/redis-server", "sleep 600 & echo $! > '" + childFile.string() + "'; wait");
  // Its output goes to this root's log, as every start of the panel's does.
  ASSERT_TRUE(platform::makeDirs(mgr->logFile("redis").parent_path()).has_value());
  platform::LaunchSpec ls;
  ls.program = exe;
  ls.output = platform::StreamMode::kAppendFile;
  ls.outputFile = mgr->logFile("redis");
  ls.newProcessGroup = true;
  auto own = platform::launch(ls);
  ASSERT_TRUE(own.has_value()) << own.error().message;
  extraPids.push_back(own->pid());
  ASSERT_TRUE(eventually([&] { return !readAll(childFile).empty(); }));
  const int worker = std::stoi(readAll(childFile));
  extraPids.push_back(worker);
  const auto start = platform::processStartTime(own->pid());
  ASSERT_TRUE(start.has_value());

  // A record whose start time is not the process's: the number was taken over.
  writeAll(pf, formatPidRecord({.pid = own->pid(), .start = *start + 1, .settings = {}}));
  EXPECT_EQ(mgr->pidOf("redis"), 0);
  EXPECT_FALSE(fs::exists(pf));

  // The same program writing to another root's log (a copy of this root
  // runs it, say): never this root's, in either form of the file.
  platform::LaunchSpec elsewhere = ls;
  elsewhere.outputFile = root / "another-root.log";
  auto copy = platform::launch(elsewhere);
  ASSERT_TRUE(copy.has_value()) << copy.error().message;
  extraPids.push_back(copy->pid());
  const auto copyStart = platform::processStartTime(copy->pid());
  ASSERT_TRUE(copyStart.has_value());
  for (const std::string& record :
       {formatPidRecord({.pid = copy->pid(), .start = *copyStart, .settings = {}}),
        std::to_string(copy->pid())}) {
    writeAll(pf, record);
    EXPECT_EQ(mgr->pidOf("redis"), 0) << record;
    writeAll(pf, record);
    EXPECT_EQ(mgr->stop("redis"), StopWay::kNotRunning) << record;
    EXPECT_TRUE(platform::processAlive(copy->pid()));
  }
  ::kill(-copy->pid(), SIGKILL);  // with the worker it forked
  (void)copy->wait();

  // The older one-number form, written long before: the program vouches.
  writeAll(pf, std::to_string(own->pid()));
  fs::last_write_time(pf, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(mgr->pidOf("redis"), own->pid());
  Info info = mgr->statusOf("redis");
  EXPECT_TRUE(info.running);
  EXPECT_EQ(info.pid, own->pid());
  auto way = mgr->stop("redis");
  ASSERT_TRUE(way.has_value());
  EXPECT_EQ(*way, StopWay::kTerminated) << "nothing answers a Redis request here";
  EXPECT_TRUE(own->wait().has_value());
  EXPECT_TRUE(eventually([&] { return !platform::processAlive(worker); }, 3s))
      << "the group goes with its master";
  EXPECT_FALSE(fs::exists(pf));
  EXPECT_TRUE(platform::processAlive(stranger));
}

TEST_F(Supervisor, DeadPidsAreCleanedAndStillCountForStopAll) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int status = 0;
  ::waitpid(dead, &status, 0);

  writeAll(mgr->pidFile("redis"), std::to_string(dead));
  EXPECT_FALSE(mgr->statusOf("redis").running);
  EXPECT_FALSE(fs::exists(mgr->pidFile("redis")));

  writeAll(mgr->pidFile("mysql"), std::to_string(dead));
  writeAll(mgr->pidFile("nginx"), std::to_string(dead));
  EXPECT_EQ(mgr->stopAll(), (std::vector<std::string>{"nginx 已停止", "mysql 已停止"}));
  EXPECT_FALSE(fs::exists(mgr->pidFile("mysql")));
  EXPECT_FALSE(fs::exists(mgr->pidFile("nginx")));

  fake("redis/redis-server", "exec sleep 600");
  writeAll(mgr->pidFile("redis"), std::to_string(dead));
  EXPECT_TRUE(mgr->restart("redis").has_value());
  EXPECT_TRUE(mgr->statusOf("redis").running);
  EXPECT_NE(mgr->pidOf("redis"), dead);
}

// The manager owns its background work: its end stops the waiters and a
// delayed start that has not begun, and leaves the components running for
// the next panel run, which finds them through their pid files.
TEST_F(Supervisor, TheManagersEndStopsItsTasksAndLeavesTheComponents) {
  fake("redis/redis-server", "sleep 600");
  ASSERT_TRUE(mgr->start("redis").has_value());
  const int pid = mgr->pidOf("redis");
  extraPids.push_back(pid);
  std::vector<std::string> reported;
  mgr->startAllLater(1h, [&](const std::string& line) { reported.push_back(line); });
  mgr.reset();
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(platform::processAlive(pid));

  startManager(fastTiming());
  EXPECT_EQ(mgr->pidOf("redis"), pid);
  EXPECT_TRUE(mgr->statusOf("redis").running);
  EXPECT_TRUE(mgr->stop("redis").has_value());
  EXPECT_FALSE(platform::processAlive(pid));
}

TEST_F(Supervisor, VersionProbesAreCachedAndRunInTheBackground) {
  fake("nginx/sbin/nginx", "exec sleep 600");
  const fs::path probes = recordOf("nginx/sbin/nginx").string() + ".probes";
  (void)mgr->statusOf("nginx");
  mgr->waitVersionProbesForTest();
  EXPECT_EQ(mgr->statusOf("nginx").version, "fake version 1.2.3");
  EXPECT_EQ(mgr->statusOf("nginx").version, "fake version 1.2.3");
  EXPECT_EQ(countLines(probes, "probe"), 1);
  EXPECT_EQ(mgr->versionProbeCountForTest("nginx"), 1);

  // A missing program is probed once too and then cached as empty.
  EXPECT_EQ(mgr->statusOf("redis").version, "");
  mgr->waitVersionProbesForTest();
  EXPECT_EQ(mgr->statusOf("redis").version, "");
  EXPECT_EQ(mgr->versionProbeCountForTest("redis"), 1);

  Timing t;
  t.versionTtl = 0s;
  mgr->setTimingForTest(t);
  EXPECT_EQ(mgr->version("nginx"), "fake version 1.2.3") << "the old text while the new probe runs";
  mgr->waitVersionProbesForTest();
  EXPECT_EQ(countLines(probes, "probe"), 2);
}

// What a program prints before its version (mariadbd on a host without a
// network card) is not its version, and a set-up does not take the server
// for another make because of it.
TEST_F(Supervisor, AVersionIsNeverReadFromALoggedWarning) {
  const struct {
    std::string output;
    std::string version;
  } cases[] = {
      {"nginx version: nginx/1.22.1\n", "nginx version: nginx/1.22.1"},
      {"\r\n  PHP 8.2.29 (cgi-fcgi)\r\nCopyright\r\n", "PHP 8.2.29 (cgi-fcgi)"},
      {"2026-01-01  0:00:00 0 [Warning] failed to retrieve the MAC address\n"
       "mariadbd  Ver 10.11.19-MariaDB-0+deb12u1 for debian-linux-gnu\n",
       "mariadbd  Ver 10.11.19-MariaDB-0+deb12u1 for debian-linux-gnu"},
      {"[Note] a note\n[ERROR] an error\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(versionLine(c.output), c.version) << c.output;

  const fs::path mysqld = svc / "mysql" / "bin" / "mysqld";
  writeAll(
      mysqld,
      "#!/bin/sh\n"
      "echo \"2026-01-01  0:00:00 0 [Warning] failed to retrieve the MAC address\" >&2\n"
      "case \"$1\" in --version) echo 'mysqld  Ver 10.11.19-MariaDB for Linux'; exit 0;; esac\n"
      "echo \"argv=$*\" >> '" +
          recordOf("mysql/bin/mysqld").string() + "'\nexit 1\n");
  fs::permissions(mysqld, fs::perms(0755));
  fake("mysql/bin/mariadb-install-db", "exit 0");
  Outcome init = mgr->mySqlInit();
  ASSERT_TRUE(init.status.has_value()) << init.status.error().message;
  EXPECT_EQ(countLines(recordOf("mysql/bin/mariadb-install-db"), "argv="), 1);
  EXPECT_EQ(countLines(recordOf("mysql/bin/mysqld"), "argv="), 0) << "no --initialize-insecure";
  EXPECT_EQ(mgr->version("mysql"), "mysqld  Ver 10.11.19-MariaDB for Linux");
}

TEST(DetectJDKTest, ConfiguredFolderFirstThenByteOrder) {
  test::TempDir dir("vq-jdk");
  const fs::path svc = dir.path();
  EXPECT_TRUE(detectJdk(svc, "jdk8").java.empty());
  writeAll(svc / "b-jdk" / "bin" / "java", "");
  writeAll(svc / "a-jdk" / "bin" / "java", "");
  fs::create_directories(svc / "0-empty" / "bin");
  EXPECT_EQ(detectJdk(svc, "jdk8").home, svc / "a-jdk");
  EXPECT_EQ(detectJdk(svc, "").java, svc / "a-jdk" / "bin" / "java");
  writeAll(svc / "jdk11" / "bin" / "java", "");
  EXPECT_EQ(detectJdk(svc, "jdk11").home, svc / "jdk11");
  EXPECT_TRUE(detectJdk(svc / "missing", "jdk8").java.empty());
}

TEST(WaitPortTest, SucceedsOnAListenerAndTimesOutOtherwise) {
  const int port = test::freeLoopbackPort();
  auto st = waitPort(port, 700ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, fmt::format("等待端口 {} 超时", port));
  EXPECT_FALSE(waitPort(port, 0ms).has_value());

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(waitPort(a.local_endpoint().port(), 3s).has_value());
}

class SupervisorStops : public testing::TempRoot {};

TEST_F(SupervisorStops, TomcatRunsOnAScannedJdkAndGetsItsStopCommand) {
  shared.cfg.java.jdkDir = "jdk8";  // missing: the scan finds jdk11
  writeAll(svc / "tomcat" / "bin" / "bootstrap.jar", "jar");
  writeAll(svc / "tomcat" / "conf" / "server.xml",
           "<Server port=\"-1\"><Connector port=\"8080\" protocol=\"HTTP/1.1\"/></Server>\n");
  // As Tomcat does, the fake listens on the connector's port and the
  // shutdown port of the base's server.xml: its start is judged done then.
  fake("jdk11/bin/java",
       "case \"$*\" in *\" stop\") exit 0;; esac\n"
       "exec python3 -c '\n"
       "import os, re, socket, time\n"
       "xml = open(os.environ[\"CATALINA_BASE\"] + \"/conf/server.xml\").read()\n"
       "held = []\n"
       "for tag in (\"Server\", \"Connector\"):\n"
       "    s = socket.socket()\n"
       "    s.bind((\"127.0.0.1\", int(re.search(tag + r\" port=.(\\d+)\", xml).group(1))))\n"
       "    s.listen()\n"
       "    held.append(s)\n"
       "time.sleep(600)'");
  Timing timing = fastTiming();
  timing.alsoListensLimit = 10s;
  mgr->setTimingForTest(timing);
  ASSERT_TRUE(mgr->installed("tomcat"));
  EXPECT_EQ(mgr->binaryPath("tomcat"), svc / "jdk11" / "bin" / "java");
  {
    std::lock_guard lock(shared.mu);
    ASSERT_TRUE(mgr->start("tomcat").has_value());
  }
  const fs::path rec = recordOf("jdk11/bin/java");
  ASSERT_TRUE(eventually([&] { return testing::TempRoot::countLines(rec, "more=") == 1; }));
  const std::string base = shared.cfg.javaDir(root).string();
  EXPECT_NE(readAll(rec).find("more=|" + (svc / "jdk11").string() + "|" + base), std::string::npos)
      << readAll(rec);
  EXPECT_NE(readAll(rec).find("org.apache.catalina.startup.Bootstrap start\n"), std::string::npos);
  EXPECT_NE(readAll(shared.cfg.javaDir(root) / "conf" / "server.xml")
                .find(fmt::format("port=\"{}\"", shared.cfg.tomcat.port)),
            std::string::npos)
      << "the base was prepared with the configured port";
  {
    std::lock_guard lock(shared.mu);
    ASSERT_TRUE(mgr->stop("tomcat").has_value());
  }
  EXPECT_NE(readAll(rec).find("org.apache.catalina.startup.Bootstrap stop\n"), std::string::npos);
  EXPECT_FALSE(mgr->statusOf("tomcat").running);
}

TEST_F(SupervisorStops, MySQLAdminGetsThePasswordOnlyThroughTheEnvironment) {
  shared.cfg.mysql.rootPassword = "Secr3t pass";
  fs::create_directories(shared.cfg.mySqlDataDir(root) / "mysql");
  fake("mysql/bin/mysqld", answersAsMySql(shared.cfg.mysql.port));
  fake("mysql/bin/mysqladmin", "exit 0");
  ASSERT_TRUE(mgr->start("mysql").has_value());
  ASSERT_TRUE(mgr->stop("mysql").has_value());
  const std::string admin = readAll(recordOf("mysql/bin/mysqladmin"));
  EXPECT_NE(admin.find(fmt::format("argv=--defaults-file={} -h127.0.0.1 -P{} -uroot shutdown\n",
                                   shared.cfg.mySqlIni(root).string(), shared.cfg.mysql.port)),
            std::string::npos)
      << admin;
  EXPECT_NE(admin.find("more=Secr3t pass|"), std::string::npos);
  EXPECT_EQ(admin.substr(0, admin.find("cwd=")).find("Secr3t"), std::string::npos)
      << "never on the command line";
  const std::string server = readAll(recordOf("mysql/bin/mysqld"));
  EXPECT_EQ(server.substr(0, server.find("more=")).find("Secr3t"), std::string::npos);
}

// The set-up makes the system schema early and goes on for a while: until
// it has finished, MySQL is not initialised, a start and the start of all
// say that it is being initialised, and a second initialisation is refused.
TEST_F(SupervisorStops, MySQLInitialisationRacedByAStart) {
  const fs::path dataDir = shared.cfg.mySqlDataDir(root);
  const fs::path release = root / "release-init";
  fake("mysql/bin/mysqld",
       "case \"$*\" in *--initialize-insecure*)\n"
       "  mkdir -p '" +
           (dataDir / "mysql").string() +
           "'\n"
           "  while [ ! -f '" +
           release.string() +
           "' ]; do sleep 0.05; done\n"
           "  exit 0;;\n"
           "esac\n" +
           answersAsMySql(shared.cfg.mysql.port));
  Outcome first;
  std::jthread init([&] { first = mgr->mySqlInit(); });
  ASSERT_TRUE(eventually([&] { return fs::exists(dataDir / "mysql"); }));

  EXPECT_FALSE(shared.cfg.mySqlInitialized(root));
  EXPECT_FALSE(mgr->statusOf("mysql").datadirReady);
  auto start = mgr->start("mysql");
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().message, "MySQL 正在初始化");
  EXPECT_EQ(mgr->startAll(), std::vector<std::string>{"mysql 正在初始化，已跳过"});
  Outcome second = mgr->mySqlInit();
  ASSERT_FALSE(second.status.has_value());
  EXPECT_EQ(second.status.error().message, "MySQL 正在初始化");
  EXPECT_EQ(countLines(recordOf("mysql/bin/mysqld"), "argv="), 1) << "nothing but the set-up ran";

  writeAll(release, "");
  init.join();
  ASSERT_TRUE(first.status.has_value()) << first.status.error().message;
  EXPECT_EQ(first.text, "MySQL 数据目录初始化完成");
  EXPECT_TRUE(shared.cfg.mySqlInitialized(root));
  EXPECT_FALSE(fs::exists(config::mySqlInitPendingMarker(dataDir)));
  EXPECT_TRUE(mgr->start("mysql").has_value());
}

// A set-up cut off (the panel killed meanwhile) leaves its marker: the
// folder is not taken as initialised, and MySQL is not started on it.
TEST_F(SupervisorStops, CutOffMySQLInitialisationIsNotInitialised) {
  const fs::path dataDir = shared.cfg.mySqlDataDir(root);
  fs::create_directories(dataDir / "mysql");
  writeAll(config::mySqlInitPendingMarker(dataDir), "");
  fake("mysql/bin/mysqld", "exec sleep 600");
  EXPECT_FALSE(shared.cfg.mySqlInitialized(root));
  EXPECT_EQ(mgr->startAll(), std::vector<std::string>{"mysql 尚未初始化数据目录，已跳过"});
  EXPECT_FALSE(fs::exists(mgr->logFile("mysql")));
}

TEST_F(SupervisorStops, ReloadNeedsARunningNginxAndInfoKeepsItsFieldOrder) {
  auto st = mgr->reloadNginx();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "Nginx 未运行，请先启动");
  Outcome test = mgr->testNginx();
  EXPECT_EQ(test.text, "");
  EXPECT_EQ(test.status.error().message, "未找到 nginx");

  Info i{.name = "php",
         .title = "PHP 8.3.36 (FastCGI)",
         .installed = true,
         .running = true,
         .pid = 42,
         .port = 9001,
         .path = "/p",
         .version = "PHP 8.2",
         .note = "",
         .datadirReady = false};
  EXPECT_EQ(
      json::write(infoJson(i)),
      R"j({"name":"php","title":"PHP 8.3.36 (FastCGI)","installed":true,"running":true,)j"
      R"j("pid":42,"port":9001,"path":"/p","version":"PHP 8.2","note":"","datadirReady":false})j");
  EXPECT_EQ(serviceTitle("other"), "other");
  EXPECT_EQ(mgr->statusOf("other").port, 0);
}

}  // namespace
}  // namespace vq::services
