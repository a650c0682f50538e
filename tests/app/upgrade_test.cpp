// The built program started on roots it did not make: one the previous
// release left, and a copy of a running root given ports of its own. Every
// component must serve with all its data, and the database servers must
// let nobody in without a password.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/old_root.h"
#include "config/root_files.h"
#include "json/json.h"
#include "platform/site_account.h"
#include "support/accounts.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "util/text.h"
#include "vq_test_paths.h"

namespace vq::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::readAll;

constexpr std::string_view kAdminPassword = "upgrade-pw";

config::Config readConfig(const fs::path& root) {
  auto c = config::read(root);
  return c ? *c : config::Config{};
}

// The default configuration with every port free, as a user sets up a root.
config::Config freshConfig(const fs::path& root) {
  config::Config c = config::defaultConfig();
  c.port = test::freeLoopbackPort();
  c.panel.bind = "127.0.0.1";
  c.nginx.port = test::freeLoopbackPort();
  c.php.port = test::freeLoopbackPort();
  c.mysql.port = test::freeLoopbackPort();
  c.redis.port = test::freeLoopbackPort();
  c.tomcat.port = test::freeLoopbackPort();
  c.mysql.bufferPool = "32M";
  // A temporary folder of the server's own, away from other test runs.
  const fs::path tmp = root / "tmp";
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms(01777));
  c.mysql.extra = "tmpdir=" + tmp.string() + "\n";
  return c;
}

// The program on a root until the test ends; its components are stopped
// with its own stop mode.
class RunningPanel {
 public:
  explicit RunningPanel(fs::path root) : root_(std::move(root)) {
    const config::Config c = readConfig(root_);
    panel_ = std::make_unique<test::ChildProcess>(
        VQ_BINARY, std::vector<std::string>{"-root", root_.string()}, root_ / "panel-test.log",
        std::vector<std::pair<std::string, std::string>>{
            {"VQ_ADMIN_PASSWORD", std::string(kAdminPassword)}});
    port_ = static_cast<uint16_t>(c.port);
  }
  ~RunningPanel() {
    (void)test::runTool({VQ_BINARY, "-root", root_.string(), "stop"});
    panel_.reset();
  }
  std::string log() const { return readAll(root_ / "panel-test.log"); }
  // The autostart's line for each component once all are reported.
  bool startedAll() {
    return eventually([&] { return log().find("[自动启动] tomcat") != std::string::npos; }, 180s,
                      200ms);
  }
  test::HttpClient login() {
    test::HttpClient c(port_);
    EXPECT_TRUE(panel_->waitPort(port_)) << log();
    auto res =
        c.post("/api/login",
               json::write({{"username", "admin"}, {"password", std::string(kAdminPassword)}}));
    EXPECT_EQ(res.status, 200) << res.body;
    c.setSession(c.sid(), res.json()["csrf"].get<std::string>());
    return c;
  }

 private:
  fs::path root_;
  uint16_t port_ = 0;
  std::unique_ptr<test::ChildProcess> panel_;
};

class UpgradedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the old release ran as root";
    for (auto program : {"mariadb-install-db", "mariadbd", "mariadb", "redis-server", "redis-cli"})
      if (!test::findProgram(program)) GTEST_SKIP() << program << " is not installed";
    if (!test::accountUid(platform::kMySqlAccount) || !test::accountUid(platform::kRedisAccount))
      GTEST_SKIP() << "no accounts of MySQL and Redis";
    dir_ = std::make_unique<test::TempDir>("vq-upgrade");
    root = dir_->path() / "old";
    fs::create_directories(root);
    const config::Config c = freshConfig(root);
    ASSERT_TRUE(c.ensureDirs(root).has_value());
    ASSERT_TRUE(c.save(root).has_value());
    auto laid = test::runTool(
        {"/bin/sh", test::sourcePath("scripts/layout-components.sh").string(), root.string()});
    ASSERT_TRUE(laid.success()) << laid.output;
    ASSERT_NO_FATAL_FAILURE(test::makeOldData(root, c));
  }
  void TearDown() override {
    if (!dir_) return;
    for (int pid : test::processesMentioning(dir_->path().string())) ::kill(pid, SIGKILL);
    dir_.reset();
  }

  // What must hold of a root whose panel has started everything.
  static void expectServing(RunningPanel& panel, const fs::path& at) {
    const std::string log = panel.log();
    for (auto key : {"nginx", "php", "mysql", "redis", "tomcat"}) {
      EXPECT_NE(log.find(std::string("[自动启动] ") + key + " 已启动"), std::string::npos)
          << key << ":\n"
          << log;
    }
    const config::Config c = readConfig(at);
    ASSERT_FALSE(c.mysql.rootPassword.empty()) << "root keeps an empty password";
    for (const auto& [engine, rows] : test::oldTables()) {
      EXPECT_EQ(test::countOver(c.mysql.port, c.mysql.rootPassword, test::tableOf(engine)),
                std::to_string(rows))
          << engine << "\n"
          << readAll(c.mySqlErrorLog(at));
    }
    EXPECT_NE(test::countOver(c.mysql.port, "", "mysql.user").rfind("failed", 0), std::string::npos)
        << "root answers without a password";
    EXPECT_NE(readAll(c.mySqlBackupOptions(at)).find("password=" + c.mysql.rootPassword),
              std::string::npos);
    ASSERT_FALSE(c.redis.password.empty()) << "Redis answers anyone";
    EXPECT_EQ(test::redisAnswer(c.redis.port, c.redis.password, {"DBSIZE"}),
              std::to_string(test::kOldRedisKeys));
    EXPECT_NE(test::redisAnswer(c.redis.port, "", {"DBSIZE"}).find("NOAUTH"), std::string::npos);
  }

  // A task of the type with the script, run once by hand: its run.
  static json::Value runTask(test::HttpClient& api, const std::string& type,
                             const std::string& script) {
    auto made = api.post("/api/cron/tasks", json::write({{"name", type},
                                                         {"type", type},
                                                         {"cron", "@daily"},
                                                         {"enabled", false},
                                                         {"scriptContent", script}}));
    EXPECT_EQ(made.status, 200) << made.body;
    if (made.status != 200) return {};
    const std::string id = made.json()["task"]["id"].get<std::string>();
    auto run = api.post("/api/cron/tasks/" + id + "/run");
    EXPECT_EQ(run.status, 200) << run.body;
    return run.status == 200 ? run.json()["run"] : json::Value();
  }

  // The newest dump beside the one the old release left.
  static std::string newestDumpBeside(const fs::path& oldDump) {
    std::string newest;
    for (const auto& e : fs::directory_iterator(oldDump.parent_path())) {
      const std::string name = e.path().string();
      if (e.path().extension() == ".sql" && e.path() != oldDump && name > newest) newest = name;
    }
    return newest;
  }

  fs::path root;
  std::unique_ptr<test::TempDir> dir_;
};

