#pragma once
// Adding, changing and dropping one column of a table. The page describes
// a column by a few fields instead of SQL; one ALTER TABLE is built from
// that description, run at once and answered with the statement it ran.
// A change rewrites only what the description changed from the column as
// it was listed: every other clause of the server's own definition (a
// default expression, GENERATED, CHECK, INVISIBLE, the collation, ON
// UPDATE) is written back as the server wrote it, so that a column saved
// unchanged keeps its definition byte for byte (secondary indexes are the
// table's and stay anyway).

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "features/mysql/mysql_column_text.h"
#include "json/json.h"
#include "util/error.h"

namespace vq::features::mysql {

struct ColumnReq {
  std::string name;
  std::string type;
  bool nullable = false;
  bool unsignedType = false;
  std::string defaultValue;
  bool defaultNull = false;
  bool defaultCurTS = false;
  bool autoIncrement = false;
  bool primaryKey = false;
  std::string comment;
  std::string position;  // "FIRST", "AFTER", anything else: the end
  std::string after;
};
void fields(json::Fields& f, ColumnReq& c);

// What a changed column keeps of its current definition: its collation and
// its ON UPDATE function (empty: none), as the server reports them.
struct KeptAttributes {
  std::string collation;
  std::string onUpdate;
};
// The attributes of the column (its SHOW FULL COLUMNS Collation and Extra)
// that a definition of the given type text does not state itself.
KeptAttributes keptAttributes(std::string_view type, const std::optional<std::string>& collation,
                              std::string_view extra);

// A column as SHOW FULL COLUMNS lists it, which the page shows and sends
// back; default is meaningful when hasDefault.
struct ListedColumn {
  std::string type;
  bool nullable = false;
  std::string key;
  bool hasDefault = false;
  std::string defaultValue;
  std::string extra;
  std::string comment;
};

// The definition for a change of a column whose current definition is
// `current` (splitColumnText) and that was listed as `listed`: each clause
// the description leaves as listed is kept as written, each one it changed
// is written from the description, new ones before a CHECK (which the
// server takes only last).
std::string buildChangedColumnDef(const ColumnReq& c, const ListedColumn& listed,
                                  const ColumnText& current, const KeptAttributes& kept);

// The type and its attributes, one blank between them, e.g.
// INT UNSIGNED NOT NULL DEFAULT '0' COMMENT '年龄'. Defaults are always
// string literals; the server converts them to the column's type.
std::string buildColumnDef(const ColumnReq& c, const KeptAttributes& kept = {});
// " FIRST", " AFTER `col`", or nothing (a refused or empty `after` too),
// which leaves a changed column in its place.
std::string buildPosition(const ColumnReq& c);

// {message, ddl}. A bad table or column name is refused before anything
// is connected.
Result<json::Value> mysqlAddColumn(const vq::config::MySQL& cfg, std::string_view db,
                                   std::string_view table, const ColumnReq& c);
// MODIFY when the name is the same byte for byte, else CHANGE (so a change
// of letter case alone renames).
Result<json::Value> mysqlModifyColumn(const vq::config::MySQL& cfg, std::string_view db,
                                      std::string_view table, std::string_view column,
                                      const ColumnReq& c);
// {message}.
Result<json::Value> mysqlDropColumn(const vq::config::MySQL& cfg, std::string_view db,
                                    std::string_view table, std::string_view column);

}  // namespace vq::features::mysql
