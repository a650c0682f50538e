#pragma once
// Connections to the local MySQL server as its root account, on MariaDB
// Connector/C: TCP to 127.0.0.1 at the configured port, utf8mb4, 5 seconds
// to connect and 60 to read or write. A handle connects on its first ping,
// query or statement and closes its connection when it goes; no handle
// outlives the request that opened it, and nothing is pooled.
//
// Server errors read "Error %d (%s): %s" (number, SQL state, message);
// failures of the connection itself read as the client library words them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "util/error.h"

namespace vq::mysqlclient {

// The kind of an error the server sent (a refused login, a bad statement):
// the server is there and answers.
inline constexpr std::string_view kServerAnswered = "mysql_server_answered";

// The connection description of one handle.
struct Settings {
  std::string host = "127.0.0.1";
  int64_t port = 3306;
  std::string user = "root";
  std::string password;
  std::string database;  // the default database; empty for none
  bool multiStatements = false;
  std::chrono::seconds connectTimeout{5};
  std::chrono::seconds readTimeout{60};
  std::chrono::seconds writeTimeout{60};
};

Settings dsn(const config::MySQL& cfg, std::string password, std::string database,
             bool multiStatements);

// One value of a result row as the server sent it. Views point into the
// cursor's current row and hold until its next row is asked for.
struct Cell {
  bool null = false;
  std::string_view bytes;
  int type = 0;  // the column's wire type (enum_field_types)
  bool unsignedCol = false;
};
// The value as a JSON value by its column type: integers (unsigned 64-bit
// for an unsigned BIGINT), floats and doubles as numbers, dates and times
// of day as "YYYY-MM-DD HH:MM:SS", NULL as null, all else as its bytes.
json::Value cellJSON(const Cell& c);
// The value's text; an empty text for NULL.
std::string cellText(const Cell& c);

class Conn;

// The rows of one result, read from the server one at a time. Closing it
// before the end either reads the rest away (close) or, for a result that
// may be huge, gives the connection up (abandon): the handle is unusable
// afterwards, which suits a caller that is done with it. A cursor reads
// through its handle's connection: it goes before the handle does, and the
// handle takes no other command while the cursor is open.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  const std::vector<std::string>& columns() const { return columns_; }
  // The next row, none at the end; a failure while reading ends the rows.
  Result<std::optional<std::vector<Cell>>> next();
  void close();
  void abandon();

 private:
  friend class Conn;
  struct Impl;
  explicit Cursor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> columns_;
};

// A row read whole: each value's text, none for NULL.
using TextRow = std::vector<std::optional<std::string>>;

class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Connects when not yet connected, else asks the server whether it is
  // still there.
  Status ping();
  // Runs the text (several statements when the handle allows them), reads
  // away any rows it returns and gives the affected-row count of its last
  // statement (0 for one that returned rows).
  Result<uint64_t> exec(std::string_view sql);
  // Runs the text and gives the rows of its first result.
  Result<Cursor> query(std::string_view sql);
  // Runs the text and gives every row of its first result as texts (dates
  // and times as cellText writes them).
  Result<std::vector<TextRow>> queryRows(std::string_view sql);
  // A prepared statement with the values bound to its "?" in order; every
  // row read whole.
  Result<std::vector<TextRow>> queryBound(std::string_view sql,
                                          const std::vector<std::string>& params);

 private:
  friend Result<Conn> openSettings(const Settings& s);
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A handle for the description; fails only when the client library refuses
// it. Nothing is connected yet.
Result<Conn> openSettings(const Settings& s);
// As root with the configured root password on the database (empty: none), several
// statements per request allowed.
Result<Conn> open(const config::MySQL& cfg, std::string database);
Result<Conn> openWith(const config::MySQL& cfg, std::string password, std::string database,
                      bool multiStatements);

// `name` between backticks, every backtick in it doubled.
std::string quoteIdent(std::string_view name);
// Backslashes doubled, then single quotes doubled, between single quotes.
std::string quoteLiteral(std::string_view text);

// ALTER USER 'root'@'localhost' IDENTIFIED BY the new password, on a handle
// opened with the current one; a failure to connect surfaces here.
Status setRootPassword(const config::MySQL& cfg, const std::string& current,
                       const std::string& next);

}  // namespace vq::mysqlclient
