// The column editor's statements.
#include "features/mysql/mysql_columns.h"

#include <vector>

#include "features/mysql/mysql_names.h"
#include "features/mysql/mysql_server.h"
#include "mysqlclient/client.h"
#include "util/text.h"

namespace vq::server {

using mysqlclient::quoteIdent;
using mysqlclient::quoteLiteral;

void fields(json::Fields& f, ColumnReq& c) {
  f("name", c.name)("type", c.type)("nullable", c.nullable)("unsigned", c.unsignedType)(
      "default", c.defaultValue)("defaultNull", c.defaultNull)("defaultCurTS", c.defaultCurTS)(
      "autoIncrement", c.autoIncrement)("primaryKey", c.primaryKey)("comment", c.comment)(
      "position", c.position)("after", c.after);
}

namespace {

constexpr std::string_view kBadName = "非法表名或字段名";
constexpr std::string_view kNoType = "字段类型不能为空";

std::string defaultClause(const ColumnReq& c) {
  if (c.defaultCurTS) return "DEFAULT CURRENT_TIMESTAMP";
  if (c.defaultNull) return "DEFAULT NULL";
  const std::string_view value = trimSpace(c.defaultValue);
  if (value.empty()) return "";
  return "DEFAULT " + quoteLiteral(value);
}

// Runs one ALTER TABLE on the database; failures read prefix + the
// server's words.
Result<json::Value> runAlter(const config::MySQL& cfg, std::string_view db, const std::string& ddl,
                             std::string_view failPrefix, std::string message, bool withDDL) {
  auto conn = openDB(cfg, db);
  if (!conn) return fail(conn.error());
  if (auto done = conn->exec(ddl); !done) {
    return fail(std::string(failPrefix) + done.error().message);
  }
  json::Value v = json::Value::object();
  v["message"] = std::move(message);
  if (withDDL) v["ddl"] = ddl;
  return v;
}

}  // namespace

std::string buildColumnDef(const ColumnReq& c) {
  std::vector<std::string> parts;
  parts.push_back(sanitizeDDLText(c.type));
  if (c.unsignedType && !lowerAscii(c.type).contains("unsigned")) parts.emplace_back("UNSIGNED");
  parts.emplace_back(c.nullable ? "NULL" : "NOT NULL");
  if (std::string d = defaultClause(c); !d.empty()) parts.push_back(std::move(d));
  if (c.autoIncrement) parts.emplace_back("AUTO_INCREMENT");
  if (c.primaryKey) parts.emplace_back("PRIMARY KEY");
  if (!trimSpace(c.comment).empty()) parts.push_back("COMMENT " + quoteLiteral(c.comment));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string buildPosition(const ColumnReq& c) {
  if (c.position == "FIRST") return " FIRST";
  if (c.position == "AFTER" && safeIdent(c.after)) return " AFTER " + quoteIdent(c.after);
  return "";
}

Result<json::Value> mysqlAddColumn(const config::MySQL& cfg, std::string_view db,
                                   std::string_view table, const ColumnReq& c) {
  if (!safeIdent(table) || !safeIdent(c.name)) return fail(std::string(kBadName));
  if (trimSpace(c.type).empty()) return fail(std::string(kNoType));
  const std::string ddl = "ALTER TABLE " + qualifiedName(db, table) + " ADD COLUMN " +
                          quoteIdent(c.name) + " " + buildColumnDef(c) + buildPosition(c);
  return runAlter(cfg, db, ddl, "新增字段失败: ", "字段 " + c.name + " 已添加", true);
}

Result<json::Value> mysqlModifyColumn(const config::MySQL& cfg, std::string_view db,
                                      std::string_view table, std::string_view column,
                                      const ColumnReq& c) {
  if (!safeIdent(table) || !safeIdent(column) || !safeIdent(c.name)) {
    return fail(std::string(kBadName));
  }
  if (trimSpace(c.type).empty()) return fail(std::string(kNoType));
  std::string ddl = "ALTER TABLE " + qualifiedName(db, table);
  if (c.name == column) {
    ddl += " MODIFY COLUMN " + quoteIdent(c.name);
  } else {
    ddl += " CHANGE COLUMN " + quoteIdent(column) + " " + quoteIdent(c.name);
  }
  ddl += " " + buildColumnDef(c) + buildPosition(c);
  return runAlter(cfg, db, ddl, "修改字段失败: ", "字段 " + c.name + " 已更新", true);
}

Result<json::Value> mysqlDropColumn(const config::MySQL& cfg, std::string_view db,
                                    std::string_view table, std::string_view column) {
  if (!safeIdent(table) || !safeIdent(column)) return fail(std::string(kBadName));
  const std::string ddl =
      "ALTER TABLE " + qualifiedName(db, table) + " DROP COLUMN " + quoteIdent(column);
  return runAlter(cfg, db, ddl, "删除字段失败: ", "字段 " + std::string(column) + " 已删除", false);
}

}  // namespace vq::server
