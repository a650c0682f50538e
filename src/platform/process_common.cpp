/*
 * Holds the parts of running child processes that need no system calls of their own: choosing
 * which variables a program inherits, capping its collected output, wording its failure and moving
 * a prepared run. The environment is filtered by an allow-list, so a variable not listed is
 * dropped.
 */
#include "platform/process.h"

#include <algorithm>
#include <utility>

#include "platform/os.h"
#include "util/text.h"

namespace vq::platform {

namespace {

// Names kept as they are; on Windows compared in upper case.
constexpr std::string_view kPosixKept[] = {"PATH", "LANG", "LANGUAGE", "TZ", "TMPDIR"};
constexpr std::string_view kWindowsKept[] = {
    "PATH",
    "PATHEXT",
    "SYSTEMROOT",
    "SYSTEMDRIVE",
    "WINDIR",
    "COMSPEC",
    "TEMP",
    "TMP",
    "USERPROFILE",
    "USERNAME",
    "USERDOMAIN",
    "COMPUTERNAME",
    "HOMEDRIVE",
    "HOMEPATH",
    "APPDATA",
    "LOCALAPPDATA",
    "PROGRAMDATA",
    "ALLUSERSPROFILE",
    "PUBLIC",
    "PROGRAMFILES",
    "PROGRAMFILES(X86)",
    "PROGRAMW6432",
    "COMMONPROGRAMFILES",
    "COMMONPROGRAMFILES(X86)",
    "COMMONPROGRAMW6432",
    "OS",
    "NUMBER_OF_PROCESSORS",
    "PROCESSOR_ARCHITECTURE",
    "PROCESSOR_IDENTIFIER",
    "PROCESSOR_LEVEL",
    "PROCESSOR_REVISION",
};

bool keptForPrograms(std::string_view name, bool windows) {
  if (!windows) {
    if (name.starts_with("LC_")) return true;
    return std::ranges::find(kPosixKept, name) != std::end(kPosixKept);
  }
  // The lists hold upper-case names, so "Path" matches "PATH"; the entry itself is passed on in
  // its original spelling.
  const std::string upper = upperAscii(name);
  return std::ranges::find(kWindowsKept, upper) != std::end(kWindowsKept);
}

}  // namespace

std::vector<std::string> programEnvironmentOf(const std::vector<std::string>& panel, bool windows) {
  std::vector<std::string> out;
  for (const auto& entry : panel) {
    const auto eq = entry.find('=');
    // Windows keeps per-drive folders as "=C:=C:\..."; they name no setting.
    if (eq == std::string::npos || eq == 0) continue;
    if (keptForPrograms(std::string_view(entry).substr(0, eq), windows)) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> programEnvironment() {
  return programEnvironmentOf(currentEnvironment(), isWindows());
}

void keepOutput(CommandOutput& out, std::size_t limit, std::string_view bytes) {
  // With limit 10 and 8 bytes held, 5 more keep 2 and set truncated; filling the limit exactly
  // does not. The min stops the unsigned subtraction from wrapping if the output is already past
  // the limit.
  if (limit > 0 && out.output.size() + bytes.size() > limit) {
    out.truncated = true;
    bytes = bytes.substr(0, limit - std::min(limit, out.output.size()));
  }
  out.output.append(bytes);
}

std::optional<Error> CommandOutput::failure() const {
  // Checked before the status, which would only tell how the ended process exited, not why.
  if (timedOut) return Error("命令执行超时");
  if (stopped) return Error("命令已被中止");
  if (status.success()) return std::nullopt;
  return Error(status.text());
}

PreparedCommand& PreparedCommand::operator=(PreparedCommand&& other) noexcept {
  if (this != &other) {
    // Dropping a Process does not end it, so the run held here must be cancelled before it is
    // overwritten.
    cancel();
    spec_ = std::move(other.spec_);
    process_ = std::move(other.process_);
    gate_ = std::move(other.gate_);
    releasedAt_ = other.releasedAt_;
    gone_ = other.gone_;
    // The source is marked done because its process now belongs to this object.
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

}  // namespace vq::platform
