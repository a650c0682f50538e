#pragma once
// Schedule expressions: five fields (minute, hour, day of month, month, day
// of week) with names, ranges, steps and lists, the descriptors (@daily and
// the others) and "@every <duration>", optionally behind a zone prefix
// ("TZ=Asia/Shanghai " or "CRON_TZ=UTC "). Pure: the only outside fact is
// the zone, which the caller's clock is read in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/timezone.h"
#include "util/error.h"

namespace vq::features::cron {

using Seconds = std::chrono::sys_seconds;

// A change of a zone's offset from UTC: at the moment at, the wall clock
// moves by after - before (forward in spring, back in autumn).
struct OffsetChange {
  Seconds at;
  std::chrono::seconds before, after;
};

// The zone's changes of offset after from and up to to, in order.
std::vector<OffsetChange> offsetChanges(const platform::TimeZone& zone, Seconds from, Seconds to);

// A wall-clock time of a schedule's that a change of offset leaves out
// (skipped: the wall clock jumps over it) or shows twice.
struct ShiftedTime {
  Seconds local;  // the wall-clock time, counted as if it were UTC
  bool skipped = false;
};

class Schedule {
 public:
  // The first firing strictly after t: a whole minute for the fields, t
  // plus the interval (whole seconds) for @every. Nothing when the fields
  // match no day within five years ("0 0 30 2 *").
  std::optional<Seconds> next(Seconds t) const;

  // The first of the schedule's wall-clock times that one of changes (of
  // the schedule's own zone) skips or shows twice; nothing for @every.
  std::optional<ShiftedTime> shiftedTime(std::span<const OffsetChange> changes) const;
  const platform::TimeZone& zone() const { return *zone_; }

  bool isInterval() const { return every_.count() > 0; }
  // Whether the minute and the hour are both given ("0 3 * * *", "@daily"),
  // not every so often ("*/5 * * * *", "@hourly", "@every 1m").
  bool isFixedTime() const { return fixedTime_; }
  std::chrono::seconds interval() const { return every_; }

 private:
  friend Result<Schedule> parseSchedule(std::string_view spec,
                                        std::shared_ptr<const platform::TimeZone> local);
  // Bit n set: value n matches. kStar marks a field written as * or ? (with
  // no step above 1), which decides how the two day fields combine.
  static constexpr std::uint64_t kStar = 1ull << 63;
  std::uint64_t minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  std::chrono::seconds every_{0};
  bool fixedTime_ = false;
  std::shared_ptr<const platform::TimeZone> zone_;

  bool dayMatches(int dom, int dow) const;
};

// Parses spec; local is the zone of an expression without a prefix. The
// messages are the ones users see inside "cron 表达式不正确：".
Result<Schedule> parseSchedule(std::string_view spec,
                               std::shared_ptr<const platform::TimeZone> local);

// A duration in the "1h30m" / "90s" / "1.5h" / "500ms" form: the interval of
// "@every". Fails with the reader's message (time: invalid duration "x").
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace vq::features::cron
