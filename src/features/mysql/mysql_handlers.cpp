// The MySQL endpoints: status, initialisation, databases, the console,
// accounts, the objects browser, the column editor, views and events. The
// work is in the feature's other files; these read the request and the
// configured server and write the envelope.

#include <mutex>
#include <string>
#include <vector>

#include "features/mysql/mysql_accounts.h"
#include "features/mysql/mysql_columns.h"
#include "features/mysql/mysql_console.h"
#include "features/mysql/mysql_definitions.h"
#include "features/mysql/mysql_objects.h"
#include "features/mysql/mysql_server.h"
#include "http/envelope.h"
#include "platform/memory.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::features::mysql {

// Found by the body reader through the record's own namespace.
void fields(json::Fields& f, AccountSave& b);
void fields(json::Fields& f, AccountSave& b) {
  f("user", b.user)("password", b.password)("hosts", b.hosts);
}

namespace {

// Body records declared in this unnamed namespace need their fields overload beside them, since
// decodeBody's reader finds it through the record's namespace.
struct CreateDBBody {
  std::string name;
};
void fields(json::Fields& f, CreateDBBody& b) {
  f("name", b.name);
}

// Only the text travels in the body; the object's name comes from the path.
struct DefinitionBody {
  std::string sql;
};
void fields(json::Fields& f, DefinitionBody& b) {
  f("sql", b.sql);
}

// runId is what a later stop request must repeat. With an empty one the statement still runs, but
// it is never entered among the stoppable runs.
struct QueryBody {
  std::string database;
  std::string sql;
  std::string runId;
};
void fields(json::Fields& f, QueryBody& b) {
  f("database", b.database)("sql", b.sql)("runId", b.runId);
}

struct StopBody {
  std::string runId;
};
void fields(json::Fields& f, StopBody& b) {
  f("runId", b.runId);
}

// Returns a copy, made while the lock is still held. Callers then talk to the server without the
// configuration mutex, so a slow statement does not block other users of the configuration.
vq::config::MySQL mysqlConfig(server::Server& s) {
  std::lock_guard lock(s.cfg.mu);
  return s.cfg.cfg.mysql;
}

// Decides the status for the whole feature: an error marked kMySQLServerFault answers 500, any
// other 400, with the message passed on unchanged. A function that wants a 500 must therefore mark
// its error.
void writeMySQLErr(http::ResponseWriter& w, const Error& e) {
  http::writeErr(w, e.is(kMySQLServerFault) ? 500 : 400, e.message);
}

// For functions that build the whole payload themselves; the value is read only after the error
// branch has returned.
void answer(http::ResponseWriter& w, const Result<json::Value>& r) {
  if (!r) return writeMySQLErr(w, r.error());
  http::writeOK(w, *r);
}

// For functions that return just a success text, which is wrapped here as the message key.
void answerMessage(http::ResponseWriter& w, const Result<std::string>& r) {
  if (!r) return writeMySQLErr(w, r.error());
  http::writeOK(w, {{"message", *r}});
}

// The three facts are gathered under one lock so that they belong to the same configuration;
// mysqlStatus works on them after it is released.
void handleMySQLStatus(server::Server& s, http::Request&, http::ResponseWriter& w) {
  if (!s.mgr) return http::writeErr(w, 500, "服务管理器未就绪");
  MySQLStatusFacts facts;
  {
    std::lock_guard lock(s.cfg.mu);
    facts.info = s.mgr->statusOf("mysql");
    facts.initialized = s.cfg.cfg.mySqlInitialized(s.root);
    facts.cfg = s.cfg.cfg.mysql;
  }
  http::writeOK(w, mysqlStatus(facts));
}

// Hands over the shared configuration itself rather than a copy, and holds no lock during the
// call, unlike the handlers that go through mysqlConfig.
void handleMySQLInit(server::Server& s, http::Request&, http::ResponseWriter& w) {
  if (!s.mgr) return http::writeErr(w, 500, "服务管理器未就绪");
  answerMessage(w, mysqlInitialise(*s.mgr, s.cfg));
}

// Connection settings and backup paths are taken in one locked block, so both reflect the same
// configuration. The listing, which talks to the server, waits until the lock is gone; if it
// fails, the paths are dropped and only the error is sent.
void handleMySQLDatabases(server::Server& s, http::Request&, http::ResponseWriter& w) {
  vq::config::MySQL cfg;
  json::Value backup;
  {
    std::lock_guard lock(s.cfg.mu);
    cfg = s.cfg.cfg.mysql;
    backup = mysqlBackupPaths(s.root, s.cfg.cfg);
  }
  auto list = mysqlDatabases(cfg);
  if (!list) return writeMySQLErr(w, list.error());
  http::writeOK(w, {{"databases", std::move(*list)}, {"backup", std::move(backup)}});
}

void handleMySQLCreateDB(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  CreateDBBody body;
  // The reason for a failed decode is not told apart here: every such failure answers 400, and the
  // server is not contacted.
  if (!decodeBody(r, body)) return http::writeErr(w, 400, "请求格式错误");
  answerMessage(w, mysqlCreateDB(mysqlConfig(s), body.name));
}

void handleMySQLDropDB(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  answerMessage(w, mysqlDropDB(mysqlConfig(s), r.pathValue("name")));
}

// Blocks until the statement has ended, been killed at the time limit or been stopped, so a stop
// has to arrive as a separate request while this one is still waiting.
void handleMySQLQuery(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  QueryBody body;
  if (auto decoded = decodeBody(r, body); !decoded) {
    // An oversized body gets its own status, because pasted SQL can plausibly reach the limit. The
    // shift turns bytes into whole megabytes, rounding down: 8388608 would be shown as 8.
    if (decoded.error().is(http::kBodyTooLarge))
      return http::writeErr(
          w, 413, "SQL 过大（超过 " + std::to_string(http::kJSONBodyLimit >> 20) + " MB）");
    return http::writeErr(w, 400, "请求格式错误");
  }
  // The result is a temporary that dies at the end of this statement. Kept in a local variable,
  // its rows would still be allocated when the release below runs.
  answer(w, mysqlConsole(mysqlConfig(s), body.database, body.sql, body.runId));
  // The answer is sent and freed: up to kScanByteLimit of rows, whose pages
  // would otherwise stay with the process.
  platform::releaseFreeMemory();
}

// Answers for the stop alone; the stopped run reports its own failure through its own request. A
// run that has finished already yields an error here, while one not yet connected is only marked
// and then gives up before executing.
void handleMySQLQueryStop(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  StopBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, "请求格式错误");
  answerMessage(w, mysqlConsoleStop(mysqlConfig(s), body.runId));
}

