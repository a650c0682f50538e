#include "platform/process_extra.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace vq::platform {

namespace {

// Seconds since the epoch at which the system booted (/proc/stat "btime").
Result<long long> bootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
  }
  return fail("无法读取系统启动时间");
}

}  // namespace

Result<std::chrono::system_clock::time_point> processStartedAt(int pid) {
  if (pid <= 0) return failf("进程 {} 不存在", pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks and parentheses itself:
  // the fields that follow start after the last ')'.
  auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos) return failf("进程 {} 不存在", pid);
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // Field 22 of the stat line is the start time; after the name we are at field 3.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) ticks = std::stoull(field);
  }
  auto boot = bootTime();
  if (!boot) return fail(boot.error());
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  auto since = std::chrono::milliseconds(static_cast<long long>(ticks) * 1000 / hz);
  return std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) + since;
}

bool isSuperUser() {
  return ::geteuid() == 0;
}

int currentProcessId() {
  return static_cast<int>(::getpid());
}

Status terminateProcess(int pid) {
  if (pid <= 1 || pid == ::getpid()) return failf("拒绝结束进程 {}", pid);
  if (::kill(pid, SIGTERM) != 0) return failf("kill {}: {}", pid, std::strerror(errno));
  return ok();
}

}  // namespace vq::platform
