#pragma once
// The free SQL console: one text run as root on its own connection, for at
// most the panel's time limit. A statement still running at the limit, or
// one the page asks to stop, is ended by the server (KILL QUERY on its
// connection, from a second one) before the answer says it failed, so that
// nothing the console started goes on after that answer.

#include <chrono>
#include <string>
#include <string_view>

#include "config/config.h"
#include "json/json.h"
#include "util/error.h"

namespace vq::features::mysql {

inline constexpr size_t kConsoleRowLimit = 500;
inline constexpr std::chrono::seconds kConsoleTimeLimit{60};

// A query's reply (isQuery, columns, rows, truncated, durationMs) or a
// statement's (isQuery false, affected, durationMs). A run named by runId
// (1 to 64 letters, digits, '-' and '_'; empty for none) may be stopped
// while it runs.
Result<json::Value> mysqlConsole(const vq::config::MySQL& cfg, std::string_view database,
                                 const std::string& sql, const std::string& runId = "");
// Stops the named run: its statement is killed on the server.
Result<std::string> mysqlConsoleStop(const vq::config::MySQL& cfg, const std::string& runId);

// Whether the console reads the text's rows: it begins, once trimmed, with
// SELECT, SHOW, DESC, EXPLAIN or WITH in any letter case.
bool isConsoleQuery(std::string_view sql);

// The time limit in place of kConsoleTimeLimit; zero restores it.
void setConsoleTimeLimitForTest(std::chrono::milliseconds limit);

}  // namespace vq::features::mysql
