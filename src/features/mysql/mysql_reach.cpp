// Finding every grant through which an account reaches a database.
#include "features/mysql/mysql_reach.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "features/mysql/mysql_names.h"

namespace vq::features::mysql {

using vq::mysqlclient::Conn;
using vq::mysqlclient::TextRow;

namespace {

// The global privileges that read or change a database's data or objects.
constexpr std::string_view kGlobalPrivileges[] = {
    "Select_priv",        "Insert_priv",      "Update_priv",    "Delete_priv",
    "Create_priv",        "Drop_priv",        "Alter_priv",     "Index_priv",
    "References_priv",    "Lock_tables_priv", "Show_view_priv", "Create_view_priv",
    "Execute_priv",       "Trigger_priv",     "Event_priv",     "Alter_routine_priv",
    "Create_routine_priv"};

std::string globalQuery() {
  std::string sql = "SELECT User, Host FROM mysql.user WHERE ";
  for (size_t i = 0; i < std::size(kGlobalPrivileges); ++i) {
    if (i) sql += " OR ";
    sql += std::string(kGlobalPrivileges[i]) + " = 'Y'";
  }
  return sql;
}

// True when the first n cells exist and none is NULL. Callers rely on it before they dereference
// those cells, and the size test must come first because begin() + n would otherwise pass the end.
bool full(const TextRow& row, size_t n) {
  if (row.size() < n) return false;
  return std::all_of(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n),
                     [](const auto& cell) { return cell.has_value(); });
}

// The server's roles; none on a server without them (its query fails).
std::set<std::string> roleNames(Conn& conn) {
  std::set<std::string> roles;
  auto rows = conn.queryRows("SELECT User FROM mysql.user WHERE is_role = 'Y'");
  if (!rows) return roles;
  for (const auto& row : *rows) {
    if (full(row, 1)) roles.insert(*row[0]);
  }
  return roles;
}

// The one key for both sorting and dropping duplicates, so equal entries end up side by side. It
// holds references into r and must not outlive it.
auto order(const Reach& r) {
  return std::tie(r.user, r.isRole, r.host, r.kind, r.target);
}

}  // namespace

// Collects direct grants first (database, table, global), then follows role membership, which
// starts from the roles already found. A failed grant query fails the call; a failed role query
// only leaves roles out.
Result<std::vector<Reach>> mysqlReaches(Conn& conn, std::string_view storedDb) {
  const std::set<std::string> roles = roleNames(conn);
  std::vector<Reach> out;
  // An entry counts as a role only with an empty host and a listed role name, so an account that
  // shares a role's name but has a host stays an account.
  auto add = [&](const std::string& user, const std::string& host, ReachKind kind,
                 std::string target) {
    out.push_back({.user = user,
                   .host = host,
                   .isRole = host.empty() && roles.contains(user),
                   .kind = kind,
                   .target = std::move(target)});
  };
  const std::string db(storedDb);
  // A Db value is a pattern ('_' and '%' wildcards, '\' escapes), as LIKE
  // reads it.
  auto dbRows = conn.queryBound("SELECT User, Host, Db FROM mysql.db WHERE ? LIKE Db", {db});
  if (!dbRows) return fail(dbRows.error());
  for (const auto& row : *dbRows) {
    if (!full(row, 3)) continue;
    // For the database a_b, both a\_b and the plain a_b count as its own grant, while a% is a
    // pattern.
    const bool own = *row[2] == grantPattern(db) || *row[2] == db;
    add(*row[0], *row[1], own ? ReachKind::kDatabase : ReachKind::kPattern, *row[2]);
  }
  // A column grant has its row here too, with the table's privileges empty.
  auto tables = conn.queryBound(
      "SELECT DISTINCT User, Host, Table_name FROM mysql.tables_priv WHERE Db = ?", {db});
  // Db is compared with = here, not LIKE, because table grants name their database literally.
  if (!tables) return fail(tables.error());
  for (const auto& row : *tables) {
    if (full(row, 3)) add(*row[0], *row[1], ReachKind::kTable, *row[2]);
  }
  auto global = conn.queryRows(globalQuery());
  if (!global) return fail(global.error());
  for (const auto& row : *global) {
    if (full(row, 2)) add(*row[0], *row[1], ReachKind::kGlobal, "");
  }
  // Whoever holds a role that reaches the database reaches it, through
  // roles granted to roles too.
  if (auto mapping = conn.queryRows("SELECT User, Host, Role FROM mysql.roles_mapping")) {
    // Names of the roles known to reach the database; the loop below adds to it.
    std::set<std::string> reaching;
    for (const auto& r : out) {
      if (r.isRole) reaching.insert(r.user);
    }
    std::set<std::tuple<std::string, std::string, std::string>> held;
    // Passes repeat until one adds nothing, so row order does not matter. Say role a reaches the
    // database and the rows are (u, h, b), then (b, '', a): pass one skips u and adds b, pass two
    // adds u through b, pass three finds nothing and ends.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& row : *mapping) {
        if (!full(row, 3) || !reaching.contains(*row[2])) continue;
        // Each membership is added once; without this the same rows would match on every pass and
        // the loop would not end.
        if (!held.emplace(*row[0], *row[1], *row[2]).second) continue;
        add(*row[0], *row[1], ReachKind::kRole, *row[2]);
        // back() is the entry just added. Only a role can pass its reach on to other holders.
        if (out.back().isRole) reaching.insert(*row[0]);
        grew = true;
      }
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Reach& a, const Reach& b) { return order(a) < order(b); });
  // unique drops only neighbours that are equal, so the sort above has to come first.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Reach& a, const Reach& b) { return order(a) == order(b); }),
            out.end());
  return out;
}

// Database and pattern grants show the stored Db value with its escapes, such as `a\_b`.*;
// storedDb is used only for table grants.
std::string reachText(const Reach& r, std::string_view storedDb) {
  switch (r.kind) {
    case ReachKind::kDatabase:
    case ReachKind::kPattern:
      return mysqlclient::quoteIdent(r.target) + ".*";
    case ReachKind::kTable:
      return qualifiedName(storedDb, r.target);
    case ReachKind::kGlobal:
      return "*.*";
    case ReachKind::kRole:
      return "角色 " + r.target;
  }
  return "";
}

// The isRole test keeps an ordinary account named PUBLIC from counting as the role.
bool reachesEveryone(const Reach& r) {
  return (r.isRole && r.user == "PUBLIC") || (!r.isRole && r.user.empty());
}

// The host is shown only for the anonymous account, so a user with grants on two hosts gives the
// same text for both.
std::string reachHolder(const Reach& r) {
  if (!r.isRole && r.user.empty()) return "匿名账号 ''@'" + r.host + "'";
  return r.user;
}

bool mysqlIsRole(Conn& conn, std::string_view name) {
  // Queries the server on each call. The match is case-sensitive, and a failed query answers false
  // just like an unknown name.
  return roleNames(conn).contains(std::string(name));
}

}  // namespace vq::features::mysql
