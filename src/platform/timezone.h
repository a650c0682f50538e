#pragma once
// Time zones by name, for schedules evaluated in a zone other than the
// host's. A zone answers one question, the offset from UTC at a moment;
// everything else (wall-clock fields, the way back from them) is worked out
// from that by its callers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::platform {

class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // Local time minus UTC at t.
  virtual std::chrono::seconds offsetAt(std::chrono::sys_seconds t) const = 0;
  virtual const std::string& name() const = 0;
};

// "UTC" and "Local" (the host's zone) are always known. POSIX looks other
// names up in the system's zone database ("Asia/Shanghai"); Windows knows
// those two only. An unknown name fails with "unknown time zone <name>".
Result<std::shared_ptr<const TimeZone>> loadTimeZone(std::string_view name);

// The host's zone, as the C library's local time sees it.
std::shared_ptr<const TimeZone> localTimeZone();

// The C library reads the host's zone once and keeps it: a zone changed
// later (through the panel or by hand) would go unseen until a restart.
// This looks at what names the zone (TZ, and on POSIX the file it leads to,
// /etc/localtime when unset) and has the library read it again when it
// changed; a stat, cheap enough to call about once a second. Every local
// time of the process (localTimeZone, localtime_r, fmt::localtime) then
// follows. True when it found a change.
bool refreshLocalTimeZone();
// How many changes refreshLocalTimeZone has found: a reader that keeps
// something worked out in the host's zone compares it with what it saw.
std::uint64_t localTimeZoneGeneration();

}  // namespace vq::platform
