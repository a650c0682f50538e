#include <windows.h>

#include <atomic>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <optional>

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

// The zone's key and rules as Windows gives them; tzutil changes them.
struct ZoneStamp {
  std::wstring key;
  long bias = 0, standardBias = 0, daylightBias = 0;
  bool dynamicDisabled = false;
  bool operator==(const ZoneStamp&) const = default;
};

ZoneStamp currentZoneStamp() {
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  ZoneStamp s;
  if (::GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return s;
  s.key.assign(info.TimeZoneKeyName, ::wcsnlen(info.TimeZoneKeyName, 128));
  s.bias = info.Bias;
  s.standardBias = info.StandardBias;
  s.daylightBias = info.DaylightBias;
  s.dynamicDisabled = info.DynamicDaylightTimeDisabled != FALSE;
  return s;
}

std::mutex zoneMu;  // guards lastZone; a leaf lock
std::optional<ZoneStamp> lastZone;
std::atomic<std::uint64_t> zoneGeneration{0};

}  // namespace

bool refreshLocalTimeZone() {
  ZoneStamp now = currentZoneStamp();
  std::lock_guard lock(zoneMu);
  if (lastZone && *lastZone == now) return false;
  const bool changed = lastZone.has_value();
  lastZone = std::move(now);
  // The runtime keeps the zone it read first until told to read it again.
  _tzset();
  if (changed) ++zoneGeneration;
  return changed;
}

std::uint64_t localTimeZoneGeneration() {
  return zoneGeneration.load();
}

std::shared_ptr<const TimeZone> localTimeZone() {
  static const auto local = std::make_shared<const HostZone>();
  return local;
}

// Windows has no zone database of IANA names to look them up in.
Result<std::shared_ptr<const TimeZone>> loadNamedTimeZone(std::string_view name) {
  return fail("unknown time zone " + std::string(name));
}

}  // namespace vq::platform
