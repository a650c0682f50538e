#include "platform/process.h"

namespace vq::platform {

std::optional<Error> CommandOutput::failure() const {
  if (timedOut) return Error("命令执行超时");
  if (status.success()) return std::nullopt;
  return Error(status.text());
}

}  // namespace vq::platform
