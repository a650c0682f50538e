#pragma once
// Telling a component's processes from everyone else's: the program a
// process runs, the group a component's master heads (which outlives the
// master: its workers), and who holds a listening port. Neither test moves
// with the wall clock, so a clock step never makes a component a stranger.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace vq::platform {

namespace fs = std::filesystem;

// The program file the process runs, links resolved. POSIX: /proc/<pid>/exe
// (a file replaced since the start still counts as its old path); Windows:
// the image name. Fails when the process does not exist or cannot be read.
Result<fs::path> processImage(int pid);

// Whether the process runs the program: its image is the program's file
// (links resolved on both sides; on Windows without regard to case). On
// POSIX a program that is a script (it begins with "#!") runs as its
// interpreter, which the kernel hands the script's path as one of its first
// two arguments: that counts too.
bool processRunsProgram(int pid, const fs::path& program);

// The process's command line as one text, its arguments joined by blanks.
// A program that rewrites its title (Nginx's master does) shows the title,
// which carries the arguments it was started with. POSIX: /proc/<pid>/cmdline.
// Windows: not read, nothing.
std::optional<std::string> processCommandText(int pid);

// Whether the process's standard output is the file: a program that
// rewrites its command line (Redis shows its address there) still writes to
// the log it was handed. POSIX: /proc/<pid>/fd/1, links resolved on both
// sides, a file removed since by the path it had. Windows: not read,
// nothing.
std::optional<bool> processOutputIs(int pid, const fs::path& file);

// The live processes of the group that leader heads, the leader included
// while it lives. POSIX: its process group (every component runs in a
// session of its own), found by the group id after the leader has ended.
// Windows: the leader and its descendants by parent id, which a child keeps
// after its parent ended; a process counts only when it started after the
// leader (leaderStart, from processStartTime), since ids are reused.
std::vector<int> processGroupMembers(int leader, std::optional<std::uint64_t> leaderStart);

// The leader of the group the process belongs to, 0 when it cannot be told.
// POSIX: its process group id. Windows keeps no groups: the process itself.
int processGroupLeader(int pid);

// The processes holding a listening TCP socket on the port, on any local
// address, IPv4 or IPv6, in ascending order. Processes of other users may
// be missing when the panel cannot look into them.
std::vector<int> processesListeningOn(int port);

}  // namespace vq::platform
