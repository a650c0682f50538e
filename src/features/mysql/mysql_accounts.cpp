// Listing, saving and removing a database's accounts.
#include "features/mysql/mysql_accounts.h"

#include <algorithm>
#include <array>

#include "features/mysql/mysql_names.h"
#include "features/mysql/mysql_reach.h"
#include "features/mysql/mysql_server.h"
#include "util/text.h"

namespace vq::features::mysql {

using vq::mysqlclient::Conn;
using vq::mysqlclient::quoteLiteral;

std::string mysqlAccountSpec(std::string_view user, std::string_view host) {
  return quoteLiteral(user) + "@" + quoteLiteral(host);
}

bool isNoGrantErr(const Error& e) {
  // 1141 for a database, 1147 for a table.
  return e.message.find("Error 1141") != std::string::npos ||
         e.message.find("Error 1147") != std::string::npos;
}

Result<std::string> mysqlStoredDbName(Conn& conn, std::string_view db) {
  auto rows = conn.queryBound("SELECT IF(@@lower_case_table_names <> 0, LOWER(?), ?)",
                              {std::string(db), std::string(db)});
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->front().empty() || !rows->front()[0]) return std::string(db);
  return *rows->front()[0];
}

namespace {

// The forms in which a grant on the database stands in the grant table's Db
// column: the escaped pattern that the panel writes, and the plain name that
// GRANT ... ON wp_site.* by hand leaves there (a pattern whose '_' matches
// any character, covering wp_site too). Both count as the database's grant.
std::vector<std::string> grantForms(std::string_view db) {
  std::vector<std::string> forms = {grantPattern(db)};
  if (forms.front() != db) forms.emplace_back(db);
  return forms;
}

// Accounts the server keeps for itself: its administrator and the definers
// of the system views that MariaDB and MySQL create. Refused whatever they
// hold, so that no database's editor can change their passwords. User names
// are compared as the server does, case for case: ROOT is another account.
constexpr std::array<std::string_view, 5> kServerAccounts = {"root", "mariadb.sys", "mysql.sys",
                                                             "mysql.session", "mysql.infoschema"};

bool isServerAccount(std::string_view user) {
  return std::find(kServerAccounts.begin(), kServerAccounts.end(), user) != kServerAccounts.end();
}

// The grants through which the user (or the role of that name) reaches the
// database: its own, and those of PUBLIC and the anonymous accounts, which
// reach it as they reach every account.
struct UserReaches {
  std::vector<Reach> own;
  std::vector<Reach> everyone;
};

Result<UserReaches> userReaches(Conn& conn, std::string_view db, std::string_view user) {
  auto all = mysqlReaches(conn, db);
  if (!all) return fail(all.error());
  UserReaches out;
  for (auto& r : *all) {
    if (r.user == user) {
      out.own.push_back(std::move(r));
    } else if (reachesEveryone(r)) {
      out.everyone.push_back(std::move(r));
    }
  }
  return out;
}

// The hosts of an account's grants (none for a role), each once, in order.
std::vector<std::string> reachHosts(const std::vector<Reach>& reaches) {
  std::vector<std::string> hosts;
  for (const auto& r : reaches) {
    if (!r.isRole && std::find(hosts.begin(), hosts.end(), r.host) == hosts.end())
      hosts.push_back(r.host);
  }
  return hosts;
}

// The grants among those that come from one of the hosts (a role's all).
std::vector<Reach> fromHosts(std::vector<Reach> reaches, const std::vector<std::string>& hosts) {
  std::erase_if(reaches, [&](const Reach& r) {
    return !r.isRole && std::find(hosts.begin(), hosts.end(), r.host) == hosts.end();
  });
  return reaches;
}

std::string reachNamed(const Reach& r, std::string_view db) {
  return reachText(r, db) + (r.isRole ? "" : " @ " + r.host);
}

// Whether a bound COUNT(*) query counts above 0.
Result<bool> countsAny(Conn& conn, std::string_view sql, std::vector<std::string> params) {
  auto rows = conn.queryBound(sql, params);
  if (!rows) return fail(rows.error());
  return !rows->empty() && !rows->front().empty() && rows->front()[0] && *rows->front()[0] != "0";
}

// Whether the account holds anything above database level: a global
// privilege (a *_priv column of its mysql.user row set, which MySQL 5.7 and
// MariaDB both have), a proxy grant, or a role (MariaDB's roles_mapping,
// which MySQL 5.7 lacks: its failure there counts as no role).
Result<bool> holdsMoreThanDatabases(Conn& conn, std::string_view user, std::string_view host) {
  auto cursor = conn.query("SELECT * FROM mysql.user WHERE User = " + quoteLiteral(user) +
                           " AND Host = " + quoteLiteral(host));
  if (!cursor) return fail(cursor.error());
  std::vector<bool> privColumn;
  for (const auto& name : cursor->columns())
    privColumn.push_back(lowerAscii(name).ends_with("_priv"));
  bool global = false;
  for (;;) {
    auto row = cursor->next();
    if (!row) return fail(row.error());
    if (!*row) break;
    for (size_t i = 0; i < (*row)->size() && i < privColumn.size(); ++i) {
      const auto& cell = (**row)[i];
      if (privColumn[i] && !cell.null && (cell.bytes == "Y" || cell.bytes == "y")) global = true;
    }
  }
  if (global) return true;
  // A grant on the server's own tables (mysql.user, or a pattern covering
  // the mysql database) makes an administrator in effect, as a role
  // holding one does.
  auto system = mysqlReaches(conn, "mysql");
  if (!system) return fail(system.error());
  if (std::any_of(system->begin(), system->end(),
                  [&](const Reach& r) { return r.user == user && r.host == host; }))
    return true;
  const std::vector<std::string> account = {std::string(user), std::string(host)};
  auto proxy = countsAny(
      conn, "SELECT COUNT(*) FROM mysql.proxies_priv WHERE User = ? AND Host = ?", account);
  if (!proxy) return fail(proxy.error());
  if (*proxy) return true;
  auto role = countsAny(
      conn, "SELECT COUNT(*) FROM mysql.roles_mapping WHERE User = ? AND Host = ?", account);
  return role && *role;
}

// Refuses what the editor must never change: a server account, or an
// existing account (of the hosts named) with rights above database level
// or on the server's own tables. Run before any statement, so that a
// refusal changes nothing.
Status checkEditable(Conn& conn, std::string_view user, const std::vector<std::string>& hosts) {
  if (isServerAccount(user)) return fail("不能在此修改 MySQL 的系统账号 " + std::string(user));
  for (const auto& host : hosts) {
    if (!mysqlAccountExists(conn, user, host)) continue;
    auto more = holdsMoreThanDatabases(conn, user, host);
    if (!more) return fail("查询账号权限失败: " + more.error().message);
    if (*more) {
      return fail("账号 " + std::string(user) + "@" + host +
                  " 拥有数据库级以上的权限（不是本库的独立账号），不能在此修改");
    }
  }
  return ok();
}

// A statement whose error 1141 counts as success.
Status runGrantChange(Conn& conn, const std::string& sql) {
  auto done = conn.exec(sql);
  if (!done && !isNoGrantErr(done.error())) return fail(done.error());
  return ok();
}

// The statements that withdraw one grant on the database from the account
// (a role: its name alone).
std::vector<std::string> revokeStatements(const Reach& r, std::string_view db) {
  const std::string from = r.isRole ? quoteLiteral(r.user) : mysqlAccountSpec(r.user, r.host);
  const std::string on = r.kind == ReachKind::kTable ? qualifiedName(db, r.target)
                                                     : mysqlclient::quoteIdent(r.target) + ".*";
  return {"REVOKE ALL PRIVILEGES ON " + on + " FROM " + from,
          "REVOKE GRANT OPTION ON " + on + " FROM " + from};
}

// Refuses, before anything changes, a withdrawal that would leave the user
// able to reach the database: through a grant that reaches other databases
// too (a pattern, a role, a role's global privilege), which is not this
// database's to withdraw, or through PUBLIC or an anonymous account, which
// reach every account.
Status checkWithdrawable(std::string_view user, const UserReaches& reaches, std::string_view db) {
  for (const auto& r : reaches.own) {
    const bool roleGlobal = r.kind == ReachKind::kGlobal && r.isRole;
    if (r.kind != ReachKind::kPattern && r.kind != ReachKind::kRole && !roleGlobal) continue;
    return fail("账号 " + std::string(user) + " 通过 " + reachNamed(r, db) +
                " 访问本库，该授权不只涉及本库，未作任何修改");
  }
  const bool role = !reaches.own.empty() && reaches.own.front().isRole;
  if (role || reaches.everyone.empty()) return ok();
  const Reach& e = reaches.everyone.front();
  return fail("账号 " + std::string(user) + " 仍可通过 " + reachHolder(e) + " 的授权 " +
              reachNamed(e, db) + " 访问本库（该授权对所有账号有效），请先移除它，未作任何修改");
}

// Withdraws the grants (all from the hosts they name), checks that none of
// those hosts reaches the database any more, and drops the accounts left
// with nothing; true when one was dropped.
Result<bool> withdrawReaches(Conn& conn, std::string_view db, std::string_view user,
                             const std::vector<Reach>& own) {
  for (const auto& r : own) {
    for (const auto& sql : revokeStatements(r, db)) {
      if (auto st = runGrantChange(conn, sql); !st) return fail(st.error());
    }
  }
  const std::vector<std::string> hosts = reachHosts(own);
  auto after = userReaches(conn, db, user);
  if (!after) return fail("查询现有授权失败: " + after.error().message);
  const auto left = fromHosts(std::move(after->own), hosts);
  if (!left.empty()) return fail("账号仍可通过 " + reachNamed(left.front(), db) + " 访问本库");
  bool anyDropped = false;
  for (const auto& host : hosts) {
    auto r = mysqlRevokeAndDropIfUnused(conn, db, user, host);
    if (!r) return fail(r.error());
    if (*r) anyDropped = true;
  }
  return anyDropped;
}

}  // namespace

