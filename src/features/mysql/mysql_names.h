#pragma once
// The rules for names that reach MySQL's SQL text: databases, tables and
// other objects taken from paths and bodies, account names and hosts, and
// the system databases that the panel never drops or hands out.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vq::features::mysql {

// 1 to 64 bytes, and no character (read as UTF-8, a byte that does not
// decode passing) below U+0020, U+007F or ';'. Guards database, table,
// column, view and event names before they are quoted.
bool safeIdent(std::string_view name);

// `db`.`name`, each quoted as an identifier.
std::string qualifiedName(std::string_view db, std::string_view name);

// information_schema, mysql, performance_schema and sys, in any letter case
// (the server is set up with case-insensitive names).
bool isSystemDB(std::string_view name);

// Backticks and ';' removed, line breaks made blanks, trimmed: a column type
// written into an ALTER statement. Quoted texts (the members of an ENUM or a
// SET) are kept exactly when every quote is closed.
std::string sanitizeDDLText(std::string_view text);

// 1 to 32 bytes of ASCII letters, digits, '_', '.' and '-'.
bool safeMySQLUser(std::string_view user);
// A name the server lists as an account or role, as it may be named again
// (always as a quoted literal): 1 to 384 bytes of UTF-8 (128 characters of
// up to three bytes), no control character.
bool listedAccountName(std::string_view user);
// 1 to 255 bytes of ASCII letters, digits, '.', '_', ':', '%' and '-'.
bool safeMySQLHost(std::string_view host);

// A save's host list: each entry trimmed and lower-cased (the server keeps
// host names in lower case, so a mixed-case entry would never be found
// among the hosts it holds), empty and repeated entries dropped, the first
// occurrence keeping its place; 1 to 16 must remain, each a safe host.
Result<std::vector<std::string>> normaliseHosts(const std::vector<std::string>& hosts);

// The database as grant statements and the grant table's Db column name
// it: '\', '_' and '%' escaped, since a database-level grant is a pattern
// in which '_' and '%' are wildcards (a grant on `a_b`.* would also cover
// axb, and one on `%`.* every database).
std::string grantPattern(std::string_view db);
// The pattern quoted as an identifier, for GRANT and REVOKE ... ON %s.*.
std::string grantTarget(std::string_view db);

}  // namespace vq::features::mysql
