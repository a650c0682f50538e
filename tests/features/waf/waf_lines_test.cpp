// The attack-log line parser and the ban time rules, on tables of lines and
// records.
#include <gtest/gtest.h>

#include <string>

#include "features/waf/attack_log.h"
#include "features/waf/ban_store.h"
#include "features/waf/waf_time.h"
#include "json/json.h"

namespace vq::features::waf {
namespace {

TEST(AttackLine, OldNewAndMalformedForms) {
  struct Case {
    std::string line;
    bool parses;
    features::waf::AttackEntry want;
  } cases[] = {
      {R"(2026-12-16T07:13:13+08:00|1.2.3.4|a.test|UA|"GET /x?a=1 HTTP/1.1"|403|"sqlmap/1.7")",
       true,
       {"2026-12-16 07:13:13", "1.2.3.4", "a.test", "UA", "GET /x?a=1 HTTP/1.1", "403",
        "sqlmap/1.7"}},
      // Blanks around fields go, blanks inside the quotes stay.
      {R"( 2026-12-16T23:59:59.250-05:00 | ::1 | b.test | - |" GET / HTTP/1.1 "| 403 |"")",
       true,
       {"2026-12-16 23:59:59", "::1", "b.test", "-", " GET / HTTP/1.1 ", "403", ""}},
      {R"(2026-01-02T03:04:05Z|9.9.9.9|c|COOKIE|""POST /f HTTP/1.1""|403|"Mozilla"|x|y)",
       true,
       {"2026-01-02 03:04:05", "9.9.9.9", "c", "COOKIE", "POST /f HTTP/1.1", "403", "Mozilla"}},
      // A "|" inside the request or the agent is text of that field: the
      // columns after it stay where they are. Nginx writes a quote inside a
      // value as \x22, so a forged request cannot close its field early.
      {R"(2026-01-02T03:04:05Z|1.2.3.4|c|GET|"GET /a|b HTTP/1.1"|403|"ua|x")",
       true,
       {"2026-01-02 03:04:05", "1.2.3.4", "c", "GET", "GET /a|b HTTP/1.1", "403", "ua|x"}},
      {R"(2026-01-02T03:04:05Z|1.2.3.4|c|GET|"GET /x\x22|403|9.9.9.9|COOKIE|\x22 HTTP/1.1"|403|"ua")",
       true,
       {"2026-01-02 03:04:05", "1.2.3.4", "c", "GET",
        R"(GET /x\x22|403|9.9.9.9|COOKIE|\x22 HTTP/1.1)", "403", "ua"}},
      {R"(2026-01-02T03:04:05+00:00|1.1.1.1|d|"POST /a|b|c HTTP/1.1"|403)",
       true,
       {"2026-01-02 03:04:05", "1.1.1.1", "d", "POST", "POST /a|b|c HTTP/1.1", "403", ""}},
      // Neither form: five fields before the request, or none quoted.
      {R"(2026-01-02T03:04:05Z|1.2.3.4|c|GET|x|"GET / HTTP/1.1"|403|"ua")", false, {}},
      {"2026-01-02T03:04:05Z|1.2.3.4|c|GET|GET / HTTP/1.1|403|ua", false, {}},
      // Older lines: the method stands for the type.
      {R"(2026-01-02T03:04:05+00:00|1.1.1.1|d|"POST /login HTTP/1.1"|403|"curl/8")",
       true,
       {"2026-01-02 03:04:05", "1.1.1.1", "d", "POST", "POST /login HTTP/1.1", "403", "curl/8"}},
      {R"(2026-01-02T03:04:05+00:00|1.1.1.1|d|"HEAD / HTTP/1.1"|403)",
       true,
       {"2026-01-02 03:04:05", "1.1.1.1", "d", "-", "HEAD / HTTP/1.1", "403", ""}},
      {R"(2026-01-02T03:04:05+00:00|1.1.1.1|d|""|403)",
       true,
       {"2026-01-02 03:04:05", "1.1.1.1", "d", "-", "", "403", ""}},
      // Times that are not RFC 3339 are shown as they are.
      {R"(16/Dec/2026:07:13:13 +0800|1.1.1.1|d|"GET / HTTP/1.1"|403)",
       true,
       {"16/Dec/2026:07:13:13 +0800", "1.1.1.1", "d", "GET", "GET / HTTP/1.1", "403", ""}},
      {R"(2026-02-30T00:00:00Z|1.1.1.1|d|"GET / HTTP/1.1"|403)",
       true,
       {"2026-02-30T00:00:00Z", "1.1.1.1", "d", "GET", "GET / HTTP/1.1", "403", ""}},
      {R"(2026-12-16T07:13:13|1.1.1.1|d|"GET / HTTP/1.1"|403)",
       true,
       {"2026-12-16T07:13:13", "1.1.1.1", "d", "GET", "GET / HTTP/1.1", "403", ""}},
      {R"(2026-12-16 07:13:13+08:00|1.1.1.1|d|"GET / HTTP/1.1"|403)",
       true,
       {"2026-12-16 07:13:13+08:00", "1.1.1.1", "d", "GET", "GET / HTTP/1.1", "403", ""}},
      {R"(2026-12-16T07:13:13+0800|1.1.1.1|d|"GET / HTTP/1.1"|403)",
       true,
       {"2026-12-16T07:13:13+0800", "1.1.1.1", "d", "GET", "GET / HTTP/1.1", "403", ""}},
      {R"(2026-12-16T07:13:13+08:00|1.1.1.1|d|"GET / HTTP/1.1")", false, {}},
      {"", false, {}},
      {"no bars at all", false, {}},
  };
  for (const auto& c : cases) {
    auto e = features::waf::parseAttackLine(c.line);
    ASSERT_EQ(e.has_value(), c.parses) << c.line;
    if (e) {
      EXPECT_EQ(json::write(json::encode(*e)), json::write(json::encode(c.want))) << c.line;
    }
  }
}

features::waf::WallSeconds at(const std::string& text) {
  auto t = features::waf::readWallText(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(features::waf::WallSeconds{});
}

features::waf::BanRecord ban(std::string start, int64_t duration, std::string status,
                             std::string end = {}) {
  features::waf::BanRecord r;
  r.startTime = std::move(start);
  r.duration = duration;
  r.status = std::move(status);
  r.endTime = std::move(end);
  return r;
}

TEST(BanTimes, ExpiryAndExpectedEnd) {
  struct Case {
    features::waf::BanRecord record;
    std::string now;
    std::string status;   // after the pass
    std::string endTime;  // stored after the pass
    std::string shown;    // the listing's end
  } cases[] = {
      {ban("2026-05-01 10:00:00", 10, "banned"), "2026-05-01 10:09:59", "banned", "",
       "2026-05-01 10:10:00"},
      {ban("2026-05-01 10:00:00", 10, "banned"), "2026-05-01 10:10:00", "unbanned",
       "2026-05-01 10:10:00", "2026-05-01 10:10:00"},
      {ban("2026-12-31 23:55:00", 43200, "banned"), "2027-01-01 00:00:00", "banned", "",
       "2027-01-30 23:55:00"},
      {ban("2026-05-01 10:00:00", 0, "banned"), "2036-05-01 10:00:00", "banned", "", ""},
      {ban("yesterday", 10, "banned"), "2036-05-01 10:00:00", "banned", "", ""},
      {ban("2026-02-29 10:00:00", 10, "banned"), "2036-05-01 10:00:00", "banned", "", ""},
      {ban("2026-05-01 10:00:00", 10, "unbanned", "2026-05-01 10:03:00"), "2026-05-01 11:00:00",
       "unbanned", "2026-05-01 10:03:00", "2026-05-01 10:03:00"},
      // Only "banned" is in force; a record of another status is left alone.
      {ban("2026-05-01 10:00:00", 10, "Banned"), "2026-05-01 11:00:00", "Banned", "",
       "2026-05-01 10:10:00"},
  };
  for (const auto& c : cases) {
    features::waf::BanFile file{{c.record}};
    const int lifted = features::waf::expireBans(file, at(c.now));
    const features::waf::BanRecord& r = file.records[0];
    EXPECT_EQ(lifted, c.status != c.record.status ? 1 : 0) << c.record.startTime << " " << c.now;
    EXPECT_EQ(r.status, c.status) << c.record.startTime << " " << c.now;
    EXPECT_EQ(r.endTime, c.endTime) << c.record.startTime << " " << c.now;
    EXPECT_EQ(features::waf::banExpectedEnd(c.record), c.shown) << c.record.startTime;
  }
}

}  // namespace
}  // namespace vq::features::waf
