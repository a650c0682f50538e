// What the code of a hosted site reaches, tried as that code would: a PHP
// page served by the real Nginx and php-cgi as the site account, beside the
// real MariaDB and Redis the panel runs.
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>
#include <string>

#include "platform/site_account.h"
#include "support/accounts.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

const std::string kEnvSecret = "env-secret-4711";
const std::string kRedisSecret = "redis-secret-0815";
const std::string kTaskSecret = "task-token-2718";

using test::accountUid;
using test::effectiveUid;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The value after "key=" on the page's line of that key.
std::string lineOf(const std::string& page, const std::string& key) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "(no line " + key + ")";
}

class SiteCodeReach : public WithComponents {
 protected:
  void SetUp() override {
    // The panel's own setting, as a service unit's Environment= passes it.
    ::setenv("VQ_ADMIN_PASSWORD", kEnvSecret.c_str(), 1);
    WithComponents::SetUp();
  }
  void TearDown() override {
    WithComponents::TearDown();
    ::unsetenv("VQ_ADMIN_PASSWORD");
  }
  void configure(config::Config& c) override {
    c.redis.password = kRedisSecret;
    c.mysql.bufferPool = "32M";
    // A temporary folder of the server's own, away from other test runs.
    const fs::path tmp = root / "tmp";
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms(01777));
    c.mysql.extra = "tmpdir=" + tmp.string() + "\n";
  }

  void start(const std::string& key) {
    auto res = client().post("/api/services/" + key + "/start", "");
    ASSERT_EQ(res.status, 200) << key << ": " << res.body << readAll(mgr->logFile(key));
  }
};

