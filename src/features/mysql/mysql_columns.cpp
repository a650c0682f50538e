// The column editor's statements.
#include "features/mysql/mysql_columns.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "features/mysql/mysql_names.h"
#include "features/mysql/mysql_server.h"
#include "mysqlclient/client.h"
#include "util/text.h"

namespace vq::features::mysql {

using vq::mysqlclient::quoteIdent;
using vq::mysqlclient::quoteLiteral;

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

// Whether the text holds only the characters of a server's name for a
// collation or a function.
bool plainWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
  });
}

// Types that carry a collation, and those that may update themselves.
constexpr std::string_view kCollatedTypes[] = {"char",       "varchar",  "tinytext", "text",
                                               "mediumtext", "longtext", "enum",     "set"};
constexpr std::string_view kSelfUpdatingTypes[] = {"timestamp", "datetime"};

// The type's leading word in lower case: "varchar" of "VARCHAR(10) BINARY".
std::string typeWord(std::string_view type) {
  const std::string lower = lowerAscii(trimSpace(type));
  size_t end = 0;
  while (end < lower.size() && lower[end] >= 'a' && lower[end] <= 'z') ++end;
  return lower.substr(0, end);
}

template <size_t N>
bool isOneOf(const std::string& word, const std::string_view (&table)[N]) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

// The statement's result; failures read prefix + the server's words.
Result<json::Value> alterResult(mysqlclient::Conn& conn, const std::string& ddl,
                                std::string_view failPrefix, std::string message, bool withDDL) {
  if (auto done = conn.exec(ddl); !done) {
    return fail(std::string(failPrefix) + done.error().message);
  }
  json::Value v = json::Value::object();
  v["message"] = std::move(message);
  if (withDDL) v["ddl"] = ddl;
  return v;
}

// Runs one ALTER TABLE on the database.
Result<json::Value> runAlter(const vq::config::MySQL& cfg, std::string_view db,
                             const std::string& ddl, std::string_view failPrefix,
                             std::string message, bool withDDL) {
  auto conn = openDB(cfg, db);
  if (!conn) return fail(conn.error());
  return alterResult(*conn, ddl, failPrefix, std::move(message), withDDL);
}

// What the column keeps through a change to the given type; nothing when
// the column is not found (the ALTER then reports it).
KeptAttributes currentAttributes(mysqlclient::Conn& conn, std::string_view db,
                                 std::string_view table, std::string_view column,
                                 std::string_view type) {
  auto rows = conn.queryRows("SHOW FULL COLUMNS FROM " + qualifiedName(db, table));
  if (!rows) return {};
  // Field, Type, Collation, Null, Key, Default, Extra, ...; column names
  // are compared as the server does, without regard to letter case.
  for (const auto& row : *rows) {
    if (row.size() < 7 || !row[0] || lowerAscii(*row[0]) != lowerAscii(column)) continue;
    return keptAttributes(type, row[2], row[6].value_or(""));
  }
  return {};
}

}  // namespace

KeptAttributes keptAttributes(std::string_view type, const std::optional<std::string>& collation,
                              std::string_view extra) {
  KeptAttributes kept;
  const std::string word = typeWord(type);
  const std::string lowerType = lowerAscii(type);
  const bool statesCharset = lowerType.contains("collate") || lowerType.contains("charset") ||
                             lowerType.contains("character set");
  if (collation && plainWord(*collation) && isOneOf(word, kCollatedTypes) && !statesCharset)
    kept.collation = *collation;
  // Extra reads "on update current_timestamp()" (MariaDB) or
  // "on update CURRENT_TIMESTAMP" (MySQL), a precision perhaps in the
  // parentheses.
  const std::string lowerExtra = lowerAscii(extra);
  constexpr std::string_view kOnUpdate = "on update ";
  if (const size_t at = lowerExtra.find(kOnUpdate); at != std::string::npos &&
                                                    isOneOf(word, kSelfUpdatingTypes) &&
                                                    !lowerType.contains("on update")) {
    std::string_view fn = std::string_view(extra).substr(at + kOnUpdate.size());
    fn = fn.substr(0, fn.find(' '));
    const std::string_view name = fn.substr(0, fn.find('('));
    std::string_view args = fn.substr(name.size());
    const bool argsPlain =
        args.empty() || (args.size() >= 2 && args.front() == '(' && args.back() == ')' &&
                         std::all_of(args.begin() + 1, args.end() - 1,
                                     [](char ch) { return ch >= '0' && ch <= '9'; }));
    if (plainWord(name) && argsPlain) kept.onUpdate = std::string(fn);
  }
  return kept;
}

std::string buildColumnDef(const ColumnReq& c, const KeptAttributes& kept) {
  std::vector<std::string> parts;
  parts.push_back(sanitizeDDLText(c.type));
  if (c.unsignedType && !lowerAscii(c.type).contains("unsigned")) parts.emplace_back("UNSIGNED");
  if (!kept.collation.empty()) parts.push_back("COLLATE " + kept.collation);
  parts.emplace_back(c.nullable ? "NULL" : "NOT NULL");
  if (std::string d = defaultClause(c); !d.empty()) parts.push_back(std::move(d));
  if (!kept.onUpdate.empty()) parts.push_back("ON UPDATE " + kept.onUpdate);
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

Result<json::Value> mysqlAddColumn(const vq::config::MySQL& cfg, std::string_view db,
                                   std::string_view table, const ColumnReq& c) {
  if (!safeIdent(table) || !safeIdent(c.name)) return fail(std::string(kBadName));
  if (trimSpace(c.type).empty()) return fail(std::string(kNoType));
  const std::string ddl = "ALTER TABLE " + qualifiedName(db, table) + " ADD COLUMN " +
                          quoteIdent(c.name) + " " + buildColumnDef(c) + buildPosition(c);
  return runAlter(cfg, db, ddl, "新增字段失败: ", "字段 " + c.name + " 已添加", true);
}

Result<json::Value> mysqlModifyColumn(const vq::config::MySQL& cfg, std::string_view db,
                                      std::string_view table, std::string_view column,
                                      const ColumnReq& c) {
  if (!safeIdent(table) || !safeIdent(column) || !safeIdent(c.name)) {
    return fail(std::string(kBadName));
  }
  if (trimSpace(c.type).empty()) return fail(std::string(kNoType));
  auto conn = openDB(cfg, db);
  if (!conn) return fail(conn.error());
  const KeptAttributes kept = currentAttributes(*conn, db, table, column, c.type);
  std::string ddl = "ALTER TABLE " + qualifiedName(db, table);
  if (c.name == column) {
    ddl += " MODIFY COLUMN " + quoteIdent(c.name);
  } else {
    ddl += " CHANGE COLUMN " + quoteIdent(column) + " " + quoteIdent(c.name);
  }
  ddl += " " + buildColumnDef(c, kept) + buildPosition(c);
  return alterResult(*conn, ddl, "修改字段失败: ", "字段 " + c.name + " 已更新", true);
}

Result<json::Value> mysqlDropColumn(const vq::config::MySQL& cfg, std::string_view db,
                                    std::string_view table, std::string_view column) {
  if (!safeIdent(table) || !safeIdent(column)) return fail(std::string(kBadName));
  const std::string ddl =
      "ALTER TABLE " + qualifiedName(db, table) + " DROP COLUMN " + quoteIdent(column);
  return runAlter(cfg, db, ddl, "删除字段失败: ", "字段 " + std::string(column) + " 已删除", false);
}

}  // namespace vq::features::mysql
