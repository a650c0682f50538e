// The line scanner, the time and day checks and the classing of requests.
#include <gtest/gtest.h>

#include <string>

#include "features/stats/access_line.h"
#include "features/stats/classify.h"

namespace vq::features::stats {
namespace {

// Feeds hand-written texts to the functions that take an access log apart and class its requests,
// without a server or files. parseAccessLine splits a line into fields, parseLogTime and dayText
// turn its time into a day, and validDayText judges a day given as text. The classing functions
// then work on single fields: the URI, the agent, or the request together with its status. The
// tests share no state, and each runs a table in which the refused inputs stand beside the
// accepted ones.
TEST(AccessLine, ScansTheFormatAndRefusesEverythingElse) {
  const std::string agent40k(40 * 1024, 'x');
  struct Case {
    std::string line;
    bool ok;
    // The defaults let a refused case give only its line and false.
    std::string addr = {}, request = {}, status = {}, bytes = {}, referer = {}, agent = {};
  };
  // The scanner wants some text between the brackets but does not ask whether it is a time, so
  // "[x]" and "[t]" pass here; the calendar is checked by parseLogTime. Status must be exactly
  // three digits. An agent of 40 KiB is taken whole, but the same line without its closing quote
  // is refused, not cut short.
  const Case cases[] = {
      {R"(1.2.3.4 - bob [07/Mar/2025:09:05:01 +0800] "GET /a?b=1 HTTP/1.1" 200 612 "http://r/" "Mozilla")",
       true, "1.2.3.4", "GET /a?b=1 HTTP/1.1", "200", "612", "http://r/", "Mozilla"},
      // Text after the agent is allowed; empty request, referer and agent are
      // fields too.
      {R"(::1 - - [x] "" 400 0 "" "" "extra")", true, "::1", "", "400", "0", "", ""},
      {"1.2.3.4 - - [t] \"GET / HTTP/1.1\" 200 1 \"-\" \"" + agent40k + "\"", true, "1.2.3.4",
       "GET / HTTP/1.1", "200", "1", "-", agent40k},
      {R"(1.2.3.4 - - [t] "GET /" 2000 1 "-" "a")", false},            // four-digit status
      {R"(1.2.3.4 - - [t] "GET /" 20 1 "-" "a")", false},              // two-digit status
      {R"(1.2.3.4 - - [t] "GET /" 200 - "-" "a")", false},             // bytes not digits
      {R"(1.2.3.4 - - [] "GET /" 200 1 "-" "a")", false},              // empty time
      {R"(1.2.3.4  - - [t] "GET /" 200 1 "-" "a")", false},            // two blanks
      {R"(1.2.3.4 - - [t] "GET /" 200 1 "-" "a)", false},              // agent not closed
      {R"( - - [t] "GET /" 200 1 "-" "a")", false},                    // no address
      {"1.2.3.4 - - [t] \"GET /\" 200 1 \"-\" \"" + agent40k, false},  // long, cut off
      {"", false},
  };
  for (const auto& c : cases) {
    auto l = features::stats::parseAccessLine(c.line);
    // Only the start of the line is printed, as some cases are over 40 KiB long.
    ASSERT_EQ(l.has_value(), c.ok) << c.line.substr(0, 80);
    if (!l) continue;
    EXPECT_EQ(l->addr, c.addr);
    EXPECT_EQ(l->request, c.request);
    EXPECT_EQ(l->status, c.status);
    EXPECT_EQ(l->bytes, c.bytes);
    EXPECT_EQ(l->referer, c.referer);
    EXPECT_EQ(l->agent, c.agent);
  }
}

TEST(AccessLine, TimesAndDaysMustExistInTheCalendar) {
  struct Case {
    const char* time;
    const char* day;  // nullptr: refused
  };
  // The day is the one written in the log, not moved by the offset: 23:59:59 -0130 on 29 February
  // stays there, though in UTC it is already 1 March. Month names are matched in either case. 1900
  // has no 29 February because it divides by 100 but not by 400.
  const Case times[] = {
      {"07/Mar/2025:09:05:01 +0800", "2025-03-07"},
      {"29/Feb/2024:23:59:59 -0130", "2024-02-29"},
      {"31/dec/1999:00:00:00 +0000", "1999-12-31"},
      {"29/Feb/2025:10:00:00 +0800", nullptr},  // not a leap year
      {"29/Feb/1900:10:00:00 +0800", nullptr},
      {"31/Apr/2025:10:00:00 +0800", nullptr},
      {"00/Mar/2025:10:00:00 +0800", nullptr},
      {"07/Mrz/2025:10:00:00 +0800", nullptr},
      {"7/Mar/2025:10:00:00 +0800", nullptr},
      {"07/Mar/2025:24:00:00 +0800", nullptr},
      {"07/Mar/2025:10:60:00 +0800", nullptr},
      {"07/Mar/2025:10:00:00 0800", nullptr},
      {"07/Mar/2025:10:00:00 +0800x", nullptr},
  };
  for (const auto& c : times) {
    auto t = features::stats::parseLogTime(c.time);
    ASSERT_EQ(t.has_value(), c.day != nullptr) << c.time;
    features::stats::DayBuf buf;
    if (t) {
      EXPECT_EQ(features::stats::dayText(*t, buf), c.day) << c.time;
    }
  }
  // Only the zero-padded form of ten characters passes, and the day must exist. A trailing blank
  // is refused too, so a caller that wants to allow blanks has to strip them first.
  const std::pair<const char*, bool> days[] = {
      {"2025-02-01", true},   {"2024-02-29", true},  {"2025-12-31", true},  {"2025-2-1", false},
      {"2025-02-30", false},  {"2025-13-01", false}, {"2025-00-10", false}, {"2025/02/01", false},
      {"2025-02-01 ", false}, {"20250201", false},   {"", false},           {"2025-02-0x", false},
  };
  for (const auto& [text, valid] : days)
    EXPECT_EQ(features::stats::validDayText(text), valid) << text;
}

TEST(Classify, StaticResourcesCrawlersAndClientKinds) {
  // The query is dropped before the ending is looked at: "/app.JS?v=2" is static, "/x?f=a.js" is
  // not. A dot in a folder name, as in "/a.b/c", does not count.
  const std::pair<const char*, bool> uris[] = {
      {"/app.JS?v=2", true}, {"/a/b.woff2", true}, {"/x.min.css", true}, {"/a.b/c", false},
      {"/", false},          {"/a.php", false},    {"/a.b\\c", false},   {"/x?f=a.js", false},
      {"/.js", true},        {"", false},
  };
  for (const auto& [uri, isStatic] : uris)
    EXPECT_EQ(features::stats::isStaticURI(uri), isStatic) << uri;

  struct Agent {
    const char* ua;
    features::stats::ClientKind kind;
    bool spider;
  };
  // The first agent names both Android and WeChat, and WeChat must win. Crawlers are flagged apart
  // from their kind, so "AhrefsBot Android" is Android and a spider. An agent that names no known
  // client is PC; an empty one or a lone dash, even with blanks around it, is Other.
  const Agent agents[] = {
      {"Mozilla/5.0 (Linux; ANDROID 13) micromessenger/8.0", features::stats::ClientKind::WeChat,
       false},
      {"Mozilla/5.0 (Linux; Android 13)", features::stats::ClientKind::Android, false},
      {"Mozilla/5.0 (iPad; CPU OS 17_0)", features::stats::ClientKind::IOS, false},
      {"Mozilla/5.0 (iPhone)", features::stats::ClientKind::IOS, false},
      {"Mozilla/5.0 (Windows NT 10.0)", features::stats::ClientKind::PC, false},
      {"Mozilla/5.0 (compatible; Googlebot/2.1)", features::stats::ClientKind::PC, true},
      {"Baiduspider", features::stats::ClientKind::PC, true},
      {"AhrefsBot Android", features::stats::ClientKind::Android, true},
      {"", features::stats::ClientKind::Other, false},
      {" - ", features::stats::ClientKind::Other, false},
  };
  for (const auto& a : agents) {
    EXPECT_EQ(features::stats::clientKind(a.ua), a.kind) << a.ua;
    EXPECT_EQ(features::stats::isSpiderUA(a.ua), a.spider) << a.ua;
  }

  struct View {
    const char* request;
    const char* status;
    bool pv;
  };
  // The method, the status and the URI must all fit. Redirects and 304 count as views, 404 and 500
  // do not, and neither does a static file with 200. The method is matched in capitals only, runs
  // of blanks between the parts are allowed, and a request without a URI is no view.
  const View views[] = {
      {"GET / HTTP/1.1", "200", true},
      {"GET /a.b/c HTTP/1.1", "304", true},
      {"POST /form HTTP/1.1", "302", true},
      {"GET   /x   HTTP/1.1", "200", true},
      {"GET /app.JS?v=2 HTTP/1.1", "200", false},
      {"GET /missing HTTP/1.1", "404", false},
      {"GET / HTTP/1.1", "500", false},
      {"HEAD / HTTP/1.1", "200", false},
      {"get / HTTP/1.1", "200", false},
      {"GET", "200", false},
      {"", "200", false},
  };
  for (const auto& v : views)
    EXPECT_EQ(features::stats::isPageView(v.request, v.status), v.pv) << v.request;
}

}  // namespace
}  // namespace vq::features::stats
