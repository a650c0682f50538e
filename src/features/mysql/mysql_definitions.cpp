// One family for views and events: they differ only in their statements,
// the column of the definition and the words of their messages.
#include "features/mysql/mysql_definitions.h"

#include "features/mysql/mysql_names.h"
#include "features/mysql/mysql_server.h"
#include "mysqlclient/client.h"
#include "util/text.h"

namespace vq::features::mysql {

namespace {

// Each kind of object is one constant of this type, so read, save and drop run the same code and
// differ only in the texts they take from here. The views point at string literals and stay valid
// for the whole program.
struct Member {
  std::string_view word;  // in messages: 视图 / 事件
  std::string_view show;  // followed by `db`.`name`
  size_t columns;         // of the show statement's row
  // Must stay below columns: mysqlDefinitionRead indexes the row with it, after checking only that
  // the row has exactly that many cells.
  size_t ddlColumn;       // 0-based
  std::string_view drop;  // followed by `db`.`name`
  std::string_view badName;
  std::string_view saveFailed;
  std::string_view dropFailed;
};

// SHOW CREATE VIEW answers name, statement, character set and collation, hence 4 cells with the
// statement at index 1.
constexpr Member kView = {
    "视图",           "SHOW CREATE VIEW ", 4, 1, "DROP VIEW IF EXISTS ", "非法视图名",
    "保存视图失败: ", "删除视图失败: "};
// An event's row puts the SQL mode and time zone before the statement, which moves it to index 3
// of 7.
constexpr Member kEvent = {
    "事件",           "SHOW CREATE EVENT ", 7, 3, "DROP EVENT IF EXISTS ", "非法事件名",
    "保存事件失败: ", "删除事件失败: "};

// Whatever is not kView gets the event texts, so a third kind needs a branch here as well as its
// own constant.
const Member& member(DefinitionKind kind) {
  return kind == DefinitionKind::kView ? kView : kEvent;
}

// The handle on the database, once the object's name has passed.
Result<mysqlclient::Conn> openFor(const vq::config::MySQL& cfg, const Member& m,
                                  std::string_view db, std::string_view name) {
  // Checked ahead of openDB, so a refused name costs no connection and never reaches the callers'
  // SQL text.
  if (!safeIdent(name)) return fail(std::string(m.badName));
  return openDB(cfg, db);
}

}  // namespace

Status checkDefinitionName(DefinitionKind kind, std::string_view name) {
  if (!safeIdent(name)) return fail(std::string(member(kind).badName));
  return {};
}

Result<json::Value> mysqlDefinitionRead(const vq::config::MySQL& cfg, DefinitionKind kind,
                                        std::string_view db, std::string_view name) {
  const Member& m = member(kind);
  auto conn = openFor(cfg, m, db, name);
  if (!conn) return fail(conn.error());
  auto rows = conn->queryRows(std::string(m.show) + qualifiedName(db, name));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return failf("{}没有返回结果", trimSpace(m.show));
  const auto& row = rows->front();
  // This has to precede the indexing below, which has no bounds check of its own.
  if (row.size() != m.columns) {
    return failf("{}返回了 {} 列，预期 {} 列", trimSpace(m.show), row.size(), m.columns);
  }
  json::Value v = json::Value::object();
  // A NULL cell becomes an empty string, so both keys are present in every successful reply.
  v["name"] = row[0].value_or("");
  v["ddl"] = row[m.ddlColumn].value_or("");
  return v;
}

Result<std::string> mysqlDefinitionSave(const vq::config::MySQL& cfg, DefinitionKind kind,
                                        std::string_view db, std::string_view name,
                                        const std::string& sql) {
  const Member& m = member(kind);
  // Text of blanks alone is refused before connecting; anything else is sent untrimmed.
  if (trimSpace(sql).empty()) return fail("SQL 不能为空");
  auto conn = openFor(cfg, m, db, name);
  if (!conn) return fail(conn.error());
  if (auto done = conn->exec(sql); !done) {
    return fail(std::string(m.saveFailed) + done.error().message);
  }
  return std::string(m.word) + " " + std::string(name) + " 已保存";
}

Result<std::string> mysqlDefinitionDrop(const vq::config::MySQL& cfg, DefinitionKind kind,
                                        std::string_view db, std::string_view name) {
  const Member& m = member(kind);
  auto conn = openFor(cfg, m, db, name);
  if (!conn) return fail(conn.error());
  // Because of IF EXISTS, dropping an object that is already gone also succeeds and is reported as
  // deleted.
  if (auto done = conn->exec(std::string(m.drop) + qualifiedName(db, name)); !done) {
    return fail(std::string(m.dropFailed) + done.error().message);
  }
  return std::string(m.word) + " " + std::string(name) + " 已删除";
}

}  // namespace vq::features::mysql
