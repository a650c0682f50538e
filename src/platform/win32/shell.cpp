/*
 * Fills in the launch descriptions for one-off commands and for the interactive terminal on
 * Windows, with program names and command text taken from wincmd.
 */
#include "platform/shell.h"

#include "platform/wincmd.h"

namespace vq::platform {

CommandSpec interpreterCommand(std::string_view command) {
  CommandSpec spec;
  spec.program = "cmd.exe";
  // Set as one finished line, because cmd.exe must see the command's own quotes unchanged.
  spec.commandLine = wincmd::interpreterCommandLine(command);
  spec.window = WindowMode::kHiddenNoWindow;
  return spec;
}

LaunchSpec terminalShell() {
  LaunchSpec spec;
  spec.program = std::string(wincmd::kPowerShell);
  spec.args = wincmd::terminalShellArgs();
  spec.input = StreamMode::kPipe;
  spec.output = StreamMode::kPipe;
  spec.newConsole = true;
  spec.window = WindowMode::kHidden;
  return spec;
}

TerminalKeys terminalKeys() {
  return {.lineEnd = "\r\n", .rawControlBytes = true};
}

void interruptTerminalCommand(int) {}

}  // namespace vq::platform
