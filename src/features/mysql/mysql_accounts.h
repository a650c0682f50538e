#pragma once
// A database's own MySQL accounts: user names granted every privilege on
// that one database from a list of hosts, all of one user's hosts with the
// same password. The server's grant tables are the only store.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "mysqlclient/client.h"
#include "util/error.h"

namespace vq::features::mysql {

// 'user'@'host', both as string literals.
std::string mysqlAccountSpec(std::string_view user, std::string_view host);
// The server's error 1141: the account holds no such grant.
bool isNoGrantErr(const Error& e);

// The database name as the server keeps it in its grant tables: lower-cased
// when the server folds names (lower_case_table_names, which the panel's
// own configuration sets), else as given. Every look-up and grant uses it,
// so that a database reached as Shop2 finds the grants stored for shop2.
Result<std::string> mysqlStoredDbName(mysqlclient::Conn& conn, std::string_view db);

// The accounts with a grant on the database (named in any letter case), users
// sorted and each user's hosts sorted as the server collates them: [{user,
// hosts}].
Result<json::Value> mysqlAccountsList(mysqlclient::Conn& conn, std::string_view db);
// Whether the server has the account; a failed look-up counts as absent.
bool mysqlAccountExists(mysqlclient::Conn& conn, std::string_view user, std::string_view host);
// Withdraws the account's rights on the database (named as the server
// stores it) and drops the account when it holds nothing else; true when it
// was dropped.
Result<bool> mysqlRevokeAndDropIfUnused(mysqlclient::Conn& conn, std::string_view db,
                                        std::string_view user, std::string_view host);

// The database of an account route: no system database
// ("系统数据库不支持账号管理") and a safe name ("非法数据库名").
Status checkAccountDB(std::string_view db);

struct AccountSave {
  std::string user;
  std::string password;
  std::vector<std::string> hosts;
};
// Creates or updates the account on every listed host and withdraws the
// hosts it no longer lists; the success message.
Result<std::string> mysqlAccountSave(const vq::config::MySQL& cfg, std::string_view db,
                                     const AccountSave& req);
// Withdraws the user's rights on the database on every host (an empty
// user: the anonymous accounts'), or refuses, changing nothing, when the
// user could still reach it afterwards.
Result<std::string> mysqlAccountDelete(const vq::config::MySQL& cfg, std::string_view db,
                                       std::string_view user);
// After a database was dropped: withdraws every grant on its name (named
// as the server stores it) that the database and its tables had, so that
// a new database of that name starts with no one's access, and drops the
// accounts left with nothing. Gives the grants that would still reach such
// a database (patterns, roles; administrators' global ones aside), named.
Result<std::vector<std::string>> mysqlWithdrawDroppedDB(mysqlclient::Conn& conn,
                                                        std::string_view db);
// {database, accounts} of a database that exists.
Result<json::Value> mysqlAccountsGet(const vq::config::MySQL& cfg, std::string_view db);

}  // namespace vq::features::mysql
