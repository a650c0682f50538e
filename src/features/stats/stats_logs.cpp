/*
 * Reads the end of an access log and walks its lines backwards, so the newest come first. Each
 * line is parsed and matched against the day; those kept advance a running total, and the ones
 * that fall within the requested page are also turned into JSON entries. The total therefore
 * covers the whole tail read, not just the page. Nothing is kept between calls.
 */
#include "features/stats/stats_logs.h"

#include <fmt/format.h>
#include <limits>

#include "features/stats/access_line.h"
#include "features/stats/classify.h"
#include "logtail/log_tail.h"
#include "util/text.h"

namespace vq::features::stats {

namespace {

// Views into the log line: they hold only while the text read from the log does.
struct RequestParts {
  std::string_view method, uri, proto;
};

// Three words or more: method, URI and protocol; fewer: the whole line is
// the URI.
RequestParts splitRequest(std::string_view req) {
  // "GET /a HTTP/1.1" gives three parts, and a fourth word would be dropped. "GET /a" ends after
  // two words, so all of it becomes the URI, with method and protocol empty.
  std::string_view words[3];
  size_t n = 0, i = 0;
  while (n < 3) {
    while (i < req.size() && isSpace(req[i])) ++i;
    const size_t from = i;
    while (i < req.size() && !isSpace(req[i])) ++i;
    if (i == from) break;
    words[n++] = req.substr(from, i - from);
  }
  if (n < 3) return {{}, req, {}};
  return {words[0], words[1], words[2]};
}

json::Value entry(const AccessLine& l, const LogTime& t) {
  const RequestParts r = splitRequest(l.request);
  json::Value e = json::objectWithRoom(10);
  e["time"] = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                          t.minute, t.second);
  e["ip"] = std::string(l.addr);
  e["method"] = std::string(r.method);
  e["status"] = std::string(l.status);
  e["proto"] = std::string(r.proto);
  e["uri"] = std::string(r.uri);
  e["bytes"] = std::string(l.bytes);
  e["referer"] = std::string(l.referer);
  e["ua"] = std::string(l.agent);
  e["client"] = std::string(clientKindName(clientKind(l.agent)));
  return e;
}

}  // namespace

json::Value accessLogPage(const std::filesystem::path& log, const std::string& siteName,
                          const std::string& day, int64_t page, int64_t size) {
  json::Value entries = json::Value::array();
  auto tail = logtail::readTailPage(log, 1, kLogViewLines, kLogViewBytes);
  if (!tail) {
    return {{"entries", std::move(entries)}, {"total", 0}, {"page", page}, {"size", size}};
  }
  const auto lines = splitFileLines(tail->text);
  // Pages are counted in kept lines; only the page's own are built.
  int64_t first = 0;
  // The index of the page's first kept line: page 3 of size 50 starts at 100. A page number so
  // large that the product overflows gets the maximum instead, which gives an empty page but still
  // the right total.
  if (__builtin_mul_overflow(page - 1, size, &first)) first = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  DayBuf buf;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto l = parseAccessLine(line);
    // Lines that do not parse are left out of the total too, so they leave no gaps in the pages.
    if (!l) continue;
    auto t = parseLogTime(l->time);
    if (!t) continue;
    if (!day.empty()) {
      if (day != dayText(*t, buf)) continue;
    }
    // Written as a difference because first + size could overflow when first is near the maximum.
    if (total >= first && total - first < size) entries.push_back(entry(*l, *t));
    ++total;
  }
  return {{"entries", std::move(entries)},
          {"total", total},
          {"page", page},
          {"size", size},
          {"site", siteName}};
}

}  // namespace vq::features::stats
