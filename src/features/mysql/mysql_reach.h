#pragma once
// Which accounts and roles can reach a database, and through which grant:
// a database-level grant on its name (the panel's own form, or a pattern
// such as `wp%`.* that also covers it), a grant on one of its tables or
// columns, a global privilege, or a role that reaches it.

#include <string>
#include <string_view>
#include <vector>

#include "mysqlclient/client.h"
#include "util/error.h"

namespace vq::features::mysql {

enum class ReachKind {
  kDatabase,  // ON `db`.*, the form the panel writes (or the plain name)
  kPattern,   // ON `pattern`.* whose wildcards cover the database
  kTable,     // ON `db`.`table`, or columns of it
  kGlobal,    // ON *.*
  kRole,      // a role held that reaches the database
};

struct Reach {
  std::string user;
  std::string host;  // empty for a role
  bool isRole = false;
  ReachKind kind = ReachKind::kDatabase;
  std::string target;  // the Db pattern, the table or the role's name
};

// Every grant through which an account or role reaches the database (named
// as the server stores it), in the order user, host, kind.
Result<std::vector<Reach>> mysqlReaches(mysqlclient::Conn& conn, std::string_view storedDb);

// The grant as the page shows it: `db`.*, `wp%`.*, `db`.`t`, *.*, or
// 角色 name.
std::string reachText(const Reach& r, std::string_view storedDb);

// PUBLIC's grants reach every account, and an anonymous account (no user
// name) lets in every user name that has no account of its own on its
// host: either holder's grant on the database counts as every account's.
bool reachesEveryone(const Reach& r);
// Who holds the grant, as the answers name it: PUBLIC, 匿名账号 ''@'host',
// or the user.
std::string reachHolder(const Reach& r);

// Whether the name is a role of the server (MariaDB's; a server without
// roles has none).
bool mysqlIsRole(mysqlclient::Conn& conn, std::string_view name);

}  // namespace vq::features::mysql
