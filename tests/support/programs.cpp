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

platform::CommandOutput runOrFail(std::vector<std::string> argv,
                                  std::vector<std::pair<std::string, std::string>> env,
                                  std::chrono::milliseconds limit) {
  platform::CommandSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  // With the test's whole environment, as a user runs it.
  spec.environment = platform::currentEnvironment();
  spec.envOverrides = std::move(env);
  spec.timeout = limit;
  auto res = platform::runCommand(spec);
  if (!res) {
    platform::CommandOutput out;
    out.output = res.error().message;
    out.status.code = 127;
    return out;
  }
  return *res;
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