Result<json::Value> mysqlAccountsList(Conn& conn, std::string_view db) {
  auto stored = mysqlStoredDbName(conn, db);
  if (!stored) return fail(stored.error());
  auto reaches = mysqlReaches(conn, *stored);
  if (!reaches) return fail(reaches.error());
  json::Value list = json::Value::array();
  const Reach* last = nullptr;
  for (const auto& r : *reaches) {
    // The server's own accounts reach every database; the panel keeps them.
    if (isServerAccount(r.user)) continue;
    if (!last || last->user != r.user || last->isRole != r.isRole) {
      json::Value rec = json::Value::object();
      rec["user"] = r.user;
      rec["hosts"] = json::Value::array();
      if (r.isRole) rec["role"] = true;
      // Listed apart: their grants reach every account.
      if (reachesEveryone(r)) rec["everyone"] = true;
      if (!r.isRole && r.user.empty()) rec["anonymous"] = true;
      list.push_back(std::move(rec));
    }
    last = &r;
    json::Value& rec = list.back();
    // A user holding both forms on one host is listed with it once.
    json::Value& hosts = rec["hosts"];
    if (!r.isRole && (hosts.empty() || hosts.back() != r.host)) hosts.push_back(r.host);
    // Any other way in is named, so that it is not taken for the panel's.
    if (r.kind != ReachKind::kDatabase || r.isRole) {
      if (!rec.contains("access")) rec["access"] = json::Value::array();
      std::string text = reachText(r, *stored);
      if (!r.isRole) text += " @ " + r.host;
      rec["access"].push_back(std::move(text));
    }
  }
  return list;
}

