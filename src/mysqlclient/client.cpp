// The handle, its cursor and bound statements over Connector/C.
#include "mysqlclient/client.h"

#include <mysql.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace vq::mysqlclient {

namespace {

// Numbers the client library gives its own failures (lost connection,
// refused connect, commands out of sync): 2000-2999, and 5000-5999 for
// Connector/C's additions. Anything else came from the server.
bool clientSideError(unsigned n) {
  return (n >= 2000 && n < 3000) || (n >= 5000 && n < 6000);
}

// Failures of the client library come back as the bare message with no kind; what the server
// answered gets the kind kServerAnswered, so callers can tell the two apart. Number 1064 with
// state 42000 reads "Error 1064 (42000): ..."; an empty or 00000 state is left out.
Error errorText(unsigned number, const char* state, const char* message) {
  if (clientSideError(number)) return Error(message);
  const std::string kind(kServerAnswered);
  if (state && *state && std::strcmp(state, "00000") != 0)
    return Error(fmt::format("Error {} ({}): {}", number, state, message), kind);
  return Error(fmt::format("Error {}: {}", number, message), kind);
}

Error connError(MYSQL* m) {
  return errorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

// Prepared statements keep their errors on their own handle, so this must run before the statement
// is closed.
Error stmtError(MYSQL_STMT* st) {
  return errorText(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// mysql_init is not safe to run first from two threads at once: the
// library is set up once before any handle.
void libraryInit() {
  static std::once_flag once;
  // call_once also holds back other callers until the first has finished, so none reaches
  // mysql_init early.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Every further result of a multi-statement text read away, so that the
// connection takes another command.
void drainResults(MYSQL* m) {
  // The current result must be read and freed first. A statement without rows gives a null result
  // and the loop goes on; a failing one ends it without a report.
  while (mysql_more_results(m) && mysql_next_result(m) == 0) {
    if (MYSQL_RES* r = mysql_use_result(m)) {
      while (mysql_fetch_row(r)) {
      }
      mysql_free_result(r);
    }
  }
}

}  // namespace

// Only the port comes from cfg; fields not set here, such as host and user, keep the defaults of
// Settings.
Settings dsn(const config::MySQL& cfg, std::string password, std::string database,
             bool multiStatements) {
  Settings s;
  s.port = cfg.port;
  s.password = std::move(password);
  s.database = std::move(database);
  s.multiStatements = multiStatements;
  return s;
}

// ---- cursor ---------------------------------------------------------------

struct Cursor::Impl {
  MYSQL* m = nullptr;  // the handle's; the cursor never outlives it
  MYSQL_RES* res = nullptr;
  // Set at the last row, at a failed fetch and by finish, so that nothing fetches past the end.
  bool done = false;
  // One entry per column in column order, filled by Conn::query; next sizes its row by it.
  std::vector<std::pair<int, bool>> types;  // wire type, unsigned

  // Dropping a cursor reads the rest of its rows away, which can be slow for a large result;
  // abandon beforehand avoids that.
  ~Impl() { finish(false); }

  // Ends the result once; later calls find res null and do nothing. Rows are fetched unbuffered,
  // so the connection refuses another command until they are all read, or it is cut when giveUp is
  // set.
  void finish(bool giveUp) {
    if (res) {
      if (!done && giveUp) {
        // Reading the rest of a large result away takes as long as
        // sending it; cancelling ends the connection at once.
        mariadb_cancel(m);
      } else if (!done) {
        while (mysql_fetch_row(res)) {
        }
      }
      // Comes after the cancel: freeing an unbuffered result that is still under way would itself
      // read the remaining rows.
      mysql_free_result(res);
      res = nullptr;
      if (!giveUp) drainResults(m);
    }
    done = true;
  }
};

Cursor::Cursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// delete it.
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

// Gives an empty optional at the end, after close, on a moved-from cursor and for a statement
// without rows. A failure is reported once; calls after it see the end.
Result<std::optional<std::vector<Cell>>> Cursor::next() {
  if (!impl_ || impl_->done || !impl_->res) return std::optional<std::vector<Cell>>();
  MYSQL_ROW row = mysql_fetch_row(impl_->res);
  if (!row) {
    impl_->done = true;
    // A null row means either the end or a broken read; only the error number tells them apart.
    if (mysql_errno(impl_->m) != 0) return fail(connError(impl_->m));
    return std::optional<std::vector<Cell>>();
  }
  // Values may contain zero bytes, so their sizes come from here and not from a terminator. The
  // array belongs to the row just fetched.
  const unsigned long* lengths = mysql_fetch_lengths(impl_->res);
  std::vector<Cell> cells(impl_->types.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    // A null pointer is SQL NULL; an empty text has a pointer and length 0.
    cells[i].null = row[i] == nullptr;
    if (row[i]) cells[i].bytes = std::string_view(row[i], lengths[i]);
    cells[i].type = impl_->types[i].first;
    cells[i].unsignedCol = impl_->types[i].second;
  }
  return std::optional<std::vector<Cell>>(std::move(cells));
}

void Cursor::close() {
  if (impl_) impl_->finish(false);
}

// For leaving a large result early. With rows still unread it cuts the connection, so the Conn
// cannot run further statements.
void Cursor::abandon() {
  if (impl_) impl_->finish(true);
}

// ---- handle ---------------------------------------------------------------

struct Conn::Impl {
  MYSQL* m = nullptr;
  Settings s;
  bool connected = false;

  ~Impl() {
    if (m) mysql_close(m);
  }

  // Connecting waits for the first statement or ping, so a refused login shows up there and not
  // when the handle is opened. After a failure connected stays false and the next call tries
  // again.
  Status connect() {
    if (connected) return ok();
    unsigned long flags = s.multiStatements ? CLIENT_MULTI_STATEMENTS : 0;
    const char* db = s.database.empty() ? nullptr : s.database.c_str();
    if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), db,
                            static_cast<unsigned>(s.port), nullptr, flags)) {
      return fail(connError(m));
    }
    connected = true;
    return ok();
  }

  Status send(std::string_view sql) {
    if (auto st = connect(); !st) return st;
    // The length is passed because a string_view need not end in a zero byte. The caller must take
    // every result before the next send.
    if (mysql_real_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
      return fail(connError(m));
    return ok();
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Status Conn::ping() {
  if (!impl_->connected) return impl_->connect();
  if (mysql_ping(impl_->m) != 0) return fail(connError(impl_->m));
  return ok();
}

// Runs all statements of the text and returns the count of the last one, where a row set counts as
// 0: an UPDATE of 3 rows followed by a SELECT gives 0, the reverse order gives 3. When a later
// statement fails the call fails, though the earlier ones have already run.
Result<uint64_t> Conn::exec(std::string_view sql) {
  if (auto st = impl_->send(sql); !st) return fail(st.error());
  MYSQL* m = impl_->m;
  uint64_t affected = 0;
  for (;;) {
    if (MYSQL_RES* r = mysql_use_result(m)) {
      while (mysql_fetch_row(r)) {
      }
      const bool broken = mysql_errno(m) != 0;
      mysql_free_result(r);
      if (broken) return fail(connError(m));
      affected = 0;
    } else if (mysql_field_count(m) != 0) {
      // No result although columns were announced: fetching the result failed, unlike a statement
      // that has no rows to give.
      return fail(connError(m));
    } else {
      affected = mysql_affected_rows(m);
    }
    // 0 means another result follows, -1 that there is none, and a positive value that the next
    // statement failed.
    const int more = mysql_next_result(m);
    if (more > 0) return fail(connError(m));
    if (more < 0) break;
  }
  return affected;
}

// The cursor streams the first statement's rows, and the connection stays busy until it is
// finished. Results of further statements are read away unseen.
Result<Cursor> Conn::query(std::string_view sql) {
  if (auto st = impl_->send(sql); !st) return fail(st.error());
  MYSQL* m = impl_->m;
  auto impl = std::make_unique<Cursor::Impl>();
  impl->m = m;
  impl->res = mysql_use_result(m);
  std::vector<std::string> columns;
  if (!impl->res) {
    if (mysql_field_count(m) != 0) return fail(connError(m));
    impl->done = true;
    // Drained at once, because finish skips draining when there is no result to free.
    drainResults(m);
  } else {
    const unsigned n = mysql_num_fields(impl->res);
    const MYSQL_FIELD* f = mysql_fetch_fields(impl->res);
    for (unsigned i = 0; i < n; ++i) {
      // Names are copied, as the field array is freed together with the result.
      columns.emplace_back(f[i].name, f[i].name_length);
      impl->types.emplace_back(static_cast<int>(f[i].type), (f[i].flags & UNSIGNED_FLAG) != 0);
    }
  }
  Cursor c(std::move(impl));
  c.columns_ = std::move(columns);
  return c;
}

Result<std::vector<TextRow>> Conn::queryRows(std::string_view sql) {
  auto cursor = query(sql);
  if (!cursor) return fail(cursor.error());
  std::vector<TextRow> rows;
  for (;;) {
    auto row = cursor->next();
    if (!row) return fail(row.error());
    // The outer Result carries a failure, the inner optional the end of the rows.
    if (!*row) break;
    TextRow text;
    for (const auto& cell : **row) {
      if (cell.null) {
        text.emplace_back();
      } else {
        text.emplace_back(cellText(cell));
      }
    }
    rows.push_back(std::move(text));
  }
  return rows;
}

namespace {

struct StmtCloser {
  void operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }
};
struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

}  // namespace

// Values travel apart from the SQL text, so they need no quoting. All are sent as text, and the
// server converts them to the type it needs.
Result<std::vector<TextRow>> Conn::queryBound(std::string_view sql,
                                              const std::vector<std::string>& params) {
  if (auto st = impl_->connect(); !st) return fail(st.error());
  std::unique_ptr<MYSQL_STMT, StmtCloser> st(mysql_stmt_init(impl_->m));
  if (!st) return fail(connError(impl_->m));
  if (mysql_stmt_prepare(st.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return fail(stmtError(st.get()));
  // Checked before binding, because the library reads one bind per marker whatever the size of the
  // vector.
  if (mysql_stmt_param_count(st.get()) != params.size())
    return failf("参数个数不符: {} / {}", mysql_stmt_param_count(st.get()), params.size());

  std::vector<MYSQL_BIND> in(params.size());
  // Sized up front: the binds point into inLen and params, which must not move until the statement
  // has run.
  std::vector<unsigned long> inLen(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    std::memset(&in[i], 0, sizeof(MYSQL_BIND));
    inLen[i] = static_cast<unsigned long>(params[i].size());
    in[i].buffer_type = MYSQL_TYPE_STRING;
    in[i].buffer = const_cast<char*>(params[i].data());
    in[i].buffer_length = inLen[i];
    in[i].length = &inLen[i];
  }
  if (!in.empty() && mysql_stmt_bind_param(st.get(), in.data()) != 0)
    return fail(stmtError(st.get()));
  if (mysql_stmt_execute(st.get()) != 0) return fail(stmtError(st.get()));

  std::vector<TextRow> rows;
  std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(st.get()));
  if (!meta) return rows;
  // Each value lands in a buffer of its column first; a longer one is
  // fetched again whole. (A value converted to text, such as a double,
  // reports no length into an empty buffer.)
  constexpr unsigned long kFirstBuffer = 128;
  const unsigned n = mysql_num_fields(meta.get());
  std::vector<MYSQL_BIND> out(n);
  std::vector<unsigned long> outLen(n);
  std::vector<my_bool> outNull(n);
  // The binds keep the addresses of these buffers, lengths and null flags for every fetch, so none
  // of the vectors may be resized afterwards.
  std::vector<std::vector<char>> buffers(n, std::vector<char>(kFirstBuffer));
  for (unsigned i = 0; i < n; ++i) {
    std::memset(&out[i], 0, sizeof(MYSQL_BIND));
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = buffers[i].data();
    out[i].buffer_length = kFirstBuffer;
    out[i].length = &outLen[i];
    out[i].is_null = &outNull[i];
  }
  if (mysql_stmt_bind_result(st.get(), out.data()) != 0) return fail(stmtError(st.get()));
  for (;;) {
    // A truncated value has its own return code, neither 1 nor MYSQL_NO_DATA, and goes on to the
    // length check below.
    const int rc = mysql_stmt_fetch(st.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return fail(stmtError(st.get()));
    TextRow row(n);
    for (unsigned i = 0; i < n; ++i) {
      if (outNull[i]) continue;
      // outLen holds the full length even when the value was cut: 128 bytes fit, 129 are fetched
      // again.
      if (outLen[i] <= kFirstBuffer) {
        row[i] = std::string(buffers[i].data(), outLen[i]);
        continue;
      }
      std::string text(outLen[i], '\0');
      MYSQL_BIND one;
      std::memset(&one, 0, sizeof(one));
      one.buffer_type = MYSQL_TYPE_STRING;
      one.buffer = text.data();
      one.buffer_length = static_cast<unsigned long>(text.size());
      // Reads column i of the current row from offset 0, so it must come before the next fetch.
      if (mysql_stmt_fetch_column(st.get(), &one, i, 0) != 0) return fail(stmtError(st.get()));
      row[i] = std::move(text);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- opening ----------------------------------------------------------------

Result<Conn> openSettings(const Settings& s) {
  libraryInit();
  auto impl = std::make_unique<Conn::Impl>();
  impl->s = s;
  // Impl owns the handle from here on, so every early return closes it.
  impl->m = mysql_init(nullptr);
  if (!impl->m) return fail("MySQL 客户端初始化失败");
  MYSQL* m = impl->m;
  const unsigned connectSecs = static_cast<unsigned>(s.connectTimeout.count());
  const unsigned readSecs = static_cast<unsigned>(s.readTimeout.count());
  const unsigned writeSecs = static_cast<unsigned>(s.writeTimeout.count());
  // Without this, the host name localhost would use the Unix socket on Unix systems and ignore the
  // port.
  const unsigned tcp = MYSQL_PROTOCOL_TCP;
  // The console takes any text, and LOAD DATA LOCAL would let it read the
  // panel host's files through the server: the client refuses it.
  const unsigned noLocalFiles = 0;
  // Options take effect only when set before connecting. The chain stops at the first refusal, so
  // connError describes that one.
  const bool refused = mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp) != 0 ||
                       mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectSecs) != 0 ||
                       mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readSecs) != 0 ||
                       mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &writeSecs) != 0 ||
                       mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0 ||
                       mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles) != 0;
  if (refused) return fail(connError(m));
  return Conn(std::move(impl));
}

Result<Conn> open(const config::MySQL& cfg, std::string database) {
  return openSettings(dsn(cfg, cfg.rootPassword, std::move(database), true));
}

Result<Conn> openWith(const config::MySQL& cfg, std::string password, std::string database,
                      bool multiStatements) {
  return openSettings(dsn(cfg, std::move(password), std::move(database), multiStatements));
}

// A backtick inside the name is doubled, so it cannot end the identifier; other characters pass
// unchanged.
std::string quoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

// Doubles quotes and backslashes: it's becomes 'it''s'. This relies on the server treating
// backslash as an escape, its default; under NO_BACKSLASH_ESCAPES each backslash would be stored
// twice.
std::string quoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') out += '\\';
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

Status setRootPassword(const config::MySQL& cfg, const std::string& current,
                       const std::string& next) {
  auto conn = openWith(cfg, current, "", false);
  if (!conn) return fail(conn.error());
  // The login with the current password happens here, on first use, so a wrong one fails before
  // anything changes. Only root at localhost is altered, and cfg keeps its old password.
  auto done = conn->exec("ALTER USER 'root'@'localhost' IDENTIFIED BY " + quoteLiteral(next));
  if (!done) return fail(done.error());
  return ok();
}

}  // namespace vq::mysqlclient
