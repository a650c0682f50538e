// Status, initialisation, databases and the console.
#include "features/mysql/mysql_server.h"

#include <array>
#include <chrono>
#include <mutex>

#include "features/mysql/mysql_accounts.h"
#include "features/mysql/mysql_names.h"
#include "gen/gen.h"
#include "platform/path_text.h"
#include "services/launch.h"
#include "txn/save_plan.h"
#include "util/text.h"

namespace vq::features::mysql {

using vq::mysqlclient::Conn;

std::unexpected<Error> serverFault(std::string message) {
  return fail(std::move(message), std::string(kMySQLServerFault));
}

Result<Conn> openPinged(const vq::config::MySQL& cfg, std::string database) {
  auto conn = mysqlclient::open(cfg, std::move(database));
  if (!conn) return serverFault(conn.error().message);
  if (auto st = conn->ping(); !st) return fail("无法连接 MySQL: " + st.error().message);
  return conn;
}

Result<Conn> openDB(const vq::config::MySQL& cfg, std::string_view database) {
  if (!safeIdent(database)) return fail("非法数据库名");
  return openPinged(cfg, std::string(database));
}

Result<ScannedRows> mysqlScanRows(mysqlclient::Cursor& cursor, size_t limit, size_t byteLimit) {
  ScannedRows out;
  for (const auto& name : cursor.columns()) out.columns.push_back(name);
  size_t count = 0;
  size_t bytes = 0;
  for (;;) {
    auto row = cursor.next();
    if (!row) return fail(row.error());
    if (!*row) break;
    size_t rowBytes = 0;
    for (const auto& cell : **row) rowBytes += cell.bytes.size();
    const bool tooLarge = bytes + rowBytes > byteLimit;
    if (count == limit || tooLarge) {
      out.truncated = true;
      out.sizeTruncated = tooLarge && count < limit;
      cursor.abandon();
      break;
    }
    json::Value values = json::Value::array();
    for (const auto& cell : **row) values.push_back(mysqlclient::cellJSON(cell));
    out.rows.push_back(std::move(values));
    ++count;
    bytes += rowBytes;
  }
  return out;
}

void putScannedRows(json::Value& reply, ScannedRows&& scanned) {
  reply["columns"] = std::move(scanned.columns);
  reply["rows"] = std::move(scanned.rows);
  reply["truncated"] = scanned.truncated;
  if (scanned.sizeTruncated) {
    reply["sizeTruncated"] = true;
    reply["sizeLimit"] = static_cast<int64_t>(kScanByteLimit);
  }
}

json::Value mysqlStatus(const MySQLStatusFacts& f) {
  json::Value v = json::Value::object();
  v["installed"] = f.info.installed;
  v["running"] = f.info.running;
  v["initialized"] = f.initialized;
  v["port"] = f.cfg.port;
  v["path"] = f.info.path;
  v["version"] = f.info.version;
  std::string error;
  int64_t count = 0;
  if (f.info.running) {
    if (auto conn = mysqlclient::open(f.cfg, ""); !conn) {
      error = "连接失败: " + conn.error().message;
    } else if (auto st = conn->ping(); !st) {
      error = "连接失败: " + st.error().message;
    } else if (auto rows = conn->queryRows("SHOW DATABASES")) {
      count = static_cast<int64_t>(rows->size());
    }
  }
  v["error"] = error;
  v["databaseCount"] = count;
  return v;
}

namespace {

// The initialisation of MariaDB also makes root accounts for 127.0.0.1,
// ::1 and the machine's name, all without a password; MySQL makes only
// root@localhost. Those others are dropped, so that the root password set
// next guards every way in (with skip-name-resolve, 127.0.0.1 would match
// its own passwordless account).
Status keepOnlyLocalRoot(Conn& conn) {
  auto hosts = conn.queryRows(
      "SELECT Host FROM mysql.user WHERE User = 'root' "
      "AND Host <> 'localhost'");
  if (!hosts) return fail(hosts.error());
  for (const auto& row : *hosts) {
    if (row.empty() || !row[0]) continue;
    auto done = conn.exec("DROP USER 'root'@" + mysqlclient::quoteLiteral(*row[0]));
    if (!done) return fail(done.error());
  }
  return ok();
}

// A root without a password lets every site's code in as root. Saved
// before the server has it: a password the server lacks is set at the
// next initialisation, while one the panel lost would lock it out.
Status chooseRootPassword(const std::filesystem::path& root, vq::config::Config& c) {
  if (!c.mysql.rootPassword.empty()) return ok();
  const std::string password = vq::config::newHexId(16);
  const txn::SavePlan plan{
      .apply = [&](vq::config::Config& next) { next.mysql.rootPassword = password; },
      .steps = {{"生成 MySQL 备份连接文件失败: ", gen::generateMySqlBackupOptions,
                 txn::fileAt(&vq::config::Config::mySqlBackupOptions)}},
      .saveErrorPrefix = "保存 root 密码失败: "};
  if (auto st = txn::commitPlan(root, c, plan); !st) return fail(st.error().message);
  return ok();
}

}  // namespace

Result<std::string> mysqlInitialise(vq::services::Manager& mgr, vq::config::Shared& shared) {
  // One set-up at a time, to its end: a second one would find the server
  // that the first just started and drop the same accounts under it.
  std::unique_lock turn(mgr.mysqlSetupTurn(), std::try_to_lock);
  if (!turn.owns_lock()) return fail("MySQL 正在初始化");
  // The configuration lock is taken only to read it (and by the manager to
  // write my.ini): other requests go on while the set-up and the start run.
  std::string setUpPassword;
  {
    std::lock_guard lock(shared.mu);
    if (!mgr.installed("mysql"))
      return fail("未找到 MySQL，请将 MySQL 5.7 解压到 service/windows/mysql");
    if (auto st = chooseRootPassword(mgr.root(), shared.cfg); !st)
      return serverFault(st.error().message);
    // A folder set up now gets the password in the set-up itself: the
    // server never listens with a root that anyone may use.
    if (!shared.cfg.mySqlInitialized(mgr.root())) setUpPassword = shared.cfg.mysql.rootPassword;
  }
  vq::services::Outcome init = mgr.mySqlInit(setUpPassword);
  if (!init.status) return serverFault(init.status.error().message);
  vq::config::MySQL cfg;
  {
    std::unique_lock lock(shared.mu);
    cfg = shared.cfg.mysql;
    if (!mgr.statusOf("mysql").running) {
      if (auto st = mgr.start("mysql", lock); !st)
        return serverFault("初始化完成，但启动失败: " + st.error().message);
    }
  }
  if (!vq::services::waitPort(static_cast<int>(cfg.port), std::chrono::seconds(30)))
    return serverFault("初始化完成，但等待 MySQL 启动超时，请查看 mysql-error.log");

  const std::string_view kPasswordFailed = "MySQL 已初始化，但设置 root 密码失败: ";
  if (!setUpPassword.empty()) {
    auto conn = mysqlclient::openWith(cfg, setUpPassword, "", false);
    if (!conn) return serverFault(std::string(kPasswordFailed) + conn.error().message);
    Status st = conn->ping();
    if (st) st = keepOnlyLocalRoot(*conn);
    if (!st) return serverFault(std::string(kPasswordFailed) + st.error().message);
    return std::string("MySQL 初始化完成并已启动");
  }
  auto fresh = mysqlclient::openWith(cfg, "", "", false);
  if (!fresh) return serverFault(std::string(kPasswordFailed) + fresh.error().message);
  if (auto st = fresh->ping(); !st) {
    // Already secured by an earlier initialisation, or by the start just
    // now: only a password the server does not take is a failure.
    if (!cfg.rootPassword.empty()) {
      auto secured = mysqlclient::openWith(cfg, cfg.rootPassword, "", false);
      if (secured && secured->ping()) return std::string("MySQL 初始化完成并已启动");
      return serverFault(std::string(kPasswordFailed) + st.error().message);
    }
  } else if (auto st = keepOnlyLocalRoot(*fresh); !st) {
    return serverFault(std::string(kPasswordFailed) + st.error().message);
  }
  if (!cfg.rootPassword.empty()) {
    if (auto st = mysqlclient::setRootPassword(cfg, "", cfg.rootPassword); !st)
      return serverFault(std::string(kPasswordFailed) + st.error().message);
  }
  return std::string("MySQL 初始化完成并已启动");
}

Result<json::Value> mysqlDatabases(const vq::config::MySQL& cfg) {
  auto conn = openPinged(cfg, "");
  if (!conn) return fail(conn.error());
  auto rows = conn->queryRows("SHOW DATABASES");
  if (!rows) return serverFault(rows.error().message);
  json::Value list = json::Value::array();
  for (const auto& row : *rows) {
    if (row.empty() || !row[0]) continue;
    json::Value rec = json::Value::object();
    rec["name"] = *row[0];
    rec["system"] = isSystemDB(*row[0]);
    list.push_back(std::move(rec));
  }
  return list;
}

json::Value mysqlBackupPaths(const std::filesystem::path& root, const vq::config::Config& cfg) {
  const auto paths = vq::services::componentPaths(root, cfg, vq::services::hostOS());
  return {{"optionFile", platform::pathToUtf8(cfg.mySqlBackupOptions(root))},
          {"dump", platform::pathToUtf8(paths.mysqldump)}};
}

Result<std::string> mysqlCreateDB(const vq::config::MySQL& cfg, std::string_view rawName) {
  const std::string name(trimSpace(rawName));
  if (!vq::config::safeName(name)) return fail("数据库名只能包含字母、数字、下划线和连字符");
  auto conn = mysqlclient::open(cfg, "");
  if (!conn) return serverFault(conn.error().message);
  // SafeName admits no backtick: the name stands between backticks as is.
  auto done = conn->exec("CREATE DATABASE `" + name +
                         "` DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
  if (!done) return fail("创建失败: " + done.error().message);
  return "数据库 " + name + " 已创建";
}

Result<std::string> mysqlDropDB(const vq::config::MySQL& cfg, const std::string& name) {
  if (isSystemDB(name)) return fail("系统数据库不允许删除");
  if (!vq::config::safeName(name)) return fail("非法数据库名");
  auto conn = mysqlclient::open(cfg, "");
  if (!conn) return serverFault(conn.error().message);
  auto stored = mysqlStoredDbName(*conn, name);
  if (!stored) return fail("删除失败: " + stored.error().message);
  auto done = conn->exec("DROP DATABASE `" + name + "`");
  if (!done) return fail("删除失败: " + done.error().message);
  // The server keeps the grants of a dropped database: a later database of
  // the same name would open to the old accounts.
  std::string msg = "数据库 " + name + " 已删除";
  auto remain = mysqlWithdrawDroppedDB(*conn, *stored);
  if (!remain)
    return msg + "，但撤销其授权失败，这些账号仍可访问同名的新数据库: " + remain.error().message;
  if (!remain->empty())
    msg += "；以下授权不只涉及本库，仍保留，可访问同名的新数据库: " + [&] {
      std::string all;
      for (const auto& r : *remain) all += (all.empty() ? "" : "；") + r;
      return all;
    }();
  return msg;
}

}  // namespace vq::features::mysql
