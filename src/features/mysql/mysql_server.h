#pragma once
// The MySQL server as a whole: its status, the one-time initialisation of
// its data folder, the database list, creating and dropping databases and
// the free SQL console. Every operation opens its own handle (as root, on
// 127.0.0.1 at the configured port) and closes it before it returns;
// nothing is kept between requests.
//
// Failures are answered 400 with their text, except those of kind
// kMySQLServerFault, which are answered 500.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "mysqlclient/client.h"
#include "services/manager.h"
#include "util/error.h"

namespace vq::features::mysql {

namespace fs = std::filesystem;

inline constexpr std::string_view kMySQLServerFault = "mysql_server_fault";
// A failure answered 500.
std::unexpected<Error> serverFault(std::string message);

// A handle on the database (empty: none), connected: refused by the client
// library (500), or the ping failed ("无法连接 MySQL: ", 400).
Result<mysqlclient::Conn> openPinged(const vq::config::MySQL& cfg, std::string database);
// The same for a database named in a request path, which must pass
// safeIdent ("非法数据库名").
Result<mysqlclient::Conn> openDB(const vq::config::MySQL& cfg, std::string_view database);

// Rows of a result as JSON values, at most `limit` of them and no more
// than kScanByteLimit bytes of values; truncated is true exactly when a
// further row existed (sizeTruncated when the bytes stopped it), and the
// rest of the result is then given up without being read (the cursor's
// handle with it).
inline constexpr size_t kScanByteLimit = size_t{64} << 20;
struct ScannedRows {
  json::Value columns = json::Value::array();
  json::Value rows = json::Value::array();
  bool truncated = false;
  bool sizeTruncated = false;
};
Result<ScannedRows> mysqlScanRows(mysqlclient::Cursor& cursor, size_t limit,
                                  size_t byteLimit = kScanByteLimit);
// columns, rows, truncated, and, when the bytes cut the rows, sizeTruncated
// and sizeLimit (bytes), into the reply.
void putScannedRows(json::Value& reply, ScannedRows&& scanned);

// What the status reply is made of, taken under the configuration lock.
struct MySQLStatusFacts {
  vq::services::Info info;
  bool initialized = false;
  vq::config::MySQL cfg;
};
// installed, running, initialized, port, path, version, error and
// databaseCount; the server is asked only while it runs.
json::Value mysqlStatus(const MySQLStatusFacts& facts);

// Initialises the data folder when needed, starts the server, waits for its
// port, keeps root@localhost as the only root account and sets the
// configured root password. Takes the configuration lock itself for the
// service manager's part.
Result<std::string> mysqlInitialise(vq::services::Manager& mgr, vq::config::Shared& shared);

// name and system of every database, in the server's order.
Result<json::Value> mysqlDatabases(const vq::config::MySQL& cfg);
// What a backup script needs to reach this server: the option file the
// panel keeps the connection in (optionFile) and the dump program of the
// component folder (dump). Paths only: the password stays in the file.
json::Value mysqlBackupPaths(const fs::path& root, const vq::config::Config& cfg);
// The success messages of creating and dropping.
Result<std::string> mysqlCreateDB(const vq::config::MySQL& cfg, std::string_view name);
Result<std::string> mysqlDropDB(const vq::config::MySQL& cfg, const std::string& name);

}  // namespace vq::features::mysql