void handleMySQLAccountsGet(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  answer(w, mysqlAccountsGet(mysqlConfig(s), r.pathValue("db")));
}

void handleMySQLAccountsSave(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  const std::string db = r.pathValue("db");
  // The database name is judged before the body, so a bad name is reported even when the body is
  // malformed too.
  if (auto st = checkAccountDB(db); !st) return writeMySQLErr(w, st.error());
  AccountSave body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, "请求格式错误");
  answerMessage(w, mysqlAccountSave(mysqlConfig(s), db, body));
}

void handleMySQLAccountDelete(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  answerMessage(w, mysqlAccountDelete(mysqlConfig(s), r.pathValue("db"), r.pathValue("user")));
}

// The account without a user name has a route of its own, which carries no user segment; the empty
// name is supplied here.
void handleMySQLAnonymousDelete(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  answerMessage(w, mysqlAccountDelete(mysqlConfig(s), r.pathValue("db"), ""));
}

void handleMySQLObjects(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  answer(w, mysqlObjects(mysqlConfig(s), r.pathValue("db")));
}

void handleMySQLTableColumns(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  answer(w, mysqlTableColumns(mysqlConfig(s), r.pathValue("db"), r.pathValue("table")));
}

void handleMySQLTableData(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  // As with the console, the rows must be freed by the end of this statement for the release after
  // it to have an effect.
  answer(w, mysqlTableData(mysqlConfig(s), r.pathValue("db"), r.pathValue("table")));
  platform::releaseFreeMemory();
}

void handleMySQLTableDDL(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  answer(w, mysqlTableDDL(mysqlConfig(s), r.pathValue("db"), r.pathValue("table")));
}

// The reply carries the executed statement next to the message, so it goes through answer and not
// answerMessage.
void handleMySQLAddColumn(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  ColumnReq body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, "请求格式错误");
  answer(w, mysqlAddColumn(mysqlConfig(s), r.pathValue("db"), r.pathValue("table"), body));
}

// The path names the column as it is now, the body as it shall be. With age in the path and Age in
// the body the column is renamed; with age in both only its definition changes.
void handleMySQLModifyColumn(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  ColumnReq body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, "请求格式错误");
  answer(w, mysqlModifyColumn(mysqlConfig(s), r.pathValue("db"), r.pathValue("table"),
                              r.pathValue("column"), body));
}

// The result is already an object holding the message, hence answer here too.
void handleMySQLDropColumn(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  answer(w, mysqlDropColumn(mysqlConfig(s), r.pathValue("db"), r.pathValue("table"),
                            r.pathValue("column")));
}

// The read, save and drop of views and events, one handler each for both
// kinds; the kind and the path segment of its name come with the route.
template <DefinitionKind kind>
constexpr const char* kDefinitionKey = kind == DefinitionKind::kView ? "view" : "event";

