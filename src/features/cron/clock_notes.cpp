/*
 * Finds the tasks whose time falls into a change of the clocks within the coming year and words a
 * note for each. clockNotes parses a task's cron text, looks up the changes of its zone and passes
 * both to clockNote, which asks the schedule for its first skipped or repeated time and formats
 * it.
 */
#include "features/cron/clock_notes.h"

#include <fmt/format.h>

#include "platform/timezone.h"

namespace vq::features::cron {

namespace {

// 366 days cover a full year even with a leap day.
constexpr std::chrono::days kAhead{366};

// A wall-clock time counted as if it were UTC, as "2027-03-14 02:30".
std::string wallClockText(Seconds local) {
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss clock{local - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     clock.hours().count(), clock.minutes().count());
}

std::string zoneLabel(const platform::TimeZone& zone) {
  return zone.name() == "Local" ? std::string("本机时区") : zone.name() + " 时间";
}

}  // namespace

std::string clockNote(const Schedule& schedule, std::span<const OffsetChange> changes) {
  auto shifted = schedule.shiftedTime(changes);
  if (!shifted) return {};
  const auto when = wallClockText(shifted->local);
  if (shifted->skipped)
    return fmt::format("按{}，{} 因夏令时开始而不存在，当天这一次不会执行",
                       zoneLabel(schedule.zone()), when);
  return fmt::format("按{}，{} 因夏令时结束而出现两次，当天会执行两次", zoneLabel(schedule.zone()),
                     when);
}

std::map<std::string, std::string> clockNotes(std::span<const Task> tasks, Seconds now) {
  std::map<std::string, std::string> out;
  // Tasks share a few zones: each zone's changes are looked for once.
  std::map<std::string, std::vector<OffsetChange>, std::less<>> changesOf;
  const auto local = platform::localTimeZone();
  for (const auto& t : tasks) {
    auto schedule = parseSchedule(t.cron, local);
    // An expression that does not parse is passed over without a note, and an interval has no
    // wall-clock time to lose.
    if (!schedule || schedule->isInterval()) continue;
    const auto& zone = schedule->zone();
    auto it = changesOf.find(zone.name());
    // An empty list is stored as well, so a zone without changes is not searched again for its
    // next task.
    if (it == changesOf.end())
      it = changesOf.emplace(zone.name(), offsetChanges(zone, now, now + kAhead)).first;
    if (it->second.empty()) continue;
    if (auto note = clockNote(*schedule, it->second); !note.empty()) out.emplace(t.id, note);
  }
  return out;
}

}  // namespace vq::features::cron
