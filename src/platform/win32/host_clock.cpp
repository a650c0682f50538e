/*
 * Makes windowsClockTools() the Windows build's answer to hostClockTools(), nothing more.
 */
#include "platform/host_clock.h"

namespace vq::platform {

const HostClockTools& hostClockTools() {
  return windowsClockTools();
}

}  // namespace vq::platform
