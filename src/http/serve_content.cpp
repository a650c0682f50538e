/*
 * Serves a seekable stream over HTTP with conditional requests, byte ranges and type sniffing, and
 * reads and writes HTTP dates. serveContent() first settles the conditions, which can end the
 * answer with 304 or 412, then the ranges, which can end it with 416, and only then sends headers
 * and data. A condition yields one of three outcomes, so that an absent header is told apart from
 * a failed one. Dates are compared in whole seconds, and the total length is worked out before the
 * first body byte.
 */
#include "http/serve_content.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <random>

#include "http/media_type.h"
#include "util/text.h"

namespace vq::http {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// The three forms HTTP allows, in strftime's notation (%e: the day, a
// blank before a single digit).
constexpr std::string_view kDateForms[] = {
    "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
    "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
    "%a %b %e %H:%M:%S %Y",       // asctime
};

// Reads exactly n digits (with padded, a leading blank stands for a zero).
std::optional<int> takeDigits(std::string_view& s, size_t n, bool padded = false) {
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (padded && i == 0 && c == ' ') continue;
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  s.remove_prefix(n);
  return v;
}

// Takes the matching name off the front of s and answers its index; s stays as it was when none
// fits.
template <size_t N>
std::optional<int> takeName(std::string_view& s, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (s.starts_with(names[i])) {
      s.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// A literal character of the form must match exactly, and a %-letter takes its field off the front
// of s. "Sunday, 06-Nov-94 ..." fails the first form, since a comma is due after "Sun" and a "d"
// comes; the caller then tries the next form.
std::optional<std::time_t> parseDateForm(std::string_view s, std::string_view form) {
  int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] != '%' || i + 1 == form.size()) {
      if (s.empty() || s.front() != form[i]) return std::nullopt;
      s.remove_prefix(1);
      continue;
    }
    std::optional<int> v;
    switch (form[++i]) {
      case 'a':
        // The weekday only has to be a known name; it takes no part in the result.
        v = takeName(s, kDays);
        break;
      case 'A':
        v = takeName(s, kLongDays);
        break;
      case 'b':
        // Names count from 0, months from 1.
        if ((v = takeName(s, kMonths))) month = *v + 1;
        break;
      case 'd':
      case 'e':
        // In asctime's "Nov  6" the form's own blank takes the first one, and the padded field
        // reads " 6" as 6.
        if ((v = takeDigits(s, 2, form[i] == 'e'))) day = *v;
        break;
      case 'Y':
        if ((v = takeDigits(s, 4))) year = *v;
        break;
      case 'y':
        // 94 becomes 1994 and 68 becomes 2068; the turn is at 69.
        if ((v = takeDigits(s, 2))) year = *v + (*v >= 69 ? 1900 : 2000);
        break;
      case 'H':
        if ((v = takeDigits(s, 2))) h = *v;
        break;
      case 'M':
        if ((v = takeDigits(s, 2))) m = *v;
        break;
      case 'S':
        if ((v = takeDigits(s, 2))) sec = *v;
        break;
    }
    if (!v) return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                           std::chrono::day(unsigned(day))};
  // ok() refuses days such as 31 February. A second of 60 is let through for leap seconds, and the
  // sum below carries it into the next minute.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  const auto t = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec);
  return Clock::to_time_t(time_point_cast<Clock::duration>(t));
}

// A decimal count without sign or blanks; none on overflow.
std::optional<std::uint64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The outcome of one condition: it does not apply, it holds, it fails.
enum class Cond { kNone, kTrue, kFalse };

// This server sends no entity tags, so of the If-Match and If-None-Match
// lists only "*" (any current representation) can match.
bool listHasStar(std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (trimSpace(list.substr(start, comma - start)) == "*") return true;
    // A final comma leaves one empty item to look at; after the last item start is size + 1 and
    // the loop ends.
    start = comma + 1;
  }
  return false;
}

