/*
 * Splits an access log line into views of its fields and turns logged times into checked calendar
 * dates. parseAccessLine drives a Scanner strictly from left to right, and the first piece that
 * does not fit ends the parse with no result. The time field it yields is still raw text;
 * parseLogTime checks its layout, digits and ranges, and dayText then writes the date as a day
 * key. Both parseLogTime and validDayText rely on validCalendarDate, so the two forms accept the
 * same dates. The views in an AccessLine point into the caller's line and are valid only as long
 * as that text is.
 */
#include "features/stats/access_line.h"

#include <array>
#include <cstring>

#include "util/text.h"

namespace vq::features::stats {

namespace {

// The white space of the format's \S: blank, tab, LF, FF, CR.
bool isFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over the line; each step consumes one piece of the format or
// reports that the line is not in it.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  bool literal(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  // One or more bytes that are not white space.
  bool word(std::string_view* out) {
    // Reading stops at white space without consuming it, so the caller has to match the separator
    // itself. An empty word fails, which rejects two blanks in a row between fields.
    const size_t from = i;
    while (i < s.size() && !isFieldSpace(s[i])) ++i;
    if (i == from) return false;
    if (out) *out = s.substr(from, i - from);
    return true;
  }
  // Bytes up to (not including) the next stop byte, which must follow.
  bool until(char stop, bool nonEmpty, std::string_view* out) {
    // The search covers only the bytes from the cursor on. On success the cursor lands just past
    // the stop byte, so callers must not match that byte again; on failure it does not move.
    const void* hit = std::memchr(s.data() + i, stop, s.size() - i);
    if (!hit) return false;
    const size_t end = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (nonEmpty && end == i) return false;
    *out = s.substr(i, end - i);
    i = end + 1;
    return true;
  }
  // With exactly at 0, any run of at least one digit is taken. With 3, "2005" yields "200" and
  // leaves the 5, which then fails the blank that parseAccessLine expects next.
  bool digits(size_t exactly, std::string_view* out) {
    const size_t from = i;
    while (i < s.size() && isDigit(s[i]) && (exactly == 0 || i - from < exactly)) ++i;
    if (i == from || (exactly != 0 && i - from != exactly)) return false;
    *out = s.substr(from, i - from);
    return true;
  }
  // The first quote after the opening one ends the field, and an empty field "" is accepted.
  bool quoted(std::string_view* out) { return literal('"') && until('"', false, out); }
};

// Expects digits only and has no overflow check; fixedNumber calls it with 2 or 4 digits, so the
// value stays at or below 9999.
int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Exactly n digits at text[at].
bool fixedNumber(std::string_view text, size_t at, size_t n, int& out) {
  // The length is checked before any byte is read, and out is written only after all n bytes have
  // proved to be digits.
  if (at + n > text.size()) return false;
  for (size_t k = 0; k < n; ++k)
    if (!isDigit(text[at + k])) return false;
  out = number(text.substr(at, n));
  return true;
}

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

}  // namespace

std::optional<AccessLine> parseAccessLine(std::string_view line) {
  Scanner sc{line};
  AccessLine out;
  std::string_view ignored;
  if (!sc.word(&out.addr) || !sc.literal(' ')) return std::nullopt;
  if (!sc.word(&ignored) || !sc.literal(' ')) return std::nullopt;
  if (!sc.word(&ignored) || !sc.literal(' ')) return std::nullopt;
  if (!sc.literal('[') || !sc.until(']', true, &out.time) || !sc.literal(' ')) return std::nullopt;
  if (!sc.quoted(&out.request) || !sc.literal(' ')) return std::nullopt;
  if (!sc.digits(3, &out.status) || !sc.literal(' ')) return std::nullopt;
  if (!sc.digits(0, &out.bytes) || !sc.literal(' ')) return std::nullopt;
  if (!sc.quoted(&out.referer) || !sc.literal(' ')) return std::nullopt;
  // Nothing is matched after the agent, so trailing text does not make the line fail.
  if (!sc.quoted(&out.agent)) return std::nullopt;
  return out;
}

bool validCalendarDate(int year, int month, int day) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before the table lookup below, since parseLogTime passes month 0 for
  // a name it does not know.
  if (month < 1 || month > 12 || day < 1) return false;
  // Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 does not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = kDays[static_cast<size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

// "dd/Mon/yyyy:HH:MM:SS +zzzz", 26 bytes.
std::optional<LogTime> parseLogTime(std::string_view t) {
  // The size test comes first, so the fixed positions after it are in range.
  if (t.size() != 26 || t[2] != '/' || t[6] != '/' || t[11] != ':' || t[14] != ':' ||
      t[17] != ':' || t[20] != ' ' || (t[21] != '+' && t[21] != '-'))
    return std::nullopt;
  LogTime out;
  // The offset is read only to require four digits. It is then dropped, so the result stays in the
  // log's own local time.
  int offset = 0;
  if (!fixedNumber(t, 0, 2, out.day) || !fixedNumber(t, 7, 4, out.year) ||
      !fixedNumber(t, 12, 2, out.hour) || !fixedNumber(t, 15, 2, out.minute) ||
      !fixedNumber(t, 18, 2, out.second) || !fixedNumber(t, 22, 4, offset))
    return std::nullopt;
  const std::string month = lowerAscii(t.substr(3, 3));
  out.month = 0;
  for (size_t m = 0; m < kMonths.size(); ++m)
    if (month == kMonths[m]) out.month = static_cast<int>(m) + 1;
  if (!validCalendarDate(out.year, out.month, out.day)) return std::nullopt;
  // A leap second written as 60 is refused along with other values out of range.
  if (out.hour > 23 || out.minute > 59 || out.second > 59) return std::nullopt;
  return out;
}

std::string_view dayText(const LogTime& t, DayBuf& b) {
  // Fills the digits from the right, padding with zeros: month 3 at width 2 writes 3, then 0,
  // giving "03". Digits beyond the width are lost, and negative values would not give digits.
  auto put = [&](size_t at, int v, int width) {
    for (int k = width; k-- > 0; v /= 10) b[at + static_cast<size_t>(k)] = char('0' + v % 10);
  };
  put(0, t.year, 4);
  b[4] = '-';
  put(5, t.month, 2);
  b[7] = '-';
  put(8, t.day, 2);
  // The view points into the caller's buffer, which must outlive it.
  return {b.data(), b.size()};
}

bool validDayText(std::string_view t) {
  int y = 0, m = 0, d = 0;
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  if (!fixedNumber(t, 0, 4, y) || !fixedNumber(t, 5, 2, m) || !fixedNumber(t, 8, 2, d))
    return false;
  return validCalendarDate(y, m, d);
}

}  // namespace vq::features::stats
