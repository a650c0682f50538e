#pragma once
// The system's command interpreters: the one that runs a one-shot command
// line and the interactive shell behind a terminal. POSIX: /bin/sh -c and
// /bin/sh -i. Windows: cmd.exe with the line passed as typed, and
// PowerShell switched to UTF-8 in a new, hidden console.

#include <string_view>

#include "platform/process.h"

namespace vq::platform {

// A run of command by the interpreter, hidden and without a window; the
// caller adds the folder, the time limit and the output limit.
CommandSpec interpreterCommand(std::string_view command);

// The terminal's shell with both standard streams piped (standard error
// into the output pipe); the caller adds the folder.
LaunchSpec terminalShell();

// What ends a line the terminal hands its shell: CR LF for PowerShell, LF
// for /bin/sh, which would keep a CR as part of the last word.
std::string_view terminalLineEnd();

}  // namespace vq::platform