bool isGetOrHead(const Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

Cond ifMatch(const Request& r) {
  const std::string v = r.header("If-Match");
  if (v.empty()) return Cond::kNone;
  // A list of tags alone fails, which ends in 412.
  return listHasStar(v) ? Cond::kTrue : Cond::kFalse;
}

Cond ifNoneMatch(const Request& r) {
  const std::string v = r.header("If-None-Match");
  if (v.empty()) return Cond::kNone;
  // Tags alone hold as "none match", and so If-Modified-Since is not looked at.
  return listHasStar(v) ? Cond::kFalse : Cond::kTrue;
}

Cond ifUnmodifiedSince(const Request& r, std::optional<std::time_t> mod) {
  const std::string v = r.header("If-Unmodified-Since");
  if (v.empty() || !mod) return Cond::kNone;
  const auto t = parseHTTPDate(v);
  // A date that cannot be read leaves the condition out instead of failing it.
  if (!t) return Cond::kNone;
  return *mod <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond ifModifiedSince(const Request& r, std::optional<std::time_t> mod) {
  if (!isGetOrHead(r)) return Cond::kNone;
  const std::string v = r.header("If-Modified-Since");
  if (v.empty() || !mod) return Cond::kNone;
  const auto t = parseHTTPDate(v);
  if (!t) return Cond::kNone;
  // Equal times count as not modified, the usual case of a client sending back the Last-Modified
  // it got.
  return *mod <= *t ? Cond::kFalse : Cond::kTrue;
}

// If-Range names the version a client holds the first part of: an entity
// tag (which this server never sent) or the date it was last modified.
Cond ifRange(const Request& r, std::optional<std::time_t> mod) {
  if (!isGetOrHead(r)) return Cond::kNone;
  const std::string v(trimSpace(r.header("If-Range")));
  if (v.empty()) return Cond::kNone;
  if (v.starts_with("\"") || v.starts_with("W/")) return Cond::kFalse;
  const auto t = parseHTTPDate(v);
  // Unlike the conditions above, doubt counts as failure here: the client's first part may belong
  // to other content, so the whole is sent.
  if (!mod || !t) return Cond::kFalse;
  return *mod == *t ? Cond::kTrue : Cond::kFalse;
}

void notModified(ResponseWriter& w) {
  // A 304 has no body for these to describe.
  w.header().del("Content-Type");
  w.header().del("Content-Length");
  w.header().del("Content-Encoding");
  w.writeHeader(304);
}

void preconditionFailed(ResponseWriter& w) {
  w.header().del("Content-Type");
  w.writeHeader(412);
}

// The last position is inclusive: start 0 and length 500 of 1234 give "bytes 0-499/1234". The
// length must be at least 1, which parseRange() sees to.
std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

std::string randomBoundary() {
  // One generator per thread needs no lock and is seeded just once.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}{:016x}", rng(), rng(), rng());
}

// Sends length bytes of data from offset; false when the stream or the
// connection fails on the way.
bool copyRange(std::istream& data, ResponseWriter& w, std::uint64_t offset, std::uint64_t length) {
  // An earlier read that hit the end, as sniffing a short file does, leaves the fail bit set, and
  // seekg() would then not move.
  data.clear();
  data.seekg(static_cast<std::streamoff>(offset));
  if (!data) return false;
  std::array<char, 64 * 1024> buf;
  while (length > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(length, buf.size()));
    data.read(buf.data(), want);
    const std::streamsize got = data.gcount();
    if (got <= 0) return false;
    if (!w.write(std::string_view(buf.data(), static_cast<size_t>(got)))) return false;
    length -= static_cast<std::uint64_t>(got);
  }
  return true;
}

std::string sniffStream(std::istream& data) {
  std::string head(kSniffLength, '\0');
  data.clear();
  data.seekg(0);
  data.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cut to what was read, so the zero filling behind a short file is not sniffed as content.
  head.resize(static_cast<size_t>(std::max<std::streamsize>(data.gcount(), 0)));
  return std::string(sniffMediaType(head));
}

}  // namespace

std::optional<std::time_t> parseHTTPDate(std::string_view text) {
  for (std::string_view form : kDateForms) {
    if (auto t = parseDateForm(text, form)) return t;
  }
  return std::nullopt;
}

std::string formatHTTPDate(std::time_t t) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(t));
}

