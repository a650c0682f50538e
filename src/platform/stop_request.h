#pragma once
// How the panel is asked from outside to stop: SIGTERM or SIGINT on POSIX
// (systemd, the service host, kill, Ctrl+C in a terminal); on Windows
// Ctrl+C, Ctrl+Break or the closing of its console window, and the stop
// event of the process that the service host sets (askToStop).

#include <functional>
#include <memory>

#include "util/error.h"

namespace vq::platform {

class StopRequests {
 public:
  // Watches for stop requests from now on: the first one runs onStop, once,
  // on a thread of the watcher's; later ones find the stop under way. To be
  // called before the process starts any other thread: on POSIX the stop
  // signals are then blocked in every thread (children get a clean mask
  // from launch()) and only the watcher takes them.
  static Result<std::unique_ptr<StopRequests>> watch(std::function<void()> onStop);
  virtual ~StopRequests() = default;
};

// Asks the process pid, which leads a process group of its own, to stop as
// a stop request does: SIGTERM to its group on POSIX, its stop event on
// Windows. Fails when the request cannot be delivered.
Status askToStop(int pid);

}  // namespace vq::platform
