#include "hostcmd/host_command.h"

#include "charset/charset.h"
#include "platform/process.h"
#include "util/text.h"

namespace vq::hostcmd {

namespace {

// A host tool that prints without end is cut here, well past anything the
// panel reads from one.
constexpr std::size_t kOutputLimit = 1024 * 1024;

}  // namespace

CmdOutcome runCmdOut(const std::string& program, const std::vector<std::string>& args) {
  platform::CommandSpec spec;
  spec.program = program;
  spec.args = args;
  spec.timeout = kHostCommandLimit;
  spec.outputLimit = kOutputLimit;
  CmdOutcome out;
  auto res = platform::runCommand(spec);
  if (!res) {
    out.error = res.error();
    return out;
  }
  out.output = std::string(trimSpace(charset::decodeConsoleOutput(res->output)));
  out.truncated = res->truncated;
  if (res->timedOut)
    out.error = Error(fmt::format("命令执行超时({}s): {}", kHostCommandLimit.count(), program));
  else if (auto failure = res->failure())
    out.error = std::move(*failure);
  return out;
}

CmdRunner systemRunner() {
  return [](const std::string& program, const std::vector<std::string>& args) {
    return runCmdOut(program, args);
  };
}

}  // namespace vq::hostcmd
