#pragma once
// The two ways a task runs: its script as a child process of the system's
// script runner, or one HTTP request. Each gives the run's output, its exit
// code (the script's code, the HTTP status or a negative failure code) and,
// for a failed run, the error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <string>

#include "features/cron/task_store.h"
#include "fetch/http_request.h"
#include "fetch/outbound_driver.h"
#include "platform/process.h"
#include "platform/script_shell.h"
#include "util/error.h"

namespace vq::features::cron {

struct RunOutcome {
  std::string output;
  std::int64_t exitCode = 0;
  std::optional<Error> error;
  bool stopped = false;  // ended by the run's stop token, not by itself
};

using Deadline = std::chrono::steady_clock::time_point;

// The kept part of an HTTP answer's body, and what follows a cut one.
inline constexpr std::size_t kHTTPBodyLimit = 204800;
inline constexpr std::string_view kTruncatedMarker = "\n...(已截断，最大 200KB)";
// A script's output is kept up to 16 MiB, so a script that prints without
// end cannot use up the panel's memory; the rest is read and dropped.
inline constexpr std::size_t kScriptOutputLimit = std::size_t{16} << 20;
inline constexpr std::string_view kScriptTruncatedMarker = "\n...(已截断，最大 16MB)";
inline constexpr std::string_view kUserAgent = "Varnoke-Cron/1.0";
// The output of a run whose interpreter could not be started, before the
// reason.
inline constexpr std::string_view kInterpreterFailed = "无法启动脚本解释器: ";
// The last line of a script's run log when its time limit ended it.
inline constexpr std::string_view kTimedOutLine = "[执行超时] 已达到超时时间，本次运行已被结束";
// How long a script past its time limit has, after SIGTERM, to end itself.
inline constexpr std::chrono::seconds kScriptStopGrace{5};
// The output of a run whose working folder is missing, before the folder.
inline constexpr std::string_view kWorkDirMissing = "工作目录不存在: ";

// Runs the script file in dir until it ends or the deadline passes (then
// the process tree is ended and the run ends with exit code 1), or until
// stop is asked for (the same, stopped set). The output loses the line
// feeds after its last line.
RunOutcome runScriptFile(const std::filesystem::path& script, const std::filesystem::path& dir,
                         Deadline deadline, std::stop_token stop = {});
// The same with the interpreter given (runScriptFile's is the system's).
RunOutcome runScript(const platform::ScriptInvocation& inv, const std::filesystem::path& dir,
                     Deadline deadline, std::stop_token stop = {});

// A script's run made ready before its moment: its process exists and
// waits (see platform::PreparedCommand), so that a thousand runs due at one
// moment need not all be started then.
struct PreparedScript {
  std::filesystem::path dir;
  platform::PreparedCommand command;
};
// Makes runScriptFile's run ready; nothing when it cannot be (the folder
// missing, the interpreter not startable): the run then starts at its
// moment and says why. Dropping it ends the waiting process.
std::optional<PreparedScript> prepareScriptFile(const std::filesystem::path& script,
                                                const std::filesystem::path& dir);
// The prepared run at its moment, as runScriptFile would have made it.
RunOutcome runPreparedScript(PreparedScript& prepared, Deadline deadline,
                             std::stop_token stop = {});

// Sends the task's request (method, url, headers, body) with the deadline;
// a stop asked for ends it (exit code -1, stopped set).
RunOutcome runHTTP(const Task& t, Deadline deadline, std::stop_token stop = {});

// An HTTP task's run made ready before its moment: its request built, and
// sent at the moment by the one thread that drives the requests of all such
// runs (fetch::OutboundDriver), so that a thousand runs due at one minute
// reach their servers without waiting for a thousand threads. stop is the
// run's stop, which the request watches from the start.
struct PreparedRequest {
  fetch::OutboundRequest request;  // until sent
  std::stop_source stop;
  std::optional<std::chrono::steady_clock::time_point> sentAt;
  std::future<Result<fetch::OutboundResponse>> answer;
};
// How long past its deadline a sent request's answer is waited for.
inline constexpr std::chrono::seconds kHTTPAnswerGrace{5};
// runHTTP's request made ready; nothing when it cannot be sent (a bad
// header): the run then starts at its moment and says why.
std::optional<PreparedRequest> prepareHTTP(const Task& t);
// At the moment: sends it through driver, to end within limit. Short, for
// the job scheduler's pass at the moment.
void sendPrepared(PreparedRequest& prepared, fetch::OutboundDriver& driver,
                  std::chrono::steady_clock::duration limit);
// The sent request's outcome, as runHTTP would have given it.
RunOutcome awaitPreparedHTTP(PreparedRequest& prepared, Deadline deadline);

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen upper case, the rest lower case; a name holding anything but
// letters, digits and the token characters is kept as it is.
std::string canonicalHeaderKey(std::string_view key);

}  // namespace vq::features::cron
