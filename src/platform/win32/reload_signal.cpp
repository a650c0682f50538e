/*
 * Refuses reload and quit signals with kNoReloadSignal, and reports no reload as pending.
 */
#include "platform/reload_signal.h"

namespace vq::platform {

Status signalReload(int) {
  return fail("Windows 没有重载信号", std::string(kNoReloadSignal));
}

Status signalQuit(int) {
  return fail("Windows 没有停止信号", std::string(kNoReloadSignal));
}

bool reloadPending(int) {
  return false;
}

}  // namespace vq::platform
