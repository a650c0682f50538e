// The parts of support/files.h that look at the POSIX system's programs
// and processes; the rest of it holds on every system.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/process.h"
#include "support/files.h"

namespace vq::test {

std::optional<fs::path> findProgram(std::string_view name) {
  for (const char* dir :
       {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::vector<int> processesMentioning(std::string_view needle) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid() || !platform::processAlive(pid)) continue;
    const std::string cmd = readAll(fs::path("/proc") / e->d_name / "cmdline");
    if (cmd.find(needle) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace vq::test
