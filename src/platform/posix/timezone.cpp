#include <date/tz.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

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

// What names the host's zone and how its file looked: a zone set by
// timedatectl replaces the link /etc/localtime (another file behind it), a
// hand edit rewrites the file (another time).
struct ZoneStamp {
  std::string tz;
  bool hasTz = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const ZoneStamp&) const = default;
};

ZoneStamp currentZoneStamp() {
  ZoneStamp s;
  std::string file = "/etc/localtime";
  if (const char* tz = std::getenv("TZ")) {
    s.hasTz = true;
    s.tz = tz;
    std::string_view name = s.tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.starts_with('/')) {
      file = std::string(name);
    } else if (!name.empty()) {
      const char* dir = std::getenv("TZDIR");
      file = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + std::string(name);
    }
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    s.ctimeNs = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  }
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
  // tzset reads the zone again when TZ or the file changed (it compares
  // the file's identity and whole seconds of its time); localtime_r alone
  // never looks.
  ::tzset();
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

Result<std::shared_ptr<const TimeZone>> loadNamedTimeZone(std::string_view name) {
  try {
    return std::make_shared<const DatabaseZone>(date::locate_zone(name));
  } catch (const std::exception&) {
    return fail("unknown time zone " + std::string(name));
  }
}

}  // namespace vq::platform
