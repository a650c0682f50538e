// The console's runs, their time limit and their stop.
#include "features/mysql/mysql_console.h"

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "features/mysql/mysql_server.h"
#include "mysqlclient/client.h"
#include "util/text.h"

namespace vq::features::mysql {

using vq::mysqlclient::Conn;
using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> limitForTestMs{0};

std::chrono::milliseconds timeLimit() {
  const int64_t ms = limitForTestMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kConsoleTimeLimit;
}

// The runs in progress that the page may stop, by their name. A run is
// entered before it connects, so that a stop sent at once is not lost.
struct Run {
  uint64_t connectionId = 0;  // 0 until connected
  bool stopped = false;
};
std::mutex runsMu;
std::map<std::string, Run> runs;  // GUARDED_BY(runsMu)

bool validRunId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Ends the statement that runs on the connection, from a connection of its
// own (the first one is busy with it).
Status killQuery(const vq::config::MySQL& cfg, uint64_t connectionId) {
  auto conn = mysqlclient::openWith(cfg, cfg.rootPassword, "", false);
  if (!conn) return fail(conn.error());
  auto done = conn->exec("KILL QUERY " + std::to_string(connectionId));
  if (!done) return fail(done.error());
  return ok();
}

// The run's entry, removed when the run ends.
class RunEntry {
 public:
  explicit RunEntry(std::string id) : id_(std::move(id)) {}
  RunEntry(const RunEntry&) = delete;
  RunEntry& operator=(const RunEntry&) = delete;
  ~RunEntry() {
    if (!entered_) return;
    std::lock_guard lock(runsMu);
    runs.erase(id_);
  }
  Status enter() {
    if (id_.empty()) return ok();
    if (!validRunId(id_)) return fail("runId 不合法");
    std::lock_guard lock(runsMu);
    if (!runs.emplace(id_, Run{}).second) return fail("该 SQL 正在执行");
    entered_ = true;
    return ok();
  }
  // Records the connection; false when the run was stopped already.
  bool connected(uint64_t connectionId) {
    if (!entered_) return true;
    std::lock_guard lock(runsMu);
    Run& run = runs[id_];
    run.connectionId = connectionId;
    return !run.stopped;
  }
  bool stopped() const {
    if (!entered_) return false;
    std::lock_guard lock(runsMu);
    auto it = runs.find(id_);
    return it != runs.end() && it->second.stopped;
  }

 private:
  std::string id_;
  bool entered_ = false;
};

// Kills the statement on the connection once the limit has passed, unless
// the run ends first (the watch is then stopped and joined).
class Watch {
 public:
  Watch(const vq::config::MySQL& cfg, uint64_t connectionId, std::chrono::milliseconds limit)
      : thread_([this, cfg, connectionId, limit](std::stop_token stop) {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested())
            return;
          fired_ = true;
          lock.unlock();
          Status st = killQuery(cfg, connectionId);
          lock.lock();
          if (!st) killError_ = st.error().message;
        }) {}
  // Ends the watch; whether the limit passed, and the kill's error.
  std::pair<bool, std::string> end() {
    thread_.request_stop();
    thread_.join();
    return {fired_, killError_};
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;     // GUARDED_BY(mu_)
  std::string killError_;  // GUARDED_BY(mu_)
  std::jthread thread_;    // last: started once the rest is there
};

Result<json::Value> runText(Conn& conn, const std::string& sql) {
  json::Value v = json::Value::object();
  if (isConsoleQuery(sql)) {
    auto cursor = conn.query(sql);
    if (!cursor) return fail(cursor.error());
    auto scanned = mysqlScanRows(*cursor, kConsoleRowLimit);
    if (!scanned) return serverFault(scanned.error().message);
    v["isQuery"] = true;
    putScannedRows(v, std::move(*scanned));
  } else {
    auto affected = conn.exec(sql);
    if (!affected) return fail(affected.error());
    v["isQuery"] = false;
    v["affected"] = *affected;
  }
  return v;
}

Result<uint64_t> connectionIdOf(Conn& conn) {
  auto rows = conn.queryRows("SELECT CONNECTION_ID()");
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->front().empty() || !rows->front()[0]) return fail("无法读取连接编号");
  uint64_t id = 0;
  for (char c : *rows->front()[0]) id = id * 10 + static_cast<uint64_t>(c - '0');
  return id;
}

