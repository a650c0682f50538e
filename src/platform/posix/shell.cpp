#include "platform/shell.h"

#include <signal.h>

namespace vq::platform {

CommandSpec interpreterCommand(std::string_view command) {
  CommandSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::string(command)};
  spec.ownProcessGroup = true;
  return spec;
}

LaunchSpec terminalShell() {
  LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-i"};
  spec.input = StreamMode::kPipe;
  spec.output = StreamMode::kPipe;
  // A session of its own: the shell's job control never reaches the
  // panel's terminal or process group.
  spec.newProcessGroup = true;
  return spec;
}

TerminalKeys terminalKeys() {
  return {.lineEnd = "\n", .rawControlBytes = false};
}

void interruptTerminalCommand(int shellPid) {
  if (shellPid > 1) (void)::killpg(shellPid, SIGINT);
}

}  // namespace vq::platform