bool mysqlAccountExists(Conn& conn, std::string_view user, std::string_view host) {
  auto rows = conn.queryBound("SELECT COUNT(*) FROM mysql.user WHERE User = ? AND Host = ?",
                              {std::string(user), std::string(host)});
  if (!rows || rows->empty() || rows->front().empty() || !rows->front()[0]) return false;
  return *rows->front()[0] != "0";
}

Result<bool> mysqlRevokeAndDropIfUnused(Conn& conn, std::string_view db, std::string_view user,
                                        std::string_view host) {
  const std::string spec = mysqlAccountSpec(user, host);
  for (const auto& form : grantForms(db)) {
    const std::string target = mysqlclient::quoteIdent(form);
    for (std::string_view what : {"ALL PRIVILEGES", "GRANT OPTION"}) {
      const std::string sql = "REVOKE " + std::string(what) + " ON " + target + ".* FROM " + spec;
      if (auto st = runGrantChange(conn, sql); !st) return fail(st.error());
    }
  }
  {
    auto grants = conn.query("SHOW GRANTS FOR " + spec);
    if (!grants) return false;
    for (;;) {
      auto row = grants->next();
      if (!row || !*row) break;
      if ((*row)->empty()) continue;
      const std::string line = lowerAscii(trimSpace(mysqlclient::cellText((*row)->front())));
      if (!line.starts_with("grant usage")) return false;
    }
  }
  auto dropped = conn.exec("DROP USER " + spec);
  if (!dropped) return fail(dropped.error());
  return true;
}

