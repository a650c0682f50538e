#include <ctime>

#include "platform/timezone.h"

namespace vq::platform {

namespace {

// The host's zone through the C runtime: the wall-clock fields of t read
// back as if they were UTC give the offset.
class HostZone final : public TimeZone {
 public:
  std::chrono::seconds offsetAt(std::chrono::sys_seconds t) const override {
    const __time64_t tt = static_cast<__time64_t>(t.time_since_epoch().count());
    std::tm tm{};
    if (_localtime64_s(&tm, &tt) != 0) return std::chrono::seconds(0);
    const __time64_t asUTC = _mkgmtime64(&tm);
    if (asUTC == -1) return std::chrono::seconds(0);
    return std::chrono::seconds(asUTC - tt);
  }
  const std::string& name() const override { return name_; }

 private:
  std::string name_ = "Local";
};

}  // namespace

std::shared_ptr<const TimeZone> localTimeZone() {
  static const auto local = std::make_shared<const HostZone>();
  return local;
}

// Windows has no zone database of IANA names to look them up in.
Result<std::shared_ptr<const TimeZone>> loadNamedTimeZone(std::string_view name) {
  return fail("unknown time zone " + std::string(name));
}

}  // namespace vq::platform
