// The column editor's statements.
#include "features/mysql/mysql_columns.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "features/mysql/mysql_names.h"
#include "features/mysql/mysql_server.h"
#include "mysqlclient/client.h"
#include "util/text.h"

namespace vq::features::mysql {

using vq::mysqlclient::quoteIdent;
using vq::mysqlclient::quoteLiteral;

// Ties the request's JSON keys to the members. The keys "unsigned" and "default" are C++ keywords,
// hence the differing member names.
void fields(json::Fields& f, ColumnReq& c) {
  f("name", c.name)("type", c.type)("nullable", c.nullable)("unsigned", c.unsignedType)(
      "default", c.defaultValue)("defaultNull", c.defaultNull)("defaultCurTS", c.defaultCurTS)(
      "autoIncrement", c.autoIncrement)("primaryKey", c.primaryKey)("comment", c.comment)(
      "position", c.position)("after", c.after);
}

namespace {

constexpr std::string_view kBadName = "非法表名或字段名";
constexpr std::string_view kNoType = "字段类型不能为空";

// The first that applies wins: the current time, then NULL, then the text. A blank text writes no
// clause at all, and any other is trimmed and written as a string literal, never as an expression.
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
  // The empty text is refused by name, since all_of holds for an empty range.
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

// Reads cells by their place in SHOW FULL COLUMNS, so the row must have at least nine. An SQL NULL
// default leaves hasDefault false, which tells it from a default of the empty string, where the
// text is empty too.
ListedColumn listedColumn(const mysqlclient::TextRow& row) {
  auto text = [&](size_t i) { return row[i].value_or(""); };
  return {.type = text(1),
          .nullable = text(3) == "YES",
          .key = text(4),
          .hasDefault = row[5].has_value(),
          .defaultValue = text(5),
          .extra = text(6),
          .comment = text(8)};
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

// The column as the server has it: as listed, what a change of type keeps,
// and its own definition (none when the server's SHOW CREATE TABLE does not
// show it, as a server of another kind might not). None when the column is
// not found (the ALTER then reports it).
struct CurrentColumn {
  ListedColumn listed;
  KeptAttributes kept;
  std::optional<ColumnText> text;
};

// The type is the one asked for, not the present one: what is kept depends on whether the new type
// can carry it. A failure of the first query gives none, while a failure of the second only leaves
// the text unset.
std::optional<CurrentColumn> currentColumn(mysqlclient::Conn& conn, std::string_view db,
                                           std::string_view table, std::string_view column,
                                           std::string_view type) {
  auto rows = conn.queryRows("SHOW FULL COLUMNS FROM " + qualifiedName(db, table));
  if (!rows) return std::nullopt;
  std::optional<CurrentColumn> found;
  // Field, Type, Collation, Null, Key, Default, Extra, Privileges, Comment;
  // column names are compared as the server does, without regard to case.
  for (const auto& row : *rows) {
    // The size check comes first because listedColumn reads up to the ninth cell without checking.
    if (row.size() < 9 || !row[0] || lowerAscii(*row[0]) != lowerAscii(column)) continue;
    found = CurrentColumn{.listed = listedColumn(row),
                          .kept = keptAttributes(type, row[2], row[6].value_or("")),
                          .text = std::nullopt};
    break;
  }
  if (!found) return std::nullopt;
  auto create = conn.queryRows("SHOW CREATE TABLE " + qualifiedName(db, table));
  // A table gives two cells, its name and its statement. A view gives four, and so has no text
  // here.
  if (create && !create->empty() && create->front().size() == 2 && create->front()[1]) {
    if (auto line = columnDefinitionLine(*create->front()[1], column))
      found->text = splitColumnText(*line);
  }
  return found;
}

// Whether the description's default is the listed one, as the page offers
// it again: CURRENT_TIMESTAMP for a function of that name, the listed text,
// or none.
bool sameDefault(const ColumnReq& c, const ListedColumn& l) {
  const bool listedCurTS = l.hasDefault && lowerAscii(l.defaultValue).contains("current_timestamp");
  // As soon as one side is the current time, both must be. The listed function's spelling and
  // precision are not compared.
  if (c.defaultCurTS || listedCurTS) return c.defaultCurTS && listedCurTS;
  if (c.defaultNull) return !l.hasDefault;
  // Compared untrimmed, and ahead of the blank test below: a listed default of '' and an empty
  // request are the same, so DEFAULT '' is kept and not lost.
  if (l.hasDefault) return c.defaultValue == l.defaultValue;
  return trimSpace(c.defaultValue).empty();
}

// "int" with the unsigned flag gives "int UNSIGNED", while "int unsigned" is not given the word
// twice. The collation comes last, after the whole type.
std::string typeClause(const ColumnReq& c, const KeptAttributes& kept) {
  std::string out = sanitizeDDLText(c.type);
  if (c.unsignedType && !lowerAscii(c.type).contains("unsigned")) out += " UNSIGNED";
  if (!kept.collation.empty()) out += " COLLATE " + kept.collation;
  return out;
}

// A blank comment writes no clause, which clears the column's comment, as an ALTER that redefines
// a column drops what it does not restate. Any other comment is written untrimmed.
std::string commentClause(const ColumnReq& c) {
  if (trimSpace(c.comment).empty()) return "";
  return "COMMENT " + quoteLiteral(c.comment);
}

// Empty parts leave no blank behind, so callers can list every optional clause in its place and
// pass "" for those that do not apply.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

// Picks what a redefinition would lose if it were not stated again. With the collation
// utf8mb4_bin, a new type "varchar(50)" keeps it, but "int" cannot carry one, and a type that
// names its own character set or collation wins over the old one.
KeptAttributes keptAttributes(std::string_view type, const std::optional<std::string>& collation,
                              std::string_view extra) {
  KeptAttributes kept;
  const std::string word = typeWord(type);
  const std::string lowerType = lowerAscii(type);
  const bool statesCharset = lowerType.contains("collate") || lowerType.contains("charset") ||
                             lowerType.contains("character set");
  // The name goes into the statement unquoted, hence the check for a plain word.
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
    // The offset found in the lower-cased copy is used on the original, as lowering ASCII letters
    // moves nothing. "DEFAULT_GENERATED on update CURRENT_TIMESTAMP(3)" gives the function
    // "CURRENT_TIMESTAMP(3)", cut below into the name "CURRENT_TIMESTAMP" and the arguments "(3)".
    std::string_view fn = std::string_view(extra).substr(at + kOnUpdate.size());
    fn = fn.substr(0, fn.find(' '));
    const std::string_view name = fn.substr(0, fn.find('('));
    std::string_view args = fn.substr(name.size());
    const bool argsPlain =
        args.empty() || (args.size() >= 2 && args.front() == '(' && args.back() == ')' &&
                         std::all_of(args.begin() + 1, args.end() - 1,
                                     [](char ch) { return ch >= '0' && ch <= '9'; }));
    // The function too is written unquoted later, so anything but a plain name with digits in its
    // parentheses is left out.
    if (plainWord(name) && argsPlain) kept.onUpdate = std::string(fn);
  }
  return kept;
}

// Builds the definition from the description alone, for a new column or one whose present text
// could not be read. A varchar(20) that is not nullable, with the default a, gives "varchar(20)
// NOT NULL DEFAULT 'a'".
std::string buildColumnDef(const ColumnReq& c, const KeptAttributes& kept) {
  return joined({typeClause(c, kept), c.nullable ? "NULL" : "NOT NULL", defaultClause(c),
                 kept.onUpdate.empty() ? "" : "ON UPDATE " + kept.onUpdate,
                 c.autoIncrement ? "AUTO_INCREMENT" : "", c.primaryKey ? "PRIMARY KEY" : "",
                 commentClause(c)});
}

// Walks the present clauses in the server's order, copies those that stay, replaces changed ones
// where they stand and adds those the column did not have. "int(11) NOT NULL COMMENT 'a'", asked
// for the comment b and the default 5, becomes "int(11) NOT NULL COMMENT 'b' DEFAULT '5'".
std::string buildChangedColumnDef(const ColumnReq& c, const ListedColumn& listed,
                                  const ColumnText& current, const KeptAttributes& kept) {
  // The comparison is exact, so "INT(11)" against a listed "int(11)" counts as a change and goes
  // through typeClause. The unsigned flag must agree with the listed type as well.
  const bool typeSame = std::string(trimSpace(c.type)) == listed.type &&
                        c.unsignedType == lowerAscii(listed.type).contains("unsigned");
  // Under a changed type the clause stays only if the new type can update itself and does not
  // state the clause in its own text, which would give it twice.
  const bool keepOnUpdate = typeSame || (isOneOf(typeWord(c.type), kSelfUpdatingTypes) &&
                                         !lowerAscii(c.type).contains("on update"));
  // The clauses the description states: kept as written while unchanged.
  struct Rewrite {
    ClauseKind kind;
    // Whether the description agrees with the listed column; the present clause, if there is one,
    // is then copied as it stands.
    bool same;
    std::string text;
    // Set once the new text is out, so that a second clause of the same kind is dropped and not
    // replaced again.
    bool written = false;
  };
  Rewrite rewrites[] = {
      {ClauseKind::kNull, c.nullable == listed.nullable, c.nullable ? "NULL" : "NOT NULL"},
      {ClauseKind::kDefault, sameDefault(c, listed), defaultClause(c)},
      {ClauseKind::kAutoIncrement,
       c.autoIncrement == lowerAscii(listed.extra).contains("auto_increment"),
       c.autoIncrement ? "AUTO_INCREMENT" : ""},
      {ClauseKind::kComment, c.comment == listed.comment, commentClause(c)},
  };
  // An unchanged type is taken from the server's own text, with its character set and collation as
  // written there.
  std::vector<std::string> parts = {typeSame ? current.type : typeClause(c, kept)};
  std::vector<std::string> added;
  for (auto& r : rewrites) {
    if (r.same) continue;
    // Only a kind with no clause yet is added here; one that has a clause is replaced in the loop
    // below. The text may be empty, which joined skips.
    if (std::none_of(current.clauses.begin(), current.clauses.end(),
                     [&](const ColumnClause& cl) { return cl.kind == r.kind; }))
      added.push_back(r.text);
  }
  // The key is the table's: a column already its primary key stays so.
  if (c.primaryKey && listed.key != "PRI") added.emplace_back("PRIMARY KEY");
  bool addedWritten = false;
  for (const auto& clause : current.clauses) {
    // The server takes CHECK only last, so the added clauses go in ahead of the first one. The
    // flag keeps a second CHECK from adding them again.
    if (clause.kind == ClauseKind::kCheck && !addedWritten) {
      parts.insert(parts.end(), added.begin(), added.end());
      addedWritten = true;
    }
    if (clause.kind == ClauseKind::kOnUpdate && !keepOnUpdate) continue;
    auto r = std::find_if(std::begin(rewrites), std::end(rewrites),
                          [&](const Rewrite& w) { return w.kind == clause.kind; });
    // Kinds the description says nothing about, such as ON UPDATE, CHECK and generated columns,
    // are copied word for word.
    if (r == std::end(rewrites)) {
      parts.push_back(clause.text);
    } else if (!r->same) {
      // An empty text removes the clause: with autoIncrement switched off, AUTO_INCREMENT is
      // replaced by nothing.
      if (!std::exchange(r->written, true)) parts.push_back(r->text);
    } else if (!(clause.kind == ClauseKind::kDefault && !c.nullable &&
                 equalFoldAscii(clause.text, "DEFAULT NULL"))) {
      // A column made NOT NULL loses a default of NULL, which it could not
      // hold.
      parts.push_back(clause.text);
    }
  }
  if (!addedWritten) parts.insert(parts.end(), added.begin(), added.end());
  return joined(parts);
}

// The result brings its own leading blank, so it can be appended as it is. Any other position, or
// an unsafe name after AFTER, gives "": a new column then goes last and a modified one stays where
// it is.
std::string buildPosition(const ColumnReq& c) {
  if (c.position == "FIRST") return " FIRST";
  if (c.position == "AFTER" && safeIdent(c.after)) return " AFTER " + quoteIdent(c.after);
  return "";
}

Result<json::Value> mysqlAddColumn(const vq::config::MySQL& cfg, std::string_view db,
                                   std::string_view table, const ColumnReq& c) {
  if (!safeIdent(table) || !safeIdent(c.name)) return fail(std::string(kBadName));
  if (trimSpace(c.type).empty()) return fail(std::string(kNoType));
  // A new column has no earlier attributes, so the definition is built with none to keep.
  const std::string ddl = "ALTER TABLE " + qualifiedName(db, table) + " ADD COLUMN " +
                          quoteIdent(c.name) + " " + buildColumnDef(c) + buildPosition(c);
  return runAlter(cfg, db, ddl, "新增字段失败: ", "字段 " + c.name + " 已添加", true);
}

// Reads the column as it is and alters it over the same connection. The definition must be
// complete, because the server resets whatever a MODIFY or CHANGE leaves out.
Result<json::Value> mysqlModifyColumn(const vq::config::MySQL& cfg, std::string_view db,
                                      std::string_view table, std::string_view column,
                                      const ColumnReq& c) {
  if (!safeIdent(table) || !safeIdent(column) || !safeIdent(c.name)) {
    return fail(std::string(kBadName));
  }
  if (trimSpace(c.type).empty()) return fail(std::string(kNoType));
  auto conn = openDB(cfg, db);
  if (!conn) return fail(conn.error());
  // None is no error here: the ALTER still runs, and its own message tells that the column is
  // missing.
  const auto current = currentColumn(*conn, db, table, column, c.type);
  std::string ddl = "ALTER TABLE " + qualifiedName(db, table);
  // MODIFY cannot rename. The comparison is exact, so a new name that differs only in letter case
  // goes through CHANGE and takes effect.
  if (c.name == column) {
    ddl += " MODIFY COLUMN " + quoteIdent(c.name);
  } else {
    ddl += " CHANGE COLUMN " + quoteIdent(column) + " " + quoteIdent(c.name);
  }
  // A key the column already is is not declared again (the server would
  // refuse a second primary key).
  ColumnReq unchangedKey = c;
  if (current && current->listed.key == "PRI") unchangedKey.primaryKey = false;
  // Without the column, the description alone is used; with its text, the clauses are rewritten in
  // place; with only the listing, the definition is built anew around the kept attributes. Only
  // the last needs unchangedKey, since buildChangedColumnDef checks the listed key itself.
  const std::string def =
      !current        ? buildColumnDef(c)
      : current->text ? buildChangedColumnDef(c, current->listed, *current->text, current->kept)
                      : buildColumnDef(unchangedKey, current->kept);
  ddl += " " + def + buildPosition(c);
  return alterResult(*conn, ddl, "修改字段失败: ", "字段 " + c.name + " 已更新", true);
}

// The names are checked before a connection is opened, and the answer carries only the message,
// without the statement.
Result<json::Value> mysqlDropColumn(const vq::config::MySQL& cfg, std::string_view db,
                                    std::string_view table, std::string_view column) {
  if (!safeIdent(table) || !safeIdent(column)) return fail(std::string(kBadName));
  const std::string ddl =
      "ALTER TABLE " + qualifiedName(db, table) + " DROP COLUMN " + quoteIdent(column);
  return runAlter(cfg, db, ddl, "删除字段失败: ", "字段 " + std::string(column) + " 已删除", false);
}

}  // namespace vq::features::mysql
