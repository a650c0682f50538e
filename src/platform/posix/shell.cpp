#include "platform/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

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
  // Interactive, so that it prompts and survives Ctrl+C's SIGINT; without
  // job control (+m), which needs a terminal and would only print "can't
  // access tty; job control turned off".
  spec.args = {"-i", "+m"};
  spec.input = StreamMode::kPipe;
  spec.output = StreamMode::kPipe;
  // A session of its own: the shell's job control never reaches the
  // panel's terminal or process group.
  spec.newProcessGroup = true;
  return spec;
}

TerminalKeys terminalKeys() {
  return {
      .lineEnd = "\n", .rawControlBytes = false, .shellEchoesLines = false, .bareLineFeeds = true};
}

void interruptTerminalCommand(int shellPid) {
  if (shellPid <= 1) return;
  // What the shell's input pipe holds is read away first through the
  // shell's own descriptor, so that input the program never took is not
  // run as commands once it has ended.
  const std::string input = "/proc/" + std::to_string(shellPid) + "/fd/0";
  const int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  (void)::killpg(shellPid, SIGINT);
}

}  // namespace vq::platform
