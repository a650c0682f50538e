/*
 * Turns fixed-layout time texts into field values and back, with no time zone arithmetic of its
 * own. Both readers go through readFields, which checks the layout and that the date exists; they
 * differ in the separator and in what may follow the 19th character. The seconds made by toSeconds
 * and printed by wallText share one scale, so a text read and written again comes out unchanged.
 */
#include "features/waf/waf_time.h"

#include <fmt/format.h>

#include "auditlog/audit.h"

namespace vq::features::waf {

namespace {

using namespace std::chrono;

// Signs and spaces are refused, so " 9" is no hour. On false, out may hold part of a number.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "YYYY-MM-DD" sep "HH:MM:SS" at the start of s, with a date that exists.
bool readFields(std::string_view s, bool (*isSep)(char), Fields& f) {
  // The length test comes first because the fixed positions after it are read unchecked.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || !isSep(s[10]) || s[13] != ':' ||
      s[16] != ':') {
    return false;
  }
  if (!digits(s, 0, 4, f.year) || !digits(s, 5, 2, f.month) || !digits(s, 8, 2, f.day) ||
      !digits(s, 11, 2, f.hour) || !digits(s, 14, 2, f.minute) || !digits(s, 17, 2, f.second)) {
    return false;
  }
  const year_month_day ymd{year(f.year), month(static_cast<unsigned>(f.month)),
                           day(static_cast<unsigned>(f.day))};
  // ok() refuses dates such as 2026-02-30; a leap second (:60) is refused too.
  return ymd.ok() && f.hour < 24 && f.minute < 60 && f.second < 60;
}

WallSeconds toSeconds(const Fields& f) {
  const year_month_day ymd{year(f.year), month(static_cast<unsigned>(f.month)),
                           day(static_cast<unsigned>(f.day))};
  return sys_days(ymd) + hours(f.hour) + minutes(f.minute) + seconds(f.second);
}

}  // namespace

std::optional<WallSeconds> readWallText(std::string_view text) {
  Fields f;
  if (text.size() != 19 || !readFields(
                               text, [](char c) { return c == ' '; }, f))
    return {};
  return toSeconds(f);
}

std::string wallText(WallSeconds t) {
  // floor rather than a cast, so that times before 1970 also leave 0 to 86399 seconds for
  // hh_mm_ss.
  const std::chrono::sys_days d = floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(d);
  const hh_mm_ss hms(t - d);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

WallSeconds wallNow() {
  const auto now = std::chrono::system_clock::now();
  // Reading the local text back puts now on the ban times' scale; if it does not parse, the UTC
  // clock is used.
  return readWallText(auditlog::localTimeText(now)).value_or(floor<std::chrono::seconds>(now));
}

std::optional<std::string> rfc3339WallText(std::string_view text) {
  Fields f;
  if (!readFields(
          text, [](char c) { return c == 'T' || c == 't'; }, f))
    return {};
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == 1) return {};
    rest.remove_prefix(i);
  }
  int h = 0, m = 0;
  const bool zulu = rest == "Z" || rest == "z";
  // The offset must be well formed although it is then dropped: 23:30:00+08:00 stays 23:30:00.
  const bool offset = rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
                      digits(rest, 1, 2, h) && digits(rest, 4, 2, m) && h < 24 && m < 60;
  if (!zulu && !offset) return {};
  return fmt::format("{} {}", text.substr(0, 10), text.substr(11, 8));
}

}  // namespace vq::features::waf
