// The objects browser's queries.
#include "features/mysql/mysql_objects.h"

#include <charconv>
#include <map>

#include "features/mysql/mysql_accounts.h"
#include "features/mysql/mysql_column_text.h"
#include "features/mysql/mysql_names.h"
#include "features/mysql/mysql_server.h"
#include "mysqlclient/client.h"

namespace vq::features::mysql {

using vq::mysqlclient::Conn;
using vq::mysqlclient::quoteIdent;
using vq::mysqlclient::TextRow;

namespace {

// from_chars leaves v at 0 when the text does not start with a number or does not fit, so NULL,
// empty and unreadable text all give 0. It stops at the first character that is no digit: "12.5"
// gives 12.
int64_t integerOr0(const std::optional<std::string>& text) {
  int64_t v = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), v);
  return v;
}

// The open handle on a database, with the table name checked first.
Result<Conn> openTable(const vq::config::MySQL& cfg, std::string_view db, std::string_view table) {
  // Refused before any connection is made. openDB then applies the same rule to the database name,
  // so with both names bad the table's message is the one returned.
  if (!safeIdent(table)) return fail("非法表名");
  return openDB(cfg, db);
}

json::Value tableBase(std::string_view db, std::string_view table) {
  json::Value v = json::Value::object();
  v["database"] = std::string(db);
  v["table"] = std::string(table);
  return v;
}

// Sizes by table name: TABLE_ROWS and DATA_LENGTH+INDEX_LENGTH, NULL as 0.
void addTableStats(Conn& conn, std::string_view db, json::Value& tables) {
  // Here the database name is compared as a string value, not used as an identifier, so it is
  // bound instead of quoted.
  auto rows = conn.queryBound(
      "SELECT TABLE_NAME, TABLE_ROWS, DATA_LENGTH+INDEX_LENGTH "
      "FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = ?",
      {std::string(db)});
  // Sizes are an extra: if the query fails, the tables are still listed, only without them.
  if (!rows) return;
  std::map<std::string, std::pair<int64_t, int64_t>> stats;
  for (const auto& row : *rows) {
    if (row.size() < 3 || !row[0]) continue;
    stats[*row[0]] = {integerOr0(row[1]), integerOr0(row[2])};
  }
  for (auto& t : tables) {
    auto it = stats.find(t["name"].get<std::string>());
    // A table with no statistics row gets neither "rows" nor "size". A missing key therefore means
    // unknown, while 0 can also stand for a NULL figure.
    if (it == stats.end()) continue;
    t["rows"] = it->second.first;
    t["size"] = it->second.second;
  }
}