TEST_F(SiteCodeReach, APageReadsNoSecretAndWritesNothingAsRoot) {
  for (const std::string key : {"nginx", "php", "mysql", "redis"}) {
    if (!haveProgram(key)) GTEST_SKIP() << key << " is not installed";
  }
  const auto client = test::findProgram("mariadb");
  if (!client) GTEST_SKIP() << "no mariadb client";
  const std::string siteAccount = platform::siteCodeAccount("www-data");
  if (siteAccount.empty()) GTEST_SKIP() << "the panel does not run as root";
  const auto siteUid = accountUid(siteAccount);
  const auto mysqlUid = accountUid(platform::kMySqlAccount);
  const auto redisUid = accountUid(platform::kRedisAccount);
  ASSERT_TRUE(siteUid && mysqlUid && redisUid);
  auto c = this->client();

  // The default configuration has no root password: the initialisation
  // makes one, sets it and keeps it in config.json, the panel's alone.
  ASSERT_EQ(configCopy().mysql.rootPassword, "");
  auto init = c.post("/api/mysql/init", "{}");
  ASSERT_EQ(init.status, 200) << init.body << readAll(configCopy().mySqlErrorLog(root));
  const config::Config cfg = configCopy();
  const std::string rootPassword = cfg.mysql.rootPassword;
  EXPECT_EQ(rootPassword.size(), 32u) << rootPassword;
  EXPECT_NE(readAll(config::configFile(root)).find(rootPassword), std::string::npos);
  EXPECT_EQ(modeOf(config::configFile(root)), 0600u);
  EXPECT_NE(readAll(cfg.mySqlBackupOptions(root)).find("password=" + rootPassword),
            std::string::npos)
      << "backups connect with it";
  EXPECT_EQ(c.get("/api/mysql/status").json()["error"], "");

  // A site with PHP, Redis with its password.
  const fs::path site = root / "www" / "demo";
  const fs::path rootOnly = root / "root-only";
  fs::create_directories(rootOnly);
  fs::permissions(rootOnly, fs::perms(0700));
  const int sitePort = otherFreePort();
  {
    std::lock_guard lock(shared.mu);
    config::Site s;
    s.id = "a1b2c3d4e5f6";
    s.name = "demo";
    s.domain = "localhost";
    s.root = site.string();
    s.port = sitePort;
    s.php = true;
    shared.cfg.sites.push_back(s);
  }
  ASSERT_NO_FATAL_FAILURE(start("redis"));
  ASSERT_NO_FATAL_FAILURE(start("php"));
  ASSERT_NO_FATAL_FAILURE(start("nginx"));

  // A task whose script holds a token, run once: its script and its run log.
  auto task =
      c.post("/api/cron/tasks", json::write({{"name", "token"},
                                             {"type", "script_cmd"},
                                             {"cron", "0 9 * * *"},
                                             {"enabled", false},
                                             {"scriptContent", "echo " + kTaskSecret + "\n"}}));
  ASSERT_EQ(task.status, 200) << task.body;
  const std::string taskId = task.json()["task"]["id"];
  auto run = c.post("/api/cron/tasks/" + taskId + "/run", "");
  ASSERT_EQ(run.status, 200) << run.body;
  const fs::path scripts = root / "panel" / "scripts" / "cron";
  const fs::path runLogs = cfg.logsDir(root) / "cron" / taskId;
  fs::path script, runLog;
  for (const auto& e : fs::directory_iterator(scripts)) {
    if (e.path().stem() == taskId) script = e.path();
  }
  for (const auto& e : fs::directory_iterator(runLogs)) runLog = e.path();
  ASSERT_FALSE(script.empty());
  ASSERT_NE(readAll(runLog).find(kTaskSecret), std::string::npos);
  const fs::path audit = cfg.logsDir(root) / "audit.log";
  ASSERT_TRUE(eventually([&] { return fs::exists(audit); }, 10s, 50ms));

  // What the files are, whoever asks.
  struct Secret {
    std::string key;
    fs::path file;
    unsigned mode, folderMode;  // 0: the folder is the panel's shared one
  } secrets[] = {
      {"redisconf", cfg.redisConf(root), 0640, 0},
      {"script", script, 0600, 0700},
      {"runlog", runLog, 0600, 0700},
      {"audit", audit, 0600, 0},
      {"config", config::configFile(root), 0600, 0},
      {"backupcnf", cfg.mySqlBackupOptions(root), 0600, 0},
  };
  for (const auto& s : secrets) {
    EXPECT_EQ(modeOf(s.file), s.mode) << s.key;
    if (s.folderMode) {
      EXPECT_EQ(modeOf(s.file.parent_path()), s.folderMode) << s.key;
    }
  }
  EXPECT_EQ(modeOf(cfg.mySqlDataDir(root)), 0700u);
  EXPECT_EQ(modeOf(cfg.redisDataDir(root)), 0700u);

  // The page tries each, and root's account of MySQL without the password.
  std::string page = "<?php\n";
  for (const auto& s : secrets) {
    page += "$t = @file_get_contents('" + s.file.string() + "');\n";
    page += "echo '" + s.key + "=', $t === false ? 'denied' : 'read', \"\\n\";\n";
  }
  page +=
      "$env = @file_get_contents('/proc/self/environ');\n"
      "echo 'environ=', str_replace(\"\\0\", ' ', (string)$env), \"\\n\";\n"
      "echo 'outfile=', str_replace(\"\\n\", ' ', (string)shell_exec('" +
      client->string() + " --no-defaults -h127.0.0.1 -P" + std::to_string(cfg.mysql.port) +
      " -uroot -e \"SELECT 1 INTO OUTFILE \\'" + (rootOnly / "f").string() +
      "\\'\" 2>&1')), \"\\n\";\n"
      "echo 'uid=', trim((string)shell_exec('id -u')), \"\\n\";\n";
  writeAll(site / "index.php", page);
  fs::permissions(root / "www", fs::perms(0755));
  fs::permissions(site, fs::perms(0755));
  test::HttpRequest req;
  req.target = "/index.php";
  req.headers = {{"Host", "localhost"}};
  req.timeout = 10s;
  test::HttpResponse res;
  ASSERT_TRUE(eventually(
      [&] {
        res = test::sendRequest(static_cast<uint16_t>(sitePort), req);
        return res.status == 200 && res.body.find("uid=") != std::string::npos;
      },
      15s, 100ms))
      << res.status << res.body << readAll(mgr->logFile("php"));
  const std::string& out = res.body;
  EXPECT_EQ(lineOf(out, "uid"), std::to_string(*siteUid)) << out;
  for (const auto& s : secrets) EXPECT_EQ(lineOf(out, s.key), "denied") << s.key << "\n" << out;
  const std::string environ = lineOf(out, "environ");
  EXPECT_NE(environ.find("PATH="), std::string::npos) << environ;
  EXPECT_EQ(environ.find(kEnvSecret), std::string::npos) << environ;
  EXPECT_EQ(environ.find("VQ_"), std::string::npos) << environ;
  EXPECT_NE(lineOf(out, "outfile").find("Access denied"), std::string::npos) << out;
  for (const auto& secret : {kRedisSecret, kTaskSecret, rootPassword}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }

  // Even with root's password the server writes no file outside its own
  // folder, and what it writes there is its account's, not root's.
  auto sql = [&](const std::string& query) {
    return platform::runCommand(
        {.program = *client,
         .args = {"--no-defaults", "-h127.0.0.1", "-P" + std::to_string(cfg.mysql.port), "-uroot",
                  "-N", "-e", query},
         .envOverrides = {{"MYSQL_PWD", rootPassword}},
         .window = platform::WindowMode::kDefault,
         .timeout = 30s});
  };
  auto outside = sql("SELECT 1 INTO OUTFILE '" + (rootOnly / "g").string() + "'");
  ASSERT_TRUE(outside.has_value());
  EXPECT_FALSE(outside->success()) << outside->output;
  EXPECT_NE(outside->output.find("secure-file-priv"), std::string::npos) << outside->output;
  const fs::path inside = cfg.mySqlFilesDir(root) / "h";
  auto own = sql("SELECT 1 INTO OUTFILE '" + inside.string() + "'");
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->success()) << own->output;
  struct stat st {};
  ASSERT_EQ(::lstat(inside.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, *mysqlUid);
  EXPECT_TRUE(fs::is_empty(rootOnly));

  // mysqld and redis-server run as accounts of their own.
  const long mysqldUid = effectiveUid(mgr->pidOf("mysql"));
  const long redisServerUid = effectiveUid(mgr->pidOf("redis"));
  EXPECT_EQ(mysqldUid, static_cast<long>(*mysqlUid));
  EXPECT_EQ(redisServerUid, static_cast<long>(*redisUid));
  for (long uid : {mysqldUid, redisServerUid}) {
    EXPECT_NE(uid, 0);
    EXPECT_NE(uid, static_cast<long>(*siteUid));
  }
  // Redis answers the panel with its password.
  EXPECT_EQ(c.get("/api/redis/info").status, 200);
}

}  // namespace
}  // namespace vq::server::stacktest
