// Result values turned into JSON by their column type.
#include <mysql.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "mysqlclient/client.h"

namespace vq::mysqlclient {

namespace {

enum class Kind { kSigned, kBigint, kFloat, kDouble, kDateTime, kText };

struct TypeRow {
  int type;
  Kind kind;
};

constexpr TypeRow kTypes[] = {
    {MYSQL_TYPE_TINY, Kind::kSigned},        {MYSQL_TYPE_SHORT, Kind::kSigned},
    {MYSQL_TYPE_INT24, Kind::kSigned},       {MYSQL_TYPE_LONG, Kind::kSigned},
    {MYSQL_TYPE_YEAR, Kind::kSigned},        {MYSQL_TYPE_LONGLONG, Kind::kBigint},
    {MYSQL_TYPE_FLOAT, Kind::kFloat},        {MYSQL_TYPE_DOUBLE, Kind::kDouble},
    {MYSQL_TYPE_DATE, Kind::kDateTime},      {MYSQL_TYPE_NEWDATE, Kind::kDateTime},
    {MYSQL_TYPE_DATETIME, Kind::kDateTime},  {MYSQL_TYPE_TIMESTAMP, Kind::kDateTime},
    {MYSQL_TYPE_DATETIME2, Kind::kDateTime}, {MYSQL_TYPE_TIMESTAMP2, Kind::kDateTime},
};

// A type missing from the table, such as DECIMAL, counts as text, so its digits reach the caller
// unrounded.
Kind kindOf(int type) {
  for (const auto& row : kTypes) {
    if (row.type == type) return row.kind;
  }
  return Kind::kText;
}

// Succeeds only when the number takes up all of s: "12abc", an empty text and a value too large
// for T all fail. After a failure out may still have changed ("12abc" leaves 12), so callers must
// not use it.
template <class T>
bool parseWhole(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as date and time to the second; the
// zero date is the first day of year 1.
std::string dateTimeText(std::string_view s) {
  std::string date(s.substr(0, 10));
  // Needs 19 characters for a full time; "2024-05-06 07:08:09.5" gives "07:08:09", dropping the
  // fraction, and a bare date gets midnight.
  std::string time = s.size() >= 19 ? std::string(s.substr(11, 8)) : "00:00:00";
  // Date and time are tested together, so "0000-00-00 00:00:01" is not taken for the zero date.
  bool zero = true;
  for (char c : date + time) {
    if (c >= '1' && c <= '9') zero = false;
  }
  if (zero) return "0001-01-01 00:00:00";
  return date + " " + time;
}

// A single-precision value written back through its shortest decimal
// form, so that 1.1 stays 1.1 and does not become 1.100000023841858.
json::Value floatValue(std::string_view s) {
  float f = 0;
  if (!parseWhole(s, f)) return std::string(s);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return static_cast<double>(f);
  double d = 0;
  if (!parseWhole(std::string_view(buf, static_cast<size_t>(end - buf)), d)) d = f;
  return d;
}

}  // namespace

json::Value cellJSON(const Cell& c) {
  if (c.null) return nullptr;
  const std::string_view s = c.bytes;
  switch (kindOf(c.type)) {
    // Unsigned columns need no case of their own here: the largest unsigned INT, 4294967295, fits
    // in int64_t.
    case Kind::kSigned: {
      int64_t v = 0;
      if (parseWhole(s, v)) return v;
      break;
    }
    case Kind::kBigint: {
      // 18446744073709551615 overflows int64_t and would come out as a string if it were parsed as
      // signed.
      if (c.unsignedCol) {
        uint64_t u = 0;
        if (parseWhole(s, u)) return u;
      } else {
        int64_t v = 0;
        if (parseWhole(s, v)) return v;
      }
      break;
    }
    case Kind::kFloat:
      return floatValue(s);
    case Kind::kDouble: {
      double d = 0;
      if (parseWhole(s, d)) return d;
      break;
    }
    case Kind::kDateTime:
      if (s.size() >= 10) return dateTimeText(s);
      break;
    case Kind::kText:
      break;
  }
  // Reached by text and by any value its case could not parse, which is thus passed on as a string
  // instead of being lost.
  return std::string(s);
}

std::string cellText(const Cell& c) {
  if (c.null) return {};
  // Only dates are rewritten; numbers keep the server's own digits, unlike in cellJSON.
  if (kindOf(c.type) == Kind::kDateTime && c.bytes.size() >= 10) return dateTimeText(c.bytes);
  return std::string(c.bytes);
}

}  // namespace vq::mysqlclient