Status checkAccountDB(std::string_view db) {
  if (isSystemDB(db)) return fail("系统数据库不支持账号管理");
  if (!safeIdent(db)) return fail("非法数据库名");
  return ok();
}

Result<std::string> mysqlAccountSave(const vq::config::MySQL& cfg, std::string_view db,
                                     const AccountSave& req) {
  if (auto st = checkAccountDB(db); !st) return fail(st.error());
  const std::string user(trimSpace(req.user));
  if (!safeMySQLUser(user)) return fail("账号名只能包含字母、数字、下划线、点和中划线，长度 1-32");
  if (req.password.size() > 64 || req.password.find_first_of("\r\n") != std::string::npos)
    return fail("密码长度需在 64 字符以内且不能包含换行");
  auto hosts = normaliseHosts(req.hosts);
  if (!hosts) return fail(hosts.error());

  auto conn = openPinged(cfg, "");
  if (!conn) return fail(conn.error());
  if (mysqlIsRole(*conn, user)) return fail(user + " 是角色，不能在此作为账号保存");
  auto stored = mysqlStoredDbName(*conn, db);
  if (!stored) return fail("查询现有授权失败: " + stored.error().message);
  auto reaches = userReaches(*conn, *stored, user);
  if (!reaches) return fail("查询现有授权失败: " + reaches.error().message);
  // The hosts left out are withdrawn as a removal withdraws them: every
  // grant that host holds on the database, or, when one cannot go, nothing.
  std::vector<std::string> dropped;
  for (const auto& host : reachHosts(reaches->own)) {
    if (std::find(hosts->begin(), hosts->end(), host) == hosts->end()) dropped.push_back(host);
  }
  const UserReaches leaving{.own = fromHosts(reaches->own, dropped), .everyone = reaches->everyone};
  if (!dropped.empty()) {
    if (auto st = checkWithdrawable(user, leaving, *stored); !st)
      return fail("授权主机 " + dropped.front() + " 无法移除：" + st.error().message);
  }
  std::vector<std::string> touched = *hosts;
  touched.insert(touched.end(), dropped.begin(), dropped.end());
  if (auto st = checkEditable(*conn, user, touched); !st) return fail(st.error());

  const std::string target = grantTarget(*stored);
  for (const auto& host : *hosts) {
    const std::string spec = mysqlAccountSpec(user, host);
    if (mysqlAccountExists(*conn, user, host)) {
      if (!req.password.empty()) {
        auto done =
            conn->exec("ALTER USER " + spec + " IDENTIFIED BY " + quoteLiteral(req.password));
        if (!done) return fail("修改密码失败: " + done.error().message);
      }
    } else {
      if (req.password.empty())
        return fail("新增授权主机时必须设置密码（密码将应用到该账号的所有授权主机）");
      auto done = conn->exec("CREATE USER IF NOT EXISTS " + spec + " IDENTIFIED BY " +
                             quoteLiteral(req.password));
      if (!done) return fail("创建账号失败: " + done.error().message);
    }
    auto granted = conn->exec("GRANT ALL PRIVILEGES ON " + target + ".* TO " + spec);
    if (!granted) return fail("授权失败: " + granted.error().message);
  }

  int removed = 0;
  std::string lastError;
  for (const auto& host : dropped) {
    if (auto r = withdrawReaches(*conn, *stored, user, fromHosts(leaving.own, {host}))) {
      ++removed;
    } else {
      lastError = host + ": " + r.error().message;
    }
  }
  std::string msg = "账号 " + user + " 已保存，授权主机 " + std::to_string(hosts->size()) + " 个";
  if (removed > 0) msg += "，移除 " + std::to_string(removed) + " 个";
  if (!lastError.empty()) msg += "；警告：移除旧授权失败: " + lastError;
  return msg;
}

