#include "platform/process.h"

#include <utility>

namespace vq::platform {

void keepOutput(CommandOutput& out, std::size_t limit, std::string_view bytes) {
  if (limit > 0 && out.output.size() + bytes.size() > limit) {
    out.truncated = true;
    bytes = bytes.substr(0, limit - std::min(limit, out.output.size()));
  }
  out.output.append(bytes);
}

std::optional<Error> CommandOutput::failure() const {
  if (timedOut) return Error("命令执行超时");
  if (stopped) return Error("命令已被中止");
  if (status.success()) return std::nullopt;
  return Error(status.text());
}

PreparedCommand& PreparedCommand::operator=(PreparedCommand&& other) noexcept {
  if (this != &other) {
    cancel();
    spec_ = std::move(other.spec_);
    process_ = std::move(other.process_);
    gate_ = std::move(other.gate_);
    releasedAt_ = other.releasedAt_;
    gone_ = other.gone_;
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

}  // namespace vq::platform
