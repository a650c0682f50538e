#pragma once
// Looking into one database: its tables with their estimated sizes, views,
// events and accounts; a table's columns, first rows and creation
// statement. Read only; each call opens its handle on the database and
// closes it before it returns.

#include <string_view>

#include "config/config.h"
#include "json/json.h"
#include "util/error.h"

namespace vq::features::mysql {

// At most this many rows of a table are shown; one more is asked for to
// tell whether there are more.
inline constexpr size_t kTableDataRows = 200;

// {database, tables, views, events, accounts}.
Result<json::Value> mysqlObjects(const vq::config::MySQL& cfg, std::string_view db);
// {database, table, columns}.
Result<json::Value> mysqlTableColumns(const vq::config::MySQL& cfg, std::string_view db,
                                      std::string_view table);
// {database, table, columns, rows, truncated}.
Result<json::Value> mysqlTableData(const vq::config::MySQL& cfg, std::string_view db,
                                   std::string_view table);
// {name, ddl}.
Result<json::Value> mysqlTableDDL(const vq::config::MySQL& cfg, std::string_view db,
                                  std::string_view table);

}  // namespace vq::features::mysql
