#include "platform/process_extra.h"

#include <windows.h>

namespace vq::platform {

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
