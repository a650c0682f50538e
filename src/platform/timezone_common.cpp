#include "platform/timezone.h"

namespace vq::platform {

namespace {

class FixedUTC final : public TimeZone {
 public:
  std::chrono::seconds offsetAt(std::chrono::sys_seconds) const override {
    return std::chrono::seconds(0);
  }
  const std::string& name() const override { return name_; }

 private:
  std::string name_ = "UTC";
};

}  // namespace

// The half of each system names a zone of its database; the two names every
// system knows are answered here.
Result<std::shared_ptr<const TimeZone>> loadNamedTimeZone(std::string_view name);

Result<std::shared_ptr<const TimeZone>> loadTimeZone(std::string_view name) {
  if (name == "UTC" || name.empty()) {
    static const auto utc = std::make_shared<const FixedUTC>();
    return utc;
  }
  if (name == "Local") return localTimeZone();
  return loadNamedTimeZone(name);
}

}  // namespace vq::platform
