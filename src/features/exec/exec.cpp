#include "features/exec/exec.h"

#include <algorithm>
#include <system_error>

#include "charset/charset.h"
#include "fileops/files_paths.h"
#include "platform/path_text.h"
#include "platform/shell.h"
#include "util/text.h"

namespace vq::features::exec {

namespace {

using Clock = std::chrono::steady_clock;

// Gathered beyond the answer's cap so that the first kMaxOutputBytes of
// decoded text come out the same as from the whole output: decoding never
// shortens a line, and a long last line still has room to be read whole.
constexpr std::size_t kGatherLimit = kMaxOutputBytes + 1024 * 1024;

}  // namespace

std::chrono::seconds execTimeLimit(int64_t seconds) {
  if (seconds <= 0) return std::chrono::seconds(30);
  return std::chrono::seconds(std::min<int64_t>(seconds, 120));
}

std::string answerOutput(std::string_view raw, bool dropped) {
  std::string text = charset::decodeConsoleOutput(raw);
  if (text.size() > kMaxOutputBytes) {
    text.resize(kMaxOutputBytes);
    dropped = true;
  }
  if (dropped) text += kTruncatedMarker;
  return text;
}

std::expected<ExecResult, ExecRefusal> runExec(const std::filesystem::path& root,
                                               const ExecRequest& req, std::stop_token stop) {
  ExecResult res;
  res.command = std::string(trimSpace(req.command));
  if (res.command.empty()) return std::unexpected(ExecRefusal{400, "命令不能为空"});
  if (res.command.size() > kMaxCommandBytes)
    return std::unexpected(ExecRefusal{400, "命令过长（最多 4000 字符）"});
  std::filesystem::path dir = root;
  if (!trimSpace(req.cwd).empty()) {
    auto p = fileops::fsPath(root, req.cwd);
    if (!p) return std::unexpected(ExecRefusal{400, "工作目录不合法"});
    std::error_code ec;
    if (!std::filesystem::is_directory(*p, ec))
      return std::unexpected(ExecRefusal{400, "工作目录不存在"});
    dir = *p;
  }
  res.cwd = platform::pathToUtf8(dir);

  platform::CommandSpec spec = platform::interpreterCommand(res.command);
  spec.dir = dir;
  spec.timeout = execTimeLimit(req.timeout);
  // A background program that holds the output keeps the answer waiting
  // until the time limit, like the command itself.
  spec.exitGrace = spec.timeout;
  spec.outputLimit = kGatherLimit;
  spec.ownProcessGroup = true;
  spec.stop = std::move(stop);
  const auto started = Clock::now();
  auto run = platform::runCommand(spec);
  res.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (!run) return res;  // the interpreter did not start: exit code -1, no output
  res.timeout = run->timedOut || Clock::now() - started >= spec.timeout;
  // A run ended by the time limit reports 1, as a terminated process does;
  // one ended by a signal has no exit code.
  res.exitCode = run->timedOut || run->stopped ? 1
                 : run->status.signal != 0     ? -1
                                               : run->status.code;
  res.output = answerOutput(run->output, run->truncated);
  if (run->stopped)
    res.output += std::string(res.output.empty() ? "" : "\n") + std::string(kStoppedLine);
  return res;
}

}  // namespace vq::features::exec
