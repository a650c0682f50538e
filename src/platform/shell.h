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

// How the terminal's keys reach its shell.
struct TerminalKeys {
  // What ends a line the terminal hands its shell: CR LF for PowerShell, LF
  // for /bin/sh, which would keep a CR as part of the last word.
  std::string_view lineEnd;
  // Whether Ctrl+C, Ctrl+D and the other control keys go to the shell's
  // input as their raw bytes. PowerShell reads them from its console; /bin/sh
  // reads a pipe and takes such a byte as the first character of its next
  // line, so on POSIX Ctrl+C is interruptTerminalCommand and the other
  // control bytes are kept from the shell.
  bool rawControlBytes;
  // Whether the shell echoes each line it reads (PowerShell does, on its
  // console); /bin/sh on a pipe does not, so the terminal leaves the typed
  // line on the screen and ends it itself.
  bool shellEchoesLines = true;
  // Whether the shell ends its output lines with a bare LF (/bin/sh), which
  // the terminal widget would draw as a step down without a return to the
  // first column: the session then puts a CR before each.
  bool bareLineFeeds = false;
};
TerminalKeys terminalKeys();

// Ctrl+C where the keys do not carry it (see TerminalKeys). POSIX: SIGINT
// to the process group the shell heads (terminalShell starts it in a
// session of its own, and without a terminal it has no job control, so
// its commands stay in that group): the command it runs ends, the
// interactive shell itself survives SIGINT and reads its next line; its
// background commands ignore SIGINT, as the shell starts them. Input the
// shell's pipe still holds is dropped first, as a terminal flushes its
// input on an interrupt. Windows: nothing.
void interruptTerminalCommand(int shellPid);

}  // namespace vq::platform
