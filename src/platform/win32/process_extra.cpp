#include "platform/process_extra.h"

#include <windows.h>

namespace vq::platform {

Result<std::chrono::system_clock::time_point> processStartedAt(int pid) {
  if (pid <= 0) return failf("进程 {} 不存在", pid);
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return failf("进程 {} 不存在", pid);
  FILETIME created, exited, kernel, user;
  const BOOL got = ::GetProcessTimes(h, &created, &exited, &kernel, &user);
  ::CloseHandle(h);
  if (!got) return failf("进程 {} 的启动时间无法读取", pid);
  // FILETIME counts 100-nanosecond steps since 1601-01-01.
  ULARGE_INTEGER t;
  t.LowPart = created.dwLowDateTime;
  t.HighPart = created.dwHighDateTime;
  constexpr unsigned long long kEpochDiff = 116444736000000000ULL;
  const long long sinceEpoch = static_cast<long long>(t.QuadPart - kEpochDiff) / 10;
  return std::chrono::system_clock::time_point(std::chrono::microseconds(sinceEpoch));
}

int currentProcessId() {
  return static_cast<int>(::GetCurrentProcessId());
}

bool isSuperUser() {
  return false;
}

Status terminateProcess(int pid) {
  // Windows has no polite signal for a windowless child; callers use their
  // component's own stop command instead.
  return failf("拒绝结束进程 {}", pid);
}

}  // namespace vq::platform
