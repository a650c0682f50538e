/*
 * Parses cron text into bit masks and works out from them when a job runs next and which of its
 * times a change of offset skips or repeats. parseSchedule takes off a zone prefix, then reads an
 * @every as an interval or has parseField and parseItem build one 64-bit mask for each of the five
 * fields. next and shiftedTime test those masks through has and dayMatches. Both count wall-clock
 * time as if it were UTC; next gets back to real moments by subtracting the zone's offset.
 */
#include "features/cron/cron_expr.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace vq::features::cron {

namespace {

using ::std::chrono::days;
using ::std::chrono::minutes;
using ::std::chrono::seconds;

// The values one field accepts, min and max included. names is null for a field that takes numbers
// only.
struct Bounds {
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // value of names[i] is i + nameBase
  int nameBase;
};

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// Twelve slots so that Bounds can point to either table. The five left over are empty, and
// parseValue must skip them: an empty text would otherwise match slot 7 and count as a weekday.
constexpr std::array<std::string_view, 12> kWeekdays = {"sun", "mon", "tue", "wed",
                                                        "thu", "fri", "sat"};

// The fields in the order written.
constexpr std::array<Bounds, 5> kFields = {{
    {0, 59, nullptr, 0},
    {0, 23, nullptr, 0},
    {1, 31, nullptr, 0},
    {1, 12, &kMonths, 1},
    {0, 6, &kWeekdays, 0},
}};

// The five fields each descriptor stands for.
struct Descriptor {
  std::string_view name;
  std::string_view fields;
};
constexpr std::array<Descriptor, 7> kDescriptors = {{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

// Keeps empty pieces, so "1,,2" gives three, and returns at least one piece even for an empty
// text. parseItem relies on that when it reads element 0.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A run of blanks counts as one separator, and blanks at either end add no empty piece.
std::vector<std::string_view> splitBlank(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, in the 64-bit range.
Result<std::int64_t> parseInt(std::string_view text) {
  auto syntax = [&] {
    return failf(
        "failed to parse int from {}: strconv.Atoi: parsing \"{}\": "
        "invalid syntax",
        text, text);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    // Tested before the multiplication, which could wrap around. The loop still goes on, so a bad
    // character further along is reported as a syntax error rather than as out of range.
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The negative side reaches one further, to -2^63. The value is therefore negated as unsigned
  // below, since +2^63 has no signed form.
  const std::uint64_t limit = negative ? 1ull << 63 : (1ull << 63) - 1;
  if (overflow || value > limit) {
    return failf(
        "failed to parse int from {}: strconv.Atoi: parsing \"{}\": "
        "value out of range",
        text, text);
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

Result<std::int64_t> parseCount(std::string_view text) {
  auto n = parseInt(text);
  if (!n) return n;
  if (*n < 0) return failf("negative number ({}) not allowed: {}", *n, text);
  return n;
}

// Names match whole and in any letter case: "MON" gives 1 + 0 = 1, "jan" gives 0 + 1 = 1. Anything
// else has to be a number.
Result<std::int64_t> parseValue(std::string_view text, const Bounds& b) {
  if (b.names) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < b.names->size(); ++i) {
      if (!(*b.names)[i].empty() && (*b.names)[i] == lower) return static_cast<int>(i) + b.nameBase;
    }
  }
  return parseCount(text);
}

// One item of a list: *, ?, n, a-b, each with an optional /step.
Result<std::uint64_t> parseItem(std::string_view item, const Bounds& b, std::uint64_t star) {
  const auto rangeAndStep = splitOn(item, '/');
  const auto lowAndHigh = splitOn(rangeAndStep[0], '-');
  const bool single = lowAndHigh.size() == 1;
  std::int64_t start = 0, end = 0, step = 1;
  std::uint64_t extra = 0;
  if (lowAndHigh[0] == "*" || lowAndHigh[0] == "?") {
    start = b.min;
    end = b.max;
    // Marks the field as unrestricted, which a full mask alone does not tell dayMatches.
    extra = star;
  } else {
    auto lo = parseValue(lowAndHigh[0], b);
    if (!lo) return fail(lo.error());
    start = *lo;
    if (lowAndHigh.size() == 1) {
      end = start;
    } else if (lowAndHigh.size() == 2) {
      auto hi = parseValue(lowAndHigh[1], b);
      if (!hi) return fail(hi.error());
      end = *hi;
    } else {
      return failf("too many hyphens: {}", item);
    }
  }
  if (rangeAndStep.size() == 2) {
    auto s = parseCount(rangeAndStep[1]);
    if (!s) return fail(s.error());
    step = *s;
    // "5/10" means from 5 to the end of the range.
    if (single) end = b.max;
    if (step > 1) extra = 0;
  } else if (rangeAndStep.size() > 2) {
    return failf("too many slashes: {}", item);
  }
  if (start < b.min)
    return failf("beginning of range ({}) below minimum ({}): {}", start, b.min, item);
  if (end > b.max) return failf("end of range ({}) above maximum ({}): {}", end, b.max, item);
  if (start > end)
    return failf("beginning of range ({}) beyond end of range ({}): {}", start, end, item);
  // A step of 0 would keep the loop below from ending. The range checks before it keep the shift
  // count within the field's bounds, at most 59.
  if (step == 0) return failf("step of range should be a positive number: {}", item);
  std::uint64_t bits = extra;
  // "10-20/5" sets bits 10, 15 and 20; "5/20" in the minute field sets 5, 25 and 45.
  for (std::int64_t v = start; v <= end; v += step) bits |= 1ull << v;
  return bits;
}

Result<std::uint64_t> parseField(std::string_view field, const Bounds& b, std::uint64_t star) {
  std::uint64_t bits = 0;
  for (std::string_view item : splitOn(field, ',')) {
    if (item.empty()) continue;
    auto r = parseItem(item, b, star);
    if (!r) return r;
    bits |= *r;
  }
  return bits;
}

bool has(std::uint64_t bits, int v) {
  return (bits >> v) & 1u;
}

}  // namespace

// Adds up pairs of number and unit: "1h30m" is 3600e9 + 30 * 60e9 = 5400e9 nanoseconds, the same
// as "1.5h". A sign may stand only in front of the whole text.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string quoted = fmt::format("\"{}\"", text);
  auto invalid = [&] { return failf("time: invalid duration {}", quoted); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  struct Unit {
    std::string_view name;
    long double ns;
  };
  static constexpr std::array<Unit, 8> kUnits = {{{"ns", 1},
                                                  {"us", 1e3},
                                                  {"\xC2\xB5s", 1e3},
                                                  {"\xCE\xBCs", 1e3},
                                                  {"ms", 1e6},
                                                  {"s", 1e9},
                                                  {"m", 60e9},
                                                  {"h", 3600e9}}};
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::string_view whole = s.substr(0, i);
    std::string_view frac;
    bool dot = false;
    if (i < s.size() && s[i] == '.') {
      dot = true;
      size_t j = ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      frac = s.substr(j, i - j);
    }
    if (whole.empty() && frac.empty()) return invalid();
    (void)dot;
    // The unit runs to the next digit or dot and is compared whole, so "ms" is not taken for "m".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return failf("time: missing unit in duration {}", quoted);
    const Unit* found = nullptr;
    for (const auto& row : kUnits) {
      if (row.name == unit) found = &row;
    }
    if (!found) return failf("time: unknown unit \"{}\" in duration {}", unit, quoted);
    long double v = 0;
    for (char c : whole) v = v * 10 + (c - '0');
    long double scale = 1;
    for (char c : frac) {
      scale /= 10;
      v += (c - '0') * scale;
    }
    total += v * found->ns;
    // Checked after each pair because converting a floating-point value beyond the integer's range
    // is undefined. "2562048h", just over 292 years, is refused here.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
      return invalid();
    s.remove_prefix(u);
  }
  auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

Result<Schedule> parseSchedule(std::string_view spec,
                               std::shared_ptr<const platform::TimeZone> local) {
  if (spec.empty()) return fail("empty spec string");
  Schedule out;
  out.zone_ = std::move(local);
  // The prefix comes off first, so it can stand before a descriptor or an @every as well as before
  // five fields.
  if (spec.starts_with("TZ=") || spec.starts_with("CRON_TZ=")) {
    const size_t eq = spec.find('=');
    const size_t space = spec.find(' ');
    if (space == std::string_view::npos) {
      return failf("missing expression after the time zone: {}", spec);
    }
    // For "CRON_TZ=Asia/Tokyo 0 3 * * *" the name is the ten characters between the equals sign
    // and the first space.
    const std::string_view name = spec.substr(eq + 1, space - eq - 1);
    auto zone = platform::loadTimeZone(name);
    if (!zone) return failf("provided bad location {}: {}", name, zone.error().message);
    out.zone_ = *zone;
    spec = trimBlank(spec.substr(space));
  }
  if (spec.starts_with("@")) {
    if (spec.starts_with("@every ")) {
      auto d = parseDuration(spec.substr(7));
      if (!d) return failf("failed to parse duration {}: {}", spec, d.error().message);
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(*d);
      // "90.7s" becomes 90 seconds, and "300ms", zero or a negative duration becomes 1. With an
      // interval of 0, next would return the very time it was given.
      out.every_ = whole < std::chrono::seconds(1) ? std::chrono::seconds(1) : whole;
      return out;
    }
    const Descriptor* found = nullptr;
    for (const auto& row : kDescriptors) {
      if (row.name == spec) found = &row;
    }
    if (!found) return failf("unrecognized descriptor: {}", spec);
    spec = found->fields;
  }
  const auto fields = splitBlank(spec);
  if (fields.size() != kFields.size()) {
    return failf("expected exactly {} fields, found {}: [{}]", kFields.size(), fields.size(),
                 fmt::join(fields, " "));
  }
  // Must stay in the order of kFields, as the loop pairs the two by index.
  std::array<std::uint64_t*, 5> into = {&out.minute_, &out.hour_, &out.dom_, &out.month_,
                                        &out.dow_};
  for (size_t i = 0; i < fields.size(); ++i) {
    // Only the two day fields carry the star mark, because only they are combined by a rule that
    // depends on it.
    const std::uint64_t star = (i == 2 || i == 4) ? Schedule::kStar : 0;
    auto bits = parseField(fields[i], kFields[i], star);
    if (!bits) return fail(bits.error());
    *into[i] = *bits;
  }
  // As classic cron tells them apart: a minute or hour written as a range
  // of all ("*", "*/5", "?") makes a job of every so often.
  const auto everyValue = [](std::string_view field) {
    return field.starts_with('*') || field.starts_with('?');
  };
  out.fixedTime_ = !everyValue(fields[0]) && !everyValue(fields[1]);
  return out;
}

// With both day fields restricted either one is enough: "0 0 13 * 5" matches every 13th and every
// Friday. A starred field has all its bits set, so the "and" leaves the decision to the other
// field.
bool Schedule::dayMatches(int dom, int dow) const {
  const bool domMatch = has(dom_, dom);
  const bool dowMatch = has(dow_, dow);
  if ((dom_ & kStar) || (dow_ & kStar)) return domMatch && dowMatch;
  return domMatch || dowMatch;
}

// The wall clock moves by at most this much at one change of offset, and
// two changes are never closer than kZoneReach: the moments that show one
// wall-clock time lie within kZoneReach of it, under at most two offsets.
constexpr std::chrono::hours kLargestShift{3};
// Has to exceed any zone's offset: next probes this far on both sides of a local time read as UTC,
// and the real moment must lie between the probes.
constexpr std::chrono::hours kZoneReach{15};

std::optional<Seconds> Schedule::next(Seconds t) const {
  if (isInterval()) return t + every_;
  // The brute-force answer is the first whole minute after t whose local
  // fields match. The walk goes over wall-clock times in order instead and
  // turns each back into the moments that show it: none in a gap of a
  // spring-forward, two in the hour repeated at a fall-back. Moments do not
  // follow wall-clock order there, so the walk starts early enough for a
  // repeated hour and ends once no later wall-clock time can come earlier.
  const Seconds start = std::chrono::floor<std::chrono::minutes>(t) + std::chrono::minutes(1);
  // The smaller offset covers a fall-back just ahead. With +2 h turning to +1 h at 01:00 UTC and
  // start at 00:30 UTC, the clock shows 02:30 but will show 02:00 again; first becomes 01:30, so
  // that second 02:00 is not missed.
  const Seconds first =
      start + std::min(zone_->offsetAt(start), zone_->offsetAt(start + kLargestShift));
  std::optional<Seconds> best;
  const auto firstDay = std::chrono::floor<std::chrono::days>(first);
  // The limit ends the search for a date that never comes, such as 30 February; the result is then
  // empty.
  for (auto day = firstDay; day < firstDay + std::chrono::days(5 * 366);
       day += std::chrono::days(1)) {
    const std::chrono::year_month_day ymd{day};
    if (!has(month_, static_cast<int>(static_cast<unsigned>(ymd.month())))) continue;
    const int dow = static_cast<int>(std::chrono::weekday(day).c_encoding());
    if (!dayMatches(static_cast<int>(static_cast<unsigned>(ymd.day())), dow)) continue;
    for (int h = 0; h < 24; ++h) {
      if (!has(hour_, h)) continue;
      for (int m = 0; m < 60; ++m) {
        if (!has(minute_, m)) continue;
        const Seconds local = day + std::chrono::hours(h) + std::chrono::minutes(m);
        if (local < first) continue;
        const std::chrono::seconds before = zone_->offsetAt(local - kZoneReach);
        const std::chrono::seconds after = zone_->offsetAt(local + kZoneReach);
        // Every moment still to come shows this time or a later one.
        if (best && local - std::max(before, after) > *best) return best;
        // Away from a change both offsets are equal, and the second round finds the same moment
        // again.
        for (const auto offset : {before, after}) {
          const Seconds at = local - offset;
          // A moment counts only if the zone really has the assumed offset then. When +1 h turns
          // to +2 h at 01:00 UTC, 02:30 gives 01:30 UTC, already at +2 h, or 00:30 UTC, still at
          // +1 h: both fail and the time is skipped. At a fall-back both pass.
          if (at < start || zone_->offsetAt(at) != offset) continue;
          if (!best || at < *best) best = at;
        }
      }
    }
  }
  return best;
}

std::vector<OffsetChange> offsetChanges(const platform::TimeZone& zone, Seconds from, Seconds to) {
  // Two changes are never closer than kZoneReach, so a sample every few
  // hours sees each one; the moment is then narrowed down to the second.
  constexpr std::chrono::hours kSample{6};
  std::vector<OffsetChange> out;
  auto offset = zone.offsetAt(from);
  for (Seconds lo = from; lo < to;) {
    const Seconds hi = std::min(to, lo + kSample);
    const auto later = zone.offsetAt(hi);
    if (later != offset) {
      Seconds a = lo, b = hi;  // offset at a, later at b
      // The old offset holds at a and no longer at b throughout, so b ends as the first second of
      // the new one. Six hours take about 15 halvings.
      while (b - a > std::chrono::seconds(1)) {
        const Seconds mid = a + (b - a) / 2;
        (zone.offsetAt(mid) == offset ? a : b) = mid;
      }
      out.push_back({b, offset, later});
      offset = later;
    }
    lo = hi;
  }
  return out;
}

// Returns the first clash in the order of the changes given, not every one.
std::optional<ShiftedTime> Schedule::shiftedTime(std::span<const OffsetChange> changes) const {
  if (isInterval()) return std::nullopt;
  for (const auto& c : changes) {
    // The wall-clock times the change skips, or shows once before it and
    // once after.
    const bool skipped = c.after > c.before;
    // A change at 01:00 UTC between +1 h and +2 h, in either direction, gives 02:00 to 03:00. The
    // end is left out, since 03:00 itself is shown once.
    const Seconds from = c.at + std::min(c.before, c.after);
    const Seconds to = c.at + std::max(c.before, c.after);
    for (auto local = std::chrono::ceil<std::chrono::minutes>(from); local < to;
         local += std::chrono::minutes(1)) {
      const auto day = std::chrono::floor<std::chrono::days>(local);
      const std::chrono::year_month_day ymd{day};
      const std::chrono::hh_mm_ss clock{local - day};
      const int dow = static_cast<int>(std::chrono::weekday(day).c_encoding());
      // These must remain the tests next makes, or a note could name a run that next does not skip
      // or repeat.
      if (has(month_, static_cast<int>(static_cast<unsigned>(ymd.month()))) &&
          dayMatches(static_cast<int>(static_cast<unsigned>(ymd.day())), dow) &&
          has(hour_, static_cast<int>(clock.hours().count())) &&
          has(minute_, static_cast<int>(clock.minutes().count())))
        return ShiftedTime{local, skipped};
    }
  }
  return std::nullopt;
}

}  // namespace vq::features::cron
