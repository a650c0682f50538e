#pragma once
// A root as the previous release leaves it, made by hand with Debian's
// MariaDB and Redis: its my.ini (the server run as root, the socket in
// panel/run), its redis.conf, data folders that are root's, an empty MySQL
// root password, tables of three storage engines, an account and 502
// Redis keys. Header only: the upgrade tests' ground.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "platform/file.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/ports.h"

namespace vq::test {

namespace fs = std::filesystem;

inline std::string quotedForIni(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

// The previous release's my.ini for the configuration.
inline std::string oldMySqlIni(const fs::path& root, const config::Config& cfg) {
  const std::string socket = quotedForIni(cfg.runDir(root) / "mysql.sock");
  std::string out = "# 本文件由 Varnoke 自动生成\n[mysqld]\n";
  out += "basedir=" + quotedForIni(cfg.serviceDir(root) / "mysql") + "\n";
  out += "datadir=" + quotedForIni(cfg.mySqlDataDir(root)) + "\n";
  out += "user=root\n";
  out += "socket=" + socket + "\n";
  out += "port=" + std::to_string(cfg.mysql.port) + "\n";
  out +=
      "bind-address=127.0.0.1\ncharacter-set-server=utf8mb4\ncollation-server=utf8mb4_general_ci\n"
      "default-storage-engine=INNODB\nlower_case_table_names=1\n";
  out += "max_connections=" + std::to_string(cfg.mysql.maxConnections) + "\n";
  out += "innodb_buffer_pool_size=" + cfg.mysql.bufferPool + "\n";
  out += "log-error=" + quotedForIni(cfg.logsDir(root) / "mysql-error.log") + "\n";
  out += "explicit_defaults_for_timestamp=true\n";
  out += "\n# 自定义配置\n" + cfg.mysql.extra;
  out += "\n[client]\nport=" + std::to_string(cfg.mysql.port) + "\nsocket=" + socket +
         "\ndefault-character-set=utf8mb4\n";
  return out;
}

inline std::string oldRedisConf(const fs::path& root, const config::Config& cfg) {
  return "# 本文件由 Varnoke 自动生成\nbind 127.0.0.1\nprotected-mode yes\nport " +
         std::to_string(cfg.redis.port) +
         "\ntimeout 0\ntcp-keepalive 300\ndaemonize no\nsupervised no\nloglevel notice\n"
         "logfile \"\"\ndatabases 16\ndir " +
         quotedForIni(cfg.redisDataDir(root)) +
         "\ndbfilename dump.rdb\nsave 900 1\nsave 300 10\nsave 60 10000\nappendonly no\n"
         "appendfsync everysec\n";
}

// The rows the old root's database holds, one table per storage engine.
inline const std::vector<std::pair<std::string, int>>& oldTables() {
  static const std::vector<std::pair<std::string, int>> tables = {
      {"InnoDB", 40}, {"MyISAM", 30}, {"Aria", 20}};
  return tables;
}
inline constexpr int kOldRedisKeys = 502;

inline std::string tableOf(const std::string& engine) {
  return "shop.t_" + engine;
}

inline fs::path oldDump(const fs::path& root) {
  return root / "panel" / "backup" / "mysql" / "shop_20250101_000000.sql";
}

inline platform::CommandOutput runTool(std::vector<std::string> argv,
                                       std::vector<std::pair<std::string, std::string>> env = {}) {
  return runOrFail(std::move(argv), std::move(env), std::chrono::seconds(60));
}

// The database backup script the previous release's task page wrote for
// one database, kept in its task as written: its dumps are made with the
// panel's umask in folders it makes with it.
inline std::string oldBackupScript(const fs::path& dump, const std::string& db) {
  auto quoted = [](const std::string& text) { return "'" + text + "'"; };
  return "# Varnoke 面板自动生成的 MySQL 备份脚本（POSIX shell）\n"
         "# 输出目录：panel/backup/mysql/\n"
         "# 需要 MySQL 已初始化，mysqldump 位于 service/linux/mysql/bin/ 或 PATH 中\n"
         "# 连接信息（端口、root 密码）读取自面板维护的 panel/config/mysql-backup.cnf\n"
         "root=$(pwd)\n"
         "backupDir=\"$root/panel/backup/mysql\"\n"
         "mkdir -p \"$backupDir\"\n"
         "staging=\"$root/panel/temp/backup\"\n"
         "mkdir -p \"$staging\"\n"
         "stamp=$(date +%Y%m%d_%H%M%S)\n"
         "dump=" +
         quoted(dump.string()) +
         "\n"
         "[ -x \"$dump\" ] || dump=$(command -v mariadb-dump || command -v mysqldump || echo "
         "mysqldump)\n"
         "options='panel/config/mysql-backup.cnf'\n"
         "failed=0\n"
         "\n"
         "# 备份数据库：" +
         db + "\ndb=" + quoted(db) +
         "\n"
         "target=\"$backupDir/${db}_$stamp.sql\"\n"
         "part=\"$staging/${db}_$stamp.sql.tmp\"\n"
         "if \"$dump\" --defaults-extra-file=\"$options\" --default-character-set=utf8mb4 "
         "--single-transaction --result-file=\"$part\" --databases -- \"$db\" && mv -f -- "
         "\"$part\" \"$target\"; then\n"
         "  echo \"[OK] $db -> $target\"\n"
         "else\n"
         "  rm -f -- \"$part\"\n"
         "  echo \"[FAIL] $db\"\n"
         "  failed=1\n"
         "fi\n"
         "\n"
         "exit $failed\n";
}

// The task of that script, as the old task page saved it.
inline constexpr std::string_view kOldTaskId = "0a1b2c3d4e5f6a7b";

// Fills the root's data folders as the previous release's servers, run as
// root, leave them. The configuration must be saved and the components
// laid out already.
inline void makeOldData(const fs::path& root, const config::Config& cfg) {
  using namespace std::chrono_literals;
  const fs::path ini = cfg.mySqlIni(root);
  ASSERT_TRUE(platform::makeDirs(ini.parent_path()).has_value());
  writeAll(ini, oldMySqlIni(root, cfg));
  writeAll(cfg.redisConf(root), oldRedisConf(root, cfg));
  fs::permissions(cfg.redisConf(root), fs::perms(0644));
  const fs::path bin = cfg.serviceDir(root) / "mysql" / "bin";
  auto init =
      runTool({(bin / "mariadb-install-db").string(), "--defaults-file=" + ini.string(),
               "--auth-root-authentication-method=normal", "--skip-test-db", "--user=root"});
  ASSERT_TRUE(init.success()) << init.output;
  {
    ChildProcess server(bin / "mysqld", {"--defaults-file=" + ini.string()},
                        root / "old-mysqld.log");
    ASSERT_TRUE(server.waitPort(static_cast<int>(cfg.mysql.port), 60s))
        << server.log() << readAll(cfg.logsDir(root) / "mysql-error.log");
    std::string sql =
        "CREATE DATABASE shop; CREATE USER 'app'@'localhost' IDENTIFIED BY 'app-pw';"
        "GRANT ALL ON shop.* TO 'app'@'localhost';";
    for (const auto& [engine, rows] : oldTables()) {
      sql += "CREATE TABLE " + tableOf(engine) +
             " (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=" + engine + ";";
      for (int i = 1; i <= rows; ++i)
        sql += "INSERT INTO " + tableOf(engine) + " VALUES (" + std::to_string(i) + ", 'r" +
               std::to_string(i) + "');";
    }
    auto made = runTool({"mariadb", "--defaults-file=" + ini.string(), "-uroot", "-e", sql});
    ASSERT_TRUE(made.success()) << made.output;
    auto down = runTool({"mariadb-admin", "--defaults-file=" + ini.string(), "-uroot", "shutdown"});
    ASSERT_TRUE(down.success()) << down.output;
    ASSERT_TRUE(server.waitExit(60s)) << "the old server did not end";
  }
  {
    ChildProcess redis("/usr/bin/redis-server", {cfg.redisConf(root).string()},
                       root / "old-redis.log");
    const std::string port = std::to_string(cfg.redis.port);
    ASSERT_TRUE(redis.waitPort(static_cast<int>(cfg.redis.port), 30s)) << redis.log();
    auto keys = runTool({"redis-cli", "-p", port, "EVAL",
                         "for i=1," + std::to_string(kOldRedisKeys) +
                             " do redis.call('SET','key:'..i,i) end return 1",
                         "0"});
    ASSERT_TRUE(keys.success()) << keys.output;
    auto down = runTool({"redis-cli", "-p", port, "SHUTDOWN", "SAVE"});
    ASSERT_TRUE(redis.waitExit(30s)) << "the old Redis did not end: " << down.output;
  }
  ASSERT_TRUE(fs::exists(cfg.redisDataDir(root) / "dump.rdb"));
  // A dump the old backup script wrote, readable by everyone.
  const fs::path backups = root / "panel" / "backup" / "mysql";
  fs::create_directories(backups);
  writeAll(oldDump(root), "-- dump of shop\n");
  fs::permissions(oldDump(root), fs::perms(0644));
  fs::permissions(backups, fs::perms(0755));
  fs::permissions(backups.parent_path(), fs::perms(0755));
  // The old backup task, as the previous release stored it.
  const json::Value task = {{"id", std::string(kOldTaskId)},
                            {"name", "备份数据库"},
                            {"type", "backup_db"},
                            {"cron", "0 3 * * *"},
                            {"enabled", false},
                            {"scriptContent", oldBackupScript(bin / "mysqldump", "shop")},
                            {"createdAt", "2025-01-01 00:00:00"},
                            {"updatedAt", "2025-01-01 00:00:00"}};
  writeAll(root / "panel" / "config" / "cron.json", json::write(json::Value::array({task})));
  // The old script's folder of dumps being written, as its runs left it.
  fs::create_directories(root / "panel" / "temp" / "backup");
  fs::permissions(root / "panel" / "temp" / "backup", fs::perms(0755));
}

// A row count of the table through the server at the port, or the client's
// failure.
inline std::string countOver(int64_t port, const std::string& password, const std::string& table) {
  auto out = runTool(
      {"mariadb", "--no-defaults", "--protocol=TCP", "-h127.0.0.1", "-P" + std::to_string(port),
       "-uroot", "-N", "-B", "-e", "SELECT COUNT(*) FROM " + table},
      {{"MYSQL_PWD", password}});
  std::string text = out.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return out.success() ? text : "failed: " + text;
}

inline std::string redisAnswer(int64_t port, const std::string& password,
                               std::vector<std::string> command) {
  std::vector<std::string> argv = {"redis-cli", "--no-auth-warning", "-p", std::to_string(port)};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<std::pair<std::string, std::string>> env;
  if (!password.empty()) env.emplace_back("REDISCLI_AUTH", password);
  auto out = runTool(std::move(argv), std::move(env));
  std::string text = out.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace vq::test