// 60, or 1.5 for a limit of 1500 ms.
std::string secondsText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 == 0) return text;
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.ends_with('0')) fraction.pop_back();
  return text + "." + fraction;
}

}  // namespace

void setConsoleTimeLimitForTest(std::chrono::milliseconds limit) {
  limitForTestMs = limit.count();
}

bool isConsoleQuery(std::string_view sql) {
  static constexpr std::array<std::string_view, 5> kWords = {"select", "show", "desc", "explain",
                                                             "with"};
  const std::string lower = lowerAscii(trimSpace(sql).substr(0, 8));
  for (auto w : kWords) {
    if (lower.starts_with(w)) return true;
  }
  return false;
}

Result<json::Value> mysqlConsole(const vq::config::MySQL& cfg, std::string_view database,
                                 const std::string& sql, const std::string& runId) {
  if (trimSpace(sql).empty()) return fail("SQL 不能为空");
  RunEntry entry(runId);
  if (auto st = entry.enter(); !st) return fail(st.error());
  const auto limit = timeLimit();
  // The client waits past the limit, so that the statement is killed by
  // the panel and its answer read, rather than the connection dropped
  // under a statement that goes on.
  auto settings = mysqlclient::dsn(cfg, cfg.rootPassword, std::string(trimSpace(database)), true);
  settings.readTimeout =
      std::chrono::ceil<std::chrono::seconds>(limit * 2) + std::chrono::seconds(30);
  auto conn = mysqlclient::openSettings(settings);
  if (!conn) return serverFault(conn.error().message);
  // The name goes into the connection only, never into SQL text.
  if (auto st = conn->ping(); !st) return fail("无法连接 MySQL: " + st.error().message);
  auto connectionId = connectionIdOf(*conn);
  if (!connectionId) return serverFault("无法读取连接编号: " + connectionId.error().message);
  if (!entry.connected(*connectionId)) return fail("SQL 已停止，未执行");

  const auto started = std::chrono::steady_clock::now();
  Watch watch(cfg, *connectionId, limit);
  auto result = runText(*conn, sql);
  const auto [fired, killError] = watch.end();
  if (!result) {
    const std::string kill = "KILL QUERY " + std::to_string(*connectionId);
    const std::string cause = result.error().message;
    if (fired && !killError.empty()) {
      return serverFault("SQL 执行超过 " + secondsText(limit) + " 秒，终止失败（" + killError +
                         "），该语句可能仍在服务器上执行: " + cause);
    }
    if (fired)
      return fail("SQL 执行超过 " + secondsText(limit) + " 秒，已终止（" + kill + "）: " + cause);
    if (entry.stopped()) return fail("SQL 已停止（" + kill + "）: " + cause);
    return result;
  }
  (*result)["durationMs"] =
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count());
  return result;
}

Result<std::string> mysqlConsoleStop(const vq::config::MySQL& cfg, const std::string& runId) {
  if (!validRunId(runId)) return fail("runId 不合法");
  uint64_t connectionId = 0;
  {
    std::lock_guard lock(runsMu);
    auto it = runs.find(runId);
    if (it == runs.end()) return fail("该 SQL 已执行完毕");
    it->second.stopped = true;
    connectionId = it->second.connectionId;
  }
  // Not connected yet: the run sees the mark and does not start.
  if (connectionId == 0) return std::string("SQL 已停止");
  if (auto st = killQuery(cfg, connectionId); !st)
    return serverFault("停止 SQL 失败: " + st.error().message);
  return "SQL 已停止（KILL QUERY " + std::to_string(connectionId) + "）";
}

}  // namespace vq::features::mysql