Result<std::string> mysqlAccountDelete(const vq::config::MySQL& cfg, std::string_view db,
                                       std::string_view user) {
  if (isSystemDB(db)) return fail("系统数据库不支持账号管理");
  // The anonymous accounts are named by an empty user, which no path holds.
  if (!safeIdent(db) || (!user.empty() && !listedAccountName(user)))
    return fail("非法数据库名或账号名");
  const std::string holder = user.empty() ? "（匿名）" : std::string(user);
  auto conn = openPinged(cfg, "");
  if (!conn) return fail(conn.error());
  auto stored = mysqlStoredDbName(*conn, db);
  if (!stored) return fail("查询现有授权失败: " + stored.error().message);
  auto reaches = userReaches(*conn, *stored, user);
  if (!reaches) return fail("查询现有授权失败: " + reaches.error().message);
  if (reaches->own.empty()) {
    // Blanks at either end are a slip of typing unless an account has them.
    if (trimSpace(user) != user) return fail("非法数据库名或账号名");
    return fail(user.empty() ? "没有匿名账号拥有本库的授权" : "该账号没有本库的授权记录");
  }
  if (isServerAccount(user)) return fail("不能在此修改 MySQL 的系统账号 " + std::string(user));
  // Refused before anything changes: an account's global grant below (as
  // the editor refuses it), the rest here.
  if (auto st = checkWithdrawable(holder, *reaches, *stored); !st) return fail(st.error());
  if (auto st = checkEditable(*conn, user, reachHosts(reaches->own)); !st) return fail(st.error());
  auto anyDropped = withdrawReaches(*conn, *stored, user, reaches->own);
  if (!anyDropped) return fail("移除授权失败: " + anyDropped.error().message);
  std::string msg = "账号 " + holder + " 的本库授权已移除";
  if (*anyDropped) msg += "（账号已无其它权限，一并删除）";
  return msg;
}

Result<std::vector<std::string>> mysqlWithdrawDroppedDB(Conn& conn, std::string_view db) {
  auto reaches = mysqlReaches(conn, db);
  if (!reaches) return fail(reaches.error());
  std::vector<std::pair<std::string, std::string>> accounts;
  for (const auto& r : *reaches) {
    if (isServerAccount(r.user)) continue;
    if (r.kind != ReachKind::kDatabase && r.kind != ReachKind::kTable) continue;
    for (const auto& sql : revokeStatements(r, db)) {
      if (auto st = runGrantChange(conn, sql); !st) return fail(st.error());
    }
    if (!r.isRole) accounts.emplace_back(r.user, r.host);
  }
  for (const auto& [user, host] : accounts) {
    if (auto dropped = mysqlRevokeAndDropIfUnused(conn, db, user, host); !dropped)
      return fail(dropped.error());
  }
  auto left = mysqlReaches(conn, db);
  if (!left) return fail(left.error());
  std::vector<std::string> remain;
  for (const auto& r : *left) {
    if (isServerAccount(r.user) || r.kind == ReachKind::kGlobal) continue;
    remain.push_back(reachHolder(r) + " 的 " + reachNamed(r, db));
  }
  return remain;
}

Result<json::Value> mysqlAccountsGet(const vq::config::MySQL& cfg, std::string_view db) {
  if (isSystemDB(db)) return fail("系统数据库不支持账号管理");
  auto conn = openDB(cfg, db);
  if (!conn) return fail(conn.error());
  auto list = mysqlAccountsList(*conn, db);
  if (!list) return fail("查询账号失败: " + list.error().message);
  json::Value v = json::Value::object();
  v["database"] = std::string(db);
  v["accounts"] = std::move(*list);
  return v;
}

}  // namespace vq::features::mysql