TEST_F(UpgradedRoot, EveryComponentServesWithAllItsDataAndRootGetsAPassword) {
  RunningPanel panel(root);
  ASSERT_TRUE(panel.startedAll()) << panel.log();
  ASSERT_NO_FATAL_FAILURE(expectServing(panel, root));
  const config::Config c = readConfig(root);
  const std::string ini = readAll(c.mySqlIni(root));
  EXPECT_EQ(ini.find("user=root"), std::string::npos) << ini;
  EXPECT_NE(ini.find("tmpdir="), std::string::npos) << "the custom lines stay";
  // Site code reaches the socket, and root is closed there too.
  const std::string socket = c.mySqlSocket(root).string();
  auto asSite = test::runTool({"runuser", "-u", "www-data", "--", "mariadb", "--no-defaults",
                               "-S" + socket, "-uroot", "-e", "SELECT 1"});
  EXPECT_NE(asSite.output.find("Access denied"), std::string::npos) << asSite.output;
  // The old backups are the panel's alone.
  EXPECT_EQ(fs::status(test::oldDump(root)).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(test::oldDump(root).parent_path()).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(test::oldDump(root).parent_path().parent_path()).permissions(),
            fs::perms(0700));

  test::HttpClient api = panel.login();
  // The old release's backup task runs its script in today's form: it
  // dumps every row where site code reads nothing, while it writes and
  // after.
  const std::string oldTask = "/api/cron/tasks/" + std::string(test::kOldTaskId);
  auto stored = api.get(oldTask);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string script = stored.json()["task"]["scriptContent"].get<std::string>();
  EXPECT_NE(script.find("\numask 077\nroot=$(pwd)\n"), std::string::npos) << script;
  auto ran = api.post(oldTask + "/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  const json::Value backup = ran.json()["run"];
  ASSERT_EQ(backup["exitCode"], 0) << backup.dump();
  const std::string made = newestDumpBeside(test::oldDump(root));
  ASSERT_FALSE(made.empty()) << backup.dump();
  EXPECT_NE(readAll(made).find("INSERT INTO `t_aria`"), std::string::npos) << made;
  EXPECT_EQ(fs::status(made).permissions(), fs::perms(0600));
  for (const fs::path& p : {fs::path(made), root / "panel" / "temp" / "backup"}) {
    auto read = test::runTool({"runuser", "-u", "www-data", "--", "ls", "-l", p.string()});
    EXPECT_FALSE(read.success()) << p << " is open to site code: " << read.output;
  }

  // Nothing the panel runs sees its settings: a task, and site code it runs.
  const json::Value env = runTask(api, "script_cmd",
                                  "echo \"[${VQ_ADMIN_PASSWORD:-}]\"\n"
                                  "runuser -u www-data -- /usr/bin/env | grep -c '^VQ_' || true\n");
  EXPECT_EQ(env["output"], "[]\n0\n") << env.dump();

  // Site code reaches MySQL as "localhost" (the socket php.ini names) with
  // the old account and its rows; root stays closed to it there.
  const fs::path page = root / "site-probe" / "probe.php";
  fs::create_directories(page.parent_path());
  fs::permissions(page.parent_path(), fs::perms(0755));
  test::writeAll(page,
                 "<?php\n"
                 "$db = new mysqli('localhost', 'app', 'app-pw', 'shop');\n"
                 "echo 'rows=', $db->query('SELECT COUNT(*) FROM t_innodb')->fetch_row()[0], "
                 "\"\\n\";\n"
                 "foreach (['localhost', '127.0.0.1'] as $host) {\n"
                 "  try { new mysqli($host, 'root', ''); echo \"root=open\\n\"; }\n"
                 "  catch (mysqli_sql_exception $e) { echo 'root=', $e->getCode(), \"\\n\"; }\n"
                 "}\n");
  fs::permissions(page, fs::perms(0644));
  auto served = test::runTool({"runuser", "-u", "www-data", "--", "php-cgi", "-q", "-c",
                               c.phpIni(root).string(), "-f", page.string()});
  // Over TCP without a port named, the port php.ini names is this root's:
  // the server there refuses root (1045) rather than nobody answering.
  EXPECT_NE(served.output.find("rows=40\nroot=1045\nroot=1045\n"), std::string::npos)
      << served.output;

  // Tomcat deploys its applications' descriptors where its account writes.
  EXPECT_TRUE(platform::ownedByAccount(c.javaDir(root) / "conf" / "Catalina" / "localhost",
                                       platform::siteCodeAccount("www-data")));
}

// The old data folder moved to another disk and linked back in its place:
// the link is followed, and the server runs there with every row.
TEST_F(UpgradedRoot, ADataFolderMovedBehindALinkIsFollowed) {
  const config::Config before = readConfig(root);
  const fs::path data = before.mySqlDataDir(root);
  const fs::path moved = dir_->path() / "other-disk" / "mysql";
  fs::create_directories(moved.parent_path());
  fs::rename(data, moved);
  fs::create_directory_symlink(moved, data);
  RunningPanel panel(root);
  ASSERT_TRUE(panel.startedAll()) << panel.log();
  ASSERT_NO_FATAL_FAILURE(expectServing(panel, root));
  EXPECT_TRUE(platform::ownedByAccount(moved, platform::kMySqlAccount));
  EXPECT_TRUE(fs::is_symlink(data)) << "the link stays";
}

// A snapshot taken with "cp -al" beside the old data folder: its files have
// a second name, may be another's, and are not handed over; the server is
// not started on a folder it could not write, and the start says which
// files and why, while every other component serves.
TEST_F(UpgradedRoot, HardLinkedDataFilesAreNamedAndTheServerIsNotStarted) {
  const config::Config c = readConfig(root);
  const fs::path data = c.mySqlDataDir(root);
  fs::path snapshot = data;
  snapshot += "-snapshot";
  auto copied = test::runTool({"cp", "-al", data.string(), snapshot.string()});
  ASSERT_TRUE(copied.success()) << copied.output;
  RunningPanel panel(root);
  ASSERT_TRUE(panel.startedAll()) << panel.log();
  const std::string log = panel.log();
  EXPECT_NE(log.find("[自动启动] mysql 启动失败"), std::string::npos) << log;
  EXPECT_NE(log.find("另有其他名称（硬链接），未移交: " + data.string() + "/"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("[自动启动] mysql 已启动"), std::string::npos) << log;
  for (auto key : {"nginx", "php", "redis", "tomcat"})
    EXPECT_NE(log.find(std::string("[自动启动] ") + key + " 已启动"), std::string::npos) << key;
  EXPECT_FALSE(test::portOpen(static_cast<int>(c.mysql.port))) << "nothing serves MySQL";
  EXPECT_FALSE(platform::ownedByAccount(snapshot / "ibdata1", platform::kMySqlAccount));
}

TEST_F(UpgradedRoot, ACopyOfARunningRootRunsOnItsOwnDataAndPorts) {
  RunningPanel original(root);
  ASSERT_TRUE(original.startedAll()) << original.log();
  const fs::path copy = root.parent_path() / "copy";
  auto copied = test::runTool({"cp", "-a", root.string(), copy.string()});
  ASSERT_TRUE(copied.success()) << copied.output;
  config::Config c = readConfig(copy);
  c.port = test::freeLoopbackPort();
  c.nginx.port = test::freeLoopbackPort();
  c.php.port = test::freeLoopbackPort();
  c.mysql.port = test::freeLoopbackPort();
  c.redis.port = test::freeLoopbackPort();
  c.tomcat.port = test::freeLoopbackPort();
  c.mysql.extra = "tmpdir=" + (copy / "tmp").string() + "\n";
  ASSERT_TRUE(c.save(copy).has_value());
  fs::remove(copy / "panel-test.log");
  {
    RunningPanel second(copy);
    ASSERT_TRUE(second.startedAll()) << second.log();
    ASSERT_NO_FATAL_FAILURE(expectServing(second, copy));
    auto datadir = test::runTool(
        {"mariadb", "--no-defaults", "--protocol=TCP", "-h127.0.0.1",
         "-P" + std::to_string(c.mysql.port), "-uroot", "-N", "-B", "-e", "SELECT @@datadir"},
        {{"MYSQL_PWD", readConfig(copy).mysql.rootPassword}});
    EXPECT_EQ(fs::path(std::string(trimSpace(datadir.output))).lexically_normal(),
              c.mySqlDataDir(copy).lexically_normal() / "")
        << datadir.output;
  }
  // The original serves on, on its own data.
  ASSERT_NO_FATAL_FAILURE(expectServing(original, root));
}

}  // namespace
}  // namespace vq::app