// Events are optional to the caller: a refused query gives an empty array, not an error.
json::Value events(Conn& conn, std::string_view db) {
  json::Value list = json::Value::array();
  auto cursor = conn.query("SHOW EVENTS FROM " + quoteIdent(db));
  if (!cursor) return list;
  // Cells are found by column heading, so the order in which the server sends the columns does not
  // matter.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < cursor->columns().size(); ++i) at[cursor->columns()[i]] = i;
  for (;;) {
    // A read error ends the loop just as the last row does, and the events read up to then are
    // returned.
    auto row = cursor->next();
    if (!row || !*row) break;
    const auto& cells = **row;
    // A heading the server did not send gives empty text, which keeps every key present in each
    // event.
    auto text = [&](const std::string& column) {
      auto it = at.find(column);
      if (it == at.end() || it->second >= cells.size()) return std::string();
      return mysqlclient::cellText(cells[it->second]);
    };
    json::Value e = json::Value::object();
    e["name"] = text("Name");
    e["status"] = text("Status");
    e["type"] = text("Type");
    // Value and unit are joined by a blank, 1 and DAY giving "1 DAY". The blank is there even when
    // both are empty.
    e["interval"] = text("Interval value") + " " + text("Interval field");
    e["starts"] = text("Starts");
    e["ends"] = text("Ends");
    e["definer"] = text("Definer");
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace

// One handle serves all the queries in turn. Only a failed open or a failed table listing fails
// the call; sizes, events and accounts are left out or empty when their own queries fail.
Result<json::Value> mysqlObjects(const vq::config::MySQL& cfg, std::string_view db) {
  auto conn = openDB(cfg, db);
  if (!conn) return fail(conn.error());
  auto rows = conn->queryRows("SHOW FULL TABLES FROM " + quoteIdent(db));
  if (!rows) return fail(rows.error());
  json::Value tables = json::Value::array();
  json::Value views = json::Value::array();
  for (const auto& row : *rows) {
    // The second column is the type. Whatever is not exactly "VIEW" goes to the tables, so the
    // "SYSTEM VIEW" entries of information_schema are listed there too.
    if (row.size() < 2 || !row[0] || !row[1]) continue;
    json::Value rec = json::Value::object();
    rec["name"] = *row[0];
    (*row[1] == "VIEW" ? views : tables).push_back(std::move(rec));
  }
  // Must run before tables is moved into the reply below. Views get no sizes.
  if (!tables.empty()) addTableStats(*conn, db, tables);

  json::Value v = json::Value::object();
  v["database"] = std::string(db);
  v["tables"] = std::move(tables);
  v["views"] = std::move(views);
  v["events"] = events(*conn, db);
  json::Value accounts = json::Value::array();
  // A system database and a failed account query both leave the array empty, so the reply does not
  // tell them apart.
  if (!isSystemDB(db)) {
    if (auto list = mysqlAccountsList(*conn, db)) accounts = std::move(*list);
  }
  v["accounts"] = std::move(accounts);
  return v;
}

namespace {

// The column's GENERATED, CHECK, INVISIBLE and like clauses as the server
// writes them, one blank between them; empty when it has none.
std::string keptClauses(std::string_view createTable, std::string_view column) {
  // A column whose line is not found gives the same empty text as one that has no such clauses.
  const auto line = columnDefinitionLine(createTable, column);
  if (!line) return "";
  std::string out;
  for (const auto& clause : splitColumnText(*line).clauses) {
    // Clauses of the other kinds are left out here.
    if (clause.kind != ClauseKind::kOther && clause.kind != ClauseKind::kCheck) continue;
    if (!out.empty()) out += ' ';
    out += clause.text;
  }
  return out;
}

}  // namespace

// Joins two sources: SHOW FULL COLUMNS fills the ordinary fields, and the text of SHOW CREATE
// TABLE, searched once per column, supplies "kept". Only the first is required.
Result<json::Value> mysqlTableColumns(const vq::config::MySQL& cfg, std::string_view db,
                                      std::string_view table) {
  auto conn = openTable(cfg, db, table);
  if (!conn) return fail(conn.error());
  auto rows = conn->queryRows("SHOW FULL COLUMNS FROM " + qualifiedName(db, table));
  if (!rows) return fail(rows.error());
  // The clauses no field of the editor shows, which a change keeps.
  std::string create;
  // If this fails or has another shape, create stays empty and the columns are still returned. A
  // view takes that path, since its answer has four columns instead of two.
  if (auto ddl = conn->queryRows("SHOW CREATE TABLE " + qualifiedName(db, table));
      ddl && !ddl->empty() && ddl->front().size() == 2 && ddl->front()[1])
    create = *ddl->front()[1];
  // Field, Type, Collation, Null, Key, Default, Extra, Privileges, Comment.
  json::Value columns = json::Value::array();
  for (const TextRow& row : *rows) {
    // Index 8 is read below, so a shorter row is skipped before any cell is touched.
    if (row.size() < 9) continue;
    auto text = [&](size_t i) { return row[i].value_or(""); };
    json::Value c = json::Value::object();
    c["name"] = text(0);
    c["type"] = text(1);
    c["nullable"] = text(3) == "YES";
    c["key"] = text(4);
    c["default"] = text(5);
    // The "default" text is "" both for NULL and for a default that is the empty string; this flag
    // is what separates them.
    c["hasDefault"] = row[5].has_value();
    c["extra"] = text(6);
    c["comment"] = text(8);
    // The key is set only when there is something to keep, so its absence means no clauses were
    // found.
    if (std::string kept = keptClauses(create, text(0)); !kept.empty()) c["kept"] = std::move(kept);
    columns.push_back(std::move(c));
  }
  json::Value v = tableBase(db, table);
  v["columns"] = std::move(columns);
  return v;
}

Result<json::Value> mysqlTableData(const vq::config::MySQL& cfg, std::string_view db,
                                   std::string_view table) {
  auto conn = openTable(cfg, db, table);
  if (!conn) return fail(conn.error());
  // Asks for 201 rows while the scan keeps 200: reading the 201st is what sets "truncated", so a
  // table of exactly 200 rows is not marked. There is no ORDER BY, so which rows come first is up
  // to the server.
  auto cursor = conn->query("SELECT * FROM " + qualifiedName(db, table) + " LIMIT " +
                            std::to_string(kTableDataRows + 1));
  if (!cursor) return fail(cursor.error());
  auto scanned = mysqlScanRows(*cursor, kTableDataRows);
  // A failure midway discards the rows already read and is reported as a server fault, unlike a
  // refused query above. The scan can also stop before 200 rows on its byte limit, which counts as
  // truncated and not as a failure.
  if (!scanned) return serverFault(scanned.error().message);
  json::Value v = tableBase(db, table);
  putScannedRows(v, std::move(*scanned));
  return v;
}

Result<json::Value> mysqlTableDDL(const vq::config::MySQL& cfg, std::string_view db,
                                  std::string_view table) {
  auto conn = openTable(cfg, db, table);
  if (!conn) return fail(conn.error());
  auto rows = conn->queryRows("SHOW CREATE TABLE " + qualifiedName(db, table));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail("SHOW CREATE TABLE 没有返回结果");
  const TextRow& row = rows->front();
  // Two columns are the name and the statement. A view answers with four and is refused here.
  if (row.size() != 2) return failf("SHOW CREATE TABLE 返回了 {} 列，预期 2 列", row.size());
  json::Value v = json::Value::object();
  v["name"] = row[0].value_or("");
  v["ddl"] = row[1].value_or("");
  return v;
}

}  // namespace vq::features::mysql