// An empty result without an error means that the whole is to be sent. A malformed range fails the
// entire header, while one that starts past the end is only dropped; kNoOverlap comes back when
// that leaves nothing.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view header,
                                                             std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::unexpected(RangeError::kInvalid);
  header.remove_prefix(kUnit.size());
  bool noOverlap = false;
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    if (comma == std::string_view::npos) comma = header.size();
    const std::string_view spec = trimSpace(header.substr(pos, comma - pos));
    pos = comma + 1;
    if (spec.empty()) continue;
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::unexpected(RangeError::kInvalid);
    const std::string_view first = trimSpace(spec.substr(0, dash));
    const std::string_view last = trimSpace(spec.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // "-n": the last n bytes.
      auto n = parseCount(last);
      if (!n) return std::unexpected(RangeError::kInvalid);
      // With size 1000, "-200" gives start 800 and length 200, and "-5000" is cut to all 1000
      // bytes.
      const std::uint64_t count = std::min(*n, size);
      // A suffix of no bytes ("-0", or any suffix of an empty file) selects
      // nothing: unsatisfiable, like a start past the end.
      if (count == 0) {
        noOverlap = true;
        continue;
      }
      r.start = size - count;
      r.length = count;
    } else {
      auto start = parseCount(first);
      if (!start) return std::unexpected(RangeError::kInvalid);
      if (*start >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *start;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto end = parseCount(last);
        if (!end || *end < r.start) return std::unexpected(RangeError::kInvalid);
        // "900-2000" of 1000 bytes gives 999 - 900 + 1 = 100. size is at least 1 here, as start
        // lies below it.
        r.length = std::min(*end, size - 1) - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (noOverlap && ranges.empty()) return std::unexpected(RangeError::kNoOverlap);
  return ranges;
}

void serveContent(const Request& r, ResponseWriter& w, std::istream& data, std::uint64_t size,
                  Clock::time_point modTime) {
  std::optional<std::time_t> mod;
  // A time at or before the clock's epoch counts as unknown: no Last-Modified is sent, and
  // If-Modified-Since and If-Unmodified-Since do not apply.
  if (modTime > Clock::time_point{}) {
    // HTTP dates have no fractions; with them cut off, the time a client sends back compares
    // equal.
    mod = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(modTime));
    w.header().set("Last-Modified", formatHTTPDate(*mod));
  }

  // The order of the conditions is the one RFC 7232 section 6 gives.
  Cond c = ifMatch(r);
  if (c == Cond::kNone) c = ifUnmodifiedSince(r, mod);
  if (c == Cond::kFalse) return preconditionFailed(w);
  switch (ifNoneMatch(r)) {
    case Cond::kFalse:
      return isGetOrHead(r) ? notModified(w) : preconditionFailed(w);
    case Cond::kNone:
      if (ifModifiedSince(r, mod) == Cond::kFalse) return notModified(w);
      break;
    case Cond::kTrue:
      break;
  }
  std::string rangeHeader = r.header("Range");
  // With the range header cleared, the full content goes out with status 200.
  if (!rangeHeader.empty() && ifRange(r, mod) == Cond::kFalse) rangeHeader.clear();

  // Kept apart because each part of a multipart answer repeats it, after the header itself has
  // become multipart/byteranges.
  std::string type = w.header().get("Content-Type");
  if (!w.header().has("Content-Type")) {
    type = sniffStream(data);
    w.header().set("Content-Type", type);
  }

  auto ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    if (ranges.error() == RangeError::kNoOverlap && size == 0) {
      // Some clients ask every answer for a range; an empty file has none
      // to give, so it is simply sent whole.
      ranges.emplace();
    } else {
      if (ranges.error() == RangeError::kNoOverlap) {
        w.header().set("Content-Range", fmt::format("bytes */{}", size));
      }
      // The error text is not the file: nothing of it is described.
      w.header().del("Content-Disposition");
      w.header().del("Last-Modified");
      return writePlainError(w, 416,
                             ranges.error() == RangeError::kNoOverlap
                                 ? "invalid range: failed to overlap"
                                 : "invalid range");
    }
  }
  // Overlaps count twice: "0-599,400-999" of 1000 bytes asks for 1200 and is answered whole, while
  // "0-499,500-999" adds up to 1000 and stays in two parts.
  std::uint64_t requested = 0;
  for (const auto& rg : *ranges) requested += rg.length;
  // Ranges that add up to more than the whole are a waste (or an attack):
  // the whole is sent instead.
  if (requested > size) ranges->clear();

  int status = 200;
  std::uint64_t sendSize = size;
  std::string boundary;
  // Built ahead of the body, because Content-Length has to count them before anything is sent.
  std::vector<std::string> partHeads;
  if (ranges->size() == 1) {
    status = 206;
    sendSize = ranges->front().length;
    w.header().set("Content-Range", contentRange(ranges->front(), size));
  } else if (ranges->size() > 1) {
    status = 206;
    boundary = randomBoundary();
    sendSize = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
      // The line break before a delimiter closes the data of the part before it, so the first part
      // has none.
      std::string head = i == 0 ? "" : "\r\n";
      head += fmt::format("--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", boundary,
                          contentRange((*ranges)[i], size), type);
      sendSize += head.size() + (*ranges)[i].length;
      partHeads.push_back(std::move(head));
    }
    // Must be as long as the closing line written at the end, or Content-Length would not fit the
    // body.
    sendSize += fmt::format("\r\n--{}--\r\n", boundary).size();
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(sendSize));
  w.writeHeader(status);
  if (r.method == "HEAD") return;

  if (ranges->empty()) {
    // The status is already out, so a failed copy can only end the answer early.
    copyRange(data, w, 0, size);
  } else if (ranges->size() == 1) {
    copyRange(data, w, ranges->front().start, ranges->front().length);
  } else {
    for (size_t i = 0; i < ranges->size(); ++i) {
      if (!w.write(partHeads[i])) return;
      if (!copyRange(data, w, (*ranges)[i].start, (*ranges)[i].length)) return;
    }
    w.write(fmt::format("\r\n--{}--\r\n", boundary));
  }
}

}  // namespace vq::http
