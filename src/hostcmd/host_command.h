#pragma once
// The host's own tools (its firewall, clock and time-zone programs) run
// through one runner with a fixed 10-second limit. Callers take a
// CmdRunner, so tests can answer in place of the host.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace vq::hostcmd {

inline constexpr std::chrono::seconds kHostCommandLimit{10};

struct CmdOutcome {
  // Standard output and standard error together, as UTF-8, trimmed.
  std::string output;
  // The failure to start, a non-zero exit, or "命令执行超时(10s): <program>".
  std::optional<Error> error;
  // The output passed the runner's 1 MiB cap and was cut there.
  bool truncated = false;
  bool ok() const { return !error; }
};

using CmdRunner =
    std::function<CmdOutcome(const std::string& program, const std::vector<std::string>& args)>;

// Runs program (a bare name is searched on PATH) with args passed as
// separate arguments, never through a shell; at the limit the program's
// whole tree is ended and the output gathered so far is kept.
CmdOutcome runCmdOut(const std::string& program, const std::vector<std::string>& args);

// runCmdOut as a CmdRunner.
CmdRunner systemRunner();

}  // namespace vq::hostcmd