// The kind is a template argument, not a parameter, so that each instance keeps the plain handler
// signature the router takes.
template <DefinitionKind kind>
void handleDefinitionRead(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  answer(w, mysqlDefinitionRead(mysqlConfig(s), kind, r.pathValue("db"),
                                r.pathValue(kDefinitionKey<kind>)));
}

template <DefinitionKind kind>
void handleDefinitionSave(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  const std::string name = r.pathValue(kDefinitionKey<kind>);
  // Gives a bad name precedence over an undecodable body. mysqlDefinitionSave checks the name
  // again when it opens its connection, with the same message.
  if (auto st = checkDefinitionName(kind, name); !st) return writeMySQLErr(w, st.error());
  DefinitionBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, "请求格式错误");
  answerMessage(w, mysqlDefinitionSave(mysqlConfig(s), kind, r.pathValue("db"), name, body.sql));
}

template <DefinitionKind kind>
void handleDefinitionDrop(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  answerMessage(w, mysqlDefinitionDrop(mysqlConfig(s), kind, r.pathValue("db"),
                                       r.pathValue(kDefinitionKey<kind>)));
}

// These are function pointers to the instances, fixed at compile time, so the route table below
// reads the same for templates and ordinary handlers.
constexpr auto handleMySQLView = handleDefinitionRead<DefinitionKind::kView>;
constexpr auto handleMySQLViewSave = handleDefinitionSave<DefinitionKind::kView>;
constexpr auto handleMySQLViewDrop = handleDefinitionDrop<DefinitionKind::kView>;
constexpr auto handleMySQLEvent = handleDefinitionRead<DefinitionKind::kEvent>;
constexpr auto handleMySQLEventSave = handleDefinitionSave<DefinitionKind::kEvent>;
constexpr auto handleMySQLEventDrop = handleDefinitionDrop<DefinitionKind::kEvent>;

}  // namespace

// The names in braces must equal the strings the handlers pass to pathValue; the compiler does not
// notice a mismatch. The server parameter is unused, as each handler receives the server with the
// request.
void registerRoutes(server::Router& r, server::Server&) {
  r.handle("GET", "/api/mysql/status", handleMySQLStatus);
  r.handle("POST", "/api/mysql/init", handleMySQLInit);
  r.handle("GET", "/api/mysql/databases", handleMySQLDatabases);
  r.handle("POST", "/api/mysql/databases", handleMySQLCreateDB);
  r.handle("DELETE", "/api/mysql/databases/{name}", handleMySQLDropDB);
  r.handle("POST", "/api/mysql/query", handleMySQLQuery);
  r.handle("POST", "/api/mysql/query/stop", handleMySQLQueryStop);
  r.handle("GET", "/api/mysql/databases/{db}/accounts", handleMySQLAccountsGet);
  r.handle("POST", "/api/mysql/databases/{db}/accounts", handleMySQLAccountsSave);
  r.handle("DELETE", "/api/mysql/databases/{db}/accounts/{user}", handleMySQLAccountDelete);
  // Kept outside the accounts path, so it cannot be confused with deleting a user who happens to
  // be called anonymous-accounts.
  r.handle("DELETE", "/api/mysql/databases/{db}/anonymous-accounts", handleMySQLAnonymousDelete);
  r.handle("GET", "/api/mysql/databases/{db}/objects", handleMySQLObjects);
  r.handle("GET", "/api/mysql/databases/{db}/tables/{table}/columns", handleMySQLTableColumns);
  r.handle("GET", "/api/mysql/databases/{db}/tables/{table}/data", handleMySQLTableData);
  r.handle("GET", "/api/mysql/databases/{db}/tables/{table}/ddl", handleMySQLTableDDL);
  // Adding posts to the collection, since the new name is in the body; changing and dropping
  // address an existing column in the path.
  r.handle("POST", "/api/mysql/databases/{db}/tables/{table}/columns", handleMySQLAddColumn);
  r.handle("PUT", "/api/mysql/databases/{db}/tables/{table}/columns/{column}",
           handleMySQLModifyColumn);
  r.handle("DELETE", "/api/mysql/databases/{db}/tables/{table}/columns/{column}",
           handleMySQLDropColumn);
  // The segment must be called view here and event in the routes below, matching kDefinitionKey
  // for each kind.
  r.handle("GET", "/api/mysql/databases/{db}/views/{view}", handleMySQLView);
  r.handle("PUT", "/api/mysql/databases/{db}/views/{view}", handleMySQLViewSave);
  r.handle("DELETE", "/api/mysql/databases/{db}/views/{view}", handleMySQLViewDrop);
  r.handle("GET", "/api/mysql/databases/{db}/events/{event}", handleMySQLEvent);
  r.handle("PUT", "/api/mysql/databases/{db}/events/{event}", handleMySQLEventSave);
  r.handle("DELETE", "/api/mysql/databases/{db}/events/{event}", handleMySQLEventDrop);
}

}  // namespace vq::features::mysql
