#pragma once
// One line of a site's access log in Nginx's "main" format:
//
//   addr - user [07/Mar/2025:09:05:01 +0800] "GET / HTTP/1.1" 200 612 "referer" "agent"
//
// read by a hand-written scanner (text after the agent's closing quote is
// allowed). Lines of binary agents run to tens of kilobytes, so the scanner
// walks the line once and keeps views into it, never copies.

#include <array>
#include <optional>
#include <string_view>

namespace vq::features::stats {

struct AccessLine {
  std::string_view addr;
  std::string_view time;     // as logged, between the brackets
  std::string_view request;  // the request line, between the quotes
  std::string_view status;   // three digits
  std::string_view bytes;    // digits
  std::string_view referer;
  std::string_view agent;
};

// The line's fields, or none when it is not in the format.
std::optional<AccessLine> parseAccessLine(std::string_view line);

struct LogTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Nginx's local time "07/Mar/2025:09:05:01 +0800": two-digit day, English
// month, four-digit year, two-digit clock fields, a signed four-digit
// offset. The date must exist in the calendar. None otherwise.
std::optional<LogTime> parseLogTime(std::string_view text);

// The time's date as YYYY-MM-DD, written into buf.
using DayBuf = std::array<char, 10>;
std::string_view dayText(const LogTime& t, DayBuf& buf);

// A day written exactly as YYYY-MM-DD that exists in the calendar.
bool validDayText(std::string_view text);

// True when the day exists (month 1 to 12, day within the month, leap years).
bool validCalendarDate(int year, int month, int day);

}  // namespace vq::features::stats
