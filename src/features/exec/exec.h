#pragma once
// One-shot commands: a command line run by the system's interpreter in a
// folder under the root, within a time limit, answered with its output
// (decoded to UTF-8 and capped), exit code and duration.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::features::exec {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxCommandBytes = 4000;
inline constexpr std::size_t kMaxOutputBytes = 204800;
inline constexpr std::string_view kTruncatedMarker = "\n...（输出过长，已截断）";
inline constexpr std::string_view kStoppedLine = "[已中止] 面板停止或重启，命令已被结束";

struct ExecRequest {
  std::string command;
  std::string cwd;      // under the root, in the file manager's form; blank: the root
  int64_t timeout = 0;  // seconds
};

struct ExecResult {
  std::string command;  // trimmed
  std::string cwd;      // the absolute folder it ran in
  std::string output;
  int exitCode = -1;
  int64_t duration = 0;  // whole milliseconds
  bool timeout = false;
};

// A request refused before anything ran: the status and the message.
struct ExecRefusal {
  int status = 400;
  std::string message;
};

// 30 s for zero or less, at most 120 s.
std::chrono::seconds execTimeLimit(int64_t seconds);

// Decodes (charset::decodeConsoleOutput) and caps the output at kMaxOutputBytes
// of text, followed by the marker when anything was cut; dropped says that raw
// bytes were already cut while gathering.
std::string answerOutput(std::string_view raw, bool dropped);

// Checks the request and runs it, in a process group of its own (a `kill
// 0` in it reaches its own processes only, and the whole group ends with
// it). The command's own failures (no interpreter, non-zero exit, time
// limit, stop) are in the result; only a refused request is an error. A
// stop asked for ends the command and what it started at once (the panel
// stopping: nothing it ran outlives it).
std::expected<ExecResult, ExecRefusal> runExec(const fs::path& root, const ExecRequest& req,
                                               std::stop_token stop = {});

}  // namespace vq::features::exec
