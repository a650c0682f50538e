#pragma once
// Scheduled tasks on disk: the task file panel/config/cron.json, the script
// files under panel/scripts/cron and one run log per run under
// panel/logs/cron/<task id>/<run id>.log. The store holds nothing but the
// root and takes no lock: the scheduler's lock serialises every writer.
//
// A task identifier or run identifier becomes a path element only when it
// is one plain element (plainElement): a task file edited by hand can hold
// any text, and none of it may reach a folder outside the task's own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "util/error.h"

namespace vq::features::cron {

namespace fs = std::filesystem;

struct Task {
  std::string id;
  std::string name;
  std::string type;
  std::string cron;
  bool enabled = false;
  std::string scriptContent;
  std::string command;  // the older one-line form of a script
  std::string workDir;
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
  std::int64_t timeout = 0;  // seconds; 0 means the default
  std::string note;
  std::string createdAt;
  std::string updatedAt;
  std::string lastRun;
  std::string lastState;
};
void fields(json::Fields& f, Task& t);

struct RunInfo {
  std::string id;  // local start time, 20240501_093000
  std::string startAt;
  std::string endAt;
  std::int64_t exitCode = 0;
  std::string state;  // "ok" or "failed"
};
void fields(json::Fields& f, RunInfo& r);

struct RunLog : RunInfo {
  std::string output;
};
void fields(json::Fields& f, RunLog& r);

// One page of a task's runs, newest first, and what all of them take.
struct RunPage {
  std::vector<RunInfo> runs;
  std::int64_t total = 0;
  std::uintmax_t bytes = 0;
};

// How many run logs a task keeps, and how many bytes of them: past either,
// the oldest go (a little later: see Store::pruneRunLogs).
struct RunLogBounds {
  std::size_t count = 1000;
  std::uintmax_t bytes = std::uintmax_t{256} << 20;
};

inline constexpr std::string_view kTypeHTTP = "http";
// The types that run a script; all of them run alike.
bool isScriptType(std::string_view type);
bool isTaskType(std::string_view type);

// The first broken rule of a task as sent, in the user's words.
Status validate(const Task& t);

// 16 lower-case hexadecimal characters from 8 random bytes.
std::string newId();

// Local time as a run id ("20240501_093000"); the times shown are
// localTimeText's ("2024-05-01 09:30:00").
std::string runIdText(std::chrono::system_clock::time_point t);

// An identifier that is one plain path element: not empty, not . or ..,
// no separator, no drive or stream colon, nothing the system would read
// otherwise (Windows drops trailing dots and blanks), no control byte.
bool plainElement(std::string_view id);

// The script files are in the language of the system's script runner:
// "<id>.ps1" starting with the UTF-8 byte-order mark on Windows, "<id>.sh"
// without a mark on POSIX.
std::string_view scriptExtension();
std::string_view scriptMark();

// The script a task runs: scriptContent, or command when that is empty.
std::string scriptText(const Task& t);

class Store {
 public:
  explicit Store(fs::path root) : root_(std::move(root)) {}

  fs::path configPath() const;
  fs::path scriptsDir() const;
  fs::path presetPath() const;
  // Fail with "任务 ID 无效" for an id that is not one plain element.
  Result<fs::path> scriptPath(std::string_view id) const;
  Result<fs::path> logsDir(std::string_view id) const;
  // LogsDir for reading and writing run logs: refused ("非法路径") when a
  // link leads it out of the root.
  Result<fs::path> confinedLogsDir(std::string_view id) const;

  // The tasks in stored order; none for a missing or empty file.
  Result<std::vector<Task>> load() const;
  // The whole list, mode 0600: tasks carry request headers and bodies.
  Status save(const std::vector<Task>& tasks) const;

  // The language's mark and the content; nothing happens for empty content.
  Status writeScript(std::string_view id, std::string_view content) const;
  void deleteScript(std::string_view id) const;
  // Writes the built-in clean-up script unless something has that name.
  Status writePresetCacheClean() const;

  // Newest first; none when the task never ran.
  Result<std::vector<RunInfo>> listRunLogs(std::string_view id) const;
  // The page (from 1) of size runs, newest first: the folder's names are
  // listed and only the page's files read, so a page costs about the same
  // at twenty thousand runs as at twenty.
  // known, when given, holds the sizes of the run logs seen before (run id
  // to bytes): only new files are looked at, and it is left holding the
  // folder's.
  Result<RunPage> runLogPage(std::string_view id, std::int64_t page, std::int64_t size,
                             std::map<std::string, std::uintmax_t>* known = nullptr) const;
  // Removes the task's oldest run logs past either bound; how many went.
  std::size_t pruneRunLogs(std::string_view id, const RunLogBounds& bounds) const;
  Result<RunLog> readRunLog(std::string_view id, std::string_view runId) const;
  Status clearLogs(std::string_view id) const;

 private:
  fs::path root_;
};

Status writeRunLog(const fs::path& dir, std::string_view runId, std::string_view output,
                   const RunInfo& info);
Result<RunLog> readRunLog(const fs::path& path, std::string_view runId);
Result<RunInfo> parseRunFile(const fs::path& path, std::string_view runId);
// Never fails: a file without its markers is all output.
RunLog parseRunBytes(std::string_view content, std::string_view runId);

}  // namespace vq::features::cron
