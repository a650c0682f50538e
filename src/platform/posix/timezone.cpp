#include <date/tz.h>

#include <ctime>

#include "platform/timezone.h"

namespace vq::platform {

namespace {

class HostZone final : public TimeZone {
 public:
  std::chrono::seconds offsetAt(std::chrono::sys_seconds t) const override {
    const std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return std::chrono::seconds(0);
    return std::chrono::seconds(tm.tm_gmtoff);
  }
  const std::string& name() const override { return name_; }

 private:
  std::string name_ = "Local";
};

class DatabaseZone final : public TimeZone {
 public:
  explicit DatabaseZone(const date::time_zone* z) : zone_(z), name_(z->name()) {}
  std::chrono::seconds offsetAt(std::chrono::sys_seconds t) const override {
    return zone_->get_info(date::sys_seconds(t.time_since_epoch())).offset;
  }
  const std::string& name() const override { return name_; }

 private:
  const date::time_zone* zone_;  // owned by the library's database, which lives forever
  std::string name_;
};

}  // namespace

std::shared_ptr<const TimeZone> localTimeZone() {
  static const auto local = std::make_shared<const HostZone>();
  return local;
}

Result<std::shared_ptr<const TimeZone>> loadNamedTimeZone(std::string_view name) {
  try {
    return std::make_shared<const DatabaseZone>(date::locate_zone(name));
  } catch (const std::exception&) {
    return fail("unknown time zone " + std::string(name));
  }
}

}  // namespace vq::platform
