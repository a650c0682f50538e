// Whether a MySQL just started serves, and a root account left without a
// password (a root set up by an older build, a set-up cut short, a
// password stored but never set) closed before anyone else finds it.
#include "gen/gen.h"
#include "mysqlclient/client.h"
#include "services/manager.h"

namespace vq::services {

namespace {

mysqlclient::Settings rootOver(int64_t port, const std::string& password) {
  mysqlclient::Settings s;
  s.port = port;
  s.password = password;
  // Each look is short: the start window asks again.
  s.connectTimeout = std::chrono::seconds(2);
  s.readTimeout = std::chrono::seconds(5);
  s.writeTimeout = std::chrono::seconds(5);
  return s;
}

// MariaDB's set-up also makes root accounts for 127.0.0.1, ::1 and the
// machine's name without a password: dropped, so that the password guards
// every way in.
Status closeRoot(mysqlclient::Conn& conn, const std::string& password) {
  auto hosts =
      conn.queryRows("SELECT Host FROM mysql.user WHERE User = 'root' AND Host <> 'localhost'");
  if (!hosts) return fail(hosts.error());
  for (const auto& row : *hosts) {
    if (row.empty() || !row[0]) continue;
    auto done = conn.exec("DROP USER 'root'@" + mysqlclient::quoteLiteral(*row[0]));
    if (!done) return fail(done.error());
  }
  auto set = conn.exec("ALTER USER 'root'@'localhost' IDENTIFIED BY " +
                       mysqlclient::quoteLiteral(password));
  if (!set) return fail(set.error());
  return ok();
}

}  // namespace

bool mysqlAnswers(int64_t port, const std::string& password) {
  auto conn = mysqlclient::openSettings(rootOver(port, password));
  if (!conn) return false;
  auto st = conn->ping();
  // A refused login is an answer too: the server is up, only the panel's
  // password is not the server's.
  return st || st.error().is(mysqlclient::kServerAnswered);
}

Status Manager::closeOpenMySqlRoot() {
  config::Config& c = shared_.cfg;
  auto conn = mysqlclient::openSettings(rootOver(c.mysql.port, ""));
  if (!conn) return fail(conn.error());
  if (auto st = conn->ping(); !st) {
    // Refused without a password: root has one already.
    if (st.error().is(mysqlclient::kServerAnswered)) return ok();
    return fail(st.error().wrap("设置 root 密码失败: "));
  }
  // Stored before the server has it: a password the server lacks is set at
  // the next start, while one the panel lost would lock it out.
  if (c.mysql.rootPassword.empty()) {
    config::Config next = c;
    next.mysql.rootPassword = config::newHexId(16);
    if (auto st = next.save(root_); !st) return fail(st.error().wrap("保存 root 密码失败: "));
    c = std::move(next);
  }
  if (auto st = gen::generateMySqlBackupOptions(root_, c); !st)
    return fail(st.error().wrap("生成 MySQL 备份连接文件失败: "));
  if (auto st = closeRoot(*conn, c.mysql.rootPassword); !st)
    return fail(st.error().wrap("设置 root 密码失败: "));
  return ok();
}

}  // namespace vq::services
