// The schedule parser: its messages, the day rule and the next firings,
// checked against python3-croniter over random expressions.
#include "features/cron/cron_expr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::cron {
namespace {

using namespace std::chrono;

std::shared_ptr<const platform::TimeZone> zone(std::string_view name) {
  auto z = platform::loadTimeZone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return *z;
}

Seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s);
}

TEST(CronExpr, Messages) {
  struct Case {
    std::string spec;
    std::string message;
  };
  const Case cases[] = {
      {"", "empty spec string"},
      {"* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {"0 0 * * * *", "expected exactly 5 fields, found 6: [0 0 * * * *]"},
      {"TZ=UTC ", "expected exactly 5 fields, found 0: []"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"x * * * *", "failed to parse int from x: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"5/ * * * *", "failed to parse int from : strconv.Atoi: parsing \"\": invalid syntax"},
      {"*/-5 * * * *", "negative number (-5) not allowed: -5"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"* 24 * * *", "end of range (24) above maximum (23): 24"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * 13 *", "end of range (13) above maximum (12): 13"},
      {"* * * * 7", "end of range (7) above maximum (6): 7"},
      {"5-3 * * * *", "beginning of range (5) beyond end of range (3): 5-3"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"* * * foo *",
       "failed to parse int from foo: strconv.Atoi: parsing \"foo\": invalid syntax"},
      {"@often", "unrecognized descriptor: @often"},
      {"@every 5x",
       "failed to parse duration @every 5x: time: unknown unit \"x\" in duration \"5x\""},
      {"@every 5", "failed to parse duration @every 5: time: missing unit in duration \"5\""},
      {"@every ", "failed to parse duration @every : time: invalid duration \"\""},
      {"TZ=Nowhere/City 0 0 * * *",
       "provided bad location Nowhere/City: unknown time zone Nowhere/City"},
  };
  for (const auto& c : cases) {
    auto r = parseSchedule(c.spec, zone("UTC"));
    ASSERT_FALSE(r.has_value()) << c.spec;
    EXPECT_EQ(r.error().message, c.message) << c.spec;
  }
  // A prefix without the space before the fields is refused, whatever the wording.
  EXPECT_FALSE(parseSchedule("TZ=UTC", zone("UTC")).has_value());
}

TEST(CronExpr, Accepted) {
  const char* specs[] = {"0 9 * * 1-5",      "*/15 0-6,22-23 * * *",
                         "0 0 1,15 * *",     "0 0 * JAN-mar Mon",
                         "? ? ? ? ?",        "0,,5 * * * *",
                         "@yearly",          "@annually",
                         "@monthly",         "@weekly",
                         "@daily",           "@midnight",
                         "@hourly",          "@every 1h30m",
                         "@every 1.5s",      "CRON_TZ=Asia/Shanghai @daily",
                         "TZ=UTC 0 0 * * *", "+5 * * * *"};
  for (const char* s : specs) EXPECT_TRUE(parseSchedule(s, zone("UTC")).has_value()) << s;
}

// The firings after a start, one table row per rule of the syntax.
TEST(CronExpr, NextFirings) {
  struct Case {
    std::string spec;
    Seconds from;
    std::vector<Seconds> want;
  };
  // 2024-05-03 is a Friday.
  const Case cases[] = {
      {"0 9 * * 1-5", at(2024, 5, 3, 9, 0), {at(2024, 5, 6, 9, 0), at(2024, 5, 7, 9, 0)}},
      // Both day fields restricted: either one matches (1 June is a Saturday).
      {"0 9 1 * 1",
       at(2024, 5, 28, 0, 0),
       {at(2024, 6, 1, 9, 0), at(2024, 6, 3, 9, 0), at(2024, 6, 10, 9, 0)}},
      // A stepped star counts as restricted.
      {"0 0 */10 * 1",
       at(2024, 5, 1, 12, 0),
       {at(2024, 5, 6, 0, 0), at(2024, 5, 11, 0, 0), at(2024, 5, 13, 0, 0)}},
      // A star on one day field leaves the other alone.
      {"0 0 * * 0", at(2024, 5, 3, 0, 0), {at(2024, 5, 5, 0, 0), at(2024, 5, 12, 0, 0)}},
      {"5/20 10 * * *",
       at(2024, 5, 3, 0, 0),
       {at(2024, 5, 3, 10, 5), at(2024, 5, 3, 10, 25), at(2024, 5, 3, 10, 45),
        at(2024, 5, 4, 10, 5)}},
      {"@monthly", at(2024, 5, 3, 0, 0), {at(2024, 6, 1, 0, 0), at(2024, 7, 1, 0, 0)}},
      {"@weekly", at(2024, 5, 3, 0, 0), {at(2024, 5, 5, 0, 0)}},
      {"@hourly", at(2024, 5, 3, 7, 0, 30), {at(2024, 5, 3, 8, 0)}},
      {"0 0 29 2 *", at(2024, 3, 1, 0, 0), {at(2028, 2, 29, 0, 0)}},
      // Shanghai is eight hours ahead of UTC: its midnight is 16:00 UTC.
      {"TZ=Asia/Shanghai 0 0 * * *", at(2024, 5, 3, 12, 0), {at(2024, 5, 3, 16, 0)}},
      {"@every 30s",
       at(2024, 5, 3, 0, 0, 10),
       {at(2024, 5, 3, 0, 0, 40), at(2024, 5, 3, 0, 1, 10)}},
      {"@every 500ms", at(2024, 5, 3, 0, 0, 10), {at(2024, 5, 3, 0, 0, 11)}},
      {"@every 1.9s", at(2024, 5, 3, 0, 0, 10), {at(2024, 5, 3, 0, 0, 11)}},
  };
  for (const auto& c : cases) {
    auto s = parseSchedule(c.spec, zone("UTC"));
    ASSERT_TRUE(s.has_value()) << c.spec << ": " << s.error().message;
    Seconds t = c.from;
    for (const auto& want : c.want) {
      auto got = s->next(t);
      ASSERT_TRUE(got.has_value()) << c.spec;
      EXPECT_EQ(got->time_since_epoch().count(), want.time_since_epoch().count()) << c.spec;
      t = *got;
    }
  }
  auto never = parseSchedule("0 0 30 2 *", zone("UTC"));
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->next(at(2024, 1, 1, 0, 0)).has_value());
}

// Random expressions that both syntaxes define alike: no day-of-week 7, no
// @every, and starting points away from offset changes (the two zones have
// none in these years).
std::string randomField(std::mt19937& rng, int lo, int hi) {
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  auto item = [&]() -> std::string {
    switch (pick(0, 5)) {
      case 0:
        return "*";
      case 1:
        return "*/" + std::to_string(pick(1, (hi - lo) / 2 + 1));
      case 2:
        return std::to_string(pick(lo, hi));
      case 3: {
        int a = pick(lo, hi), b = pick(a, hi);
        return std::to_string(a) + "-" + std::to_string(b);
      }
      default: {
        int a = pick(lo, hi), b = pick(a, hi);
        return std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(pick(1, 5));
      }
    }
  };
  std::string out = item();
  const int more = pick(0, 3) == 0 ? pick(1, 2) : 0;
  for (int i = 0; i < more; ++i) out += "," + item();
  return out;
}

void differential(const std::string& zoneName, const std::string& prefix,
                  std::shared_ptr<const platform::TimeZone> local) {
  std::mt19937 rng(20240501);
  struct Row {
    std::string expr;
    std::int64_t start;
  };
  std::vector<Row> rows;
  const int fields[5][2] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};
  for (int i = 0; i < 400; ++i) {
    std::string e;
    for (int f = 0; f < 5; ++f) {
      if (f) e += ' ';
      e += randomField(rng, fields[f][0], fields[f][1]);
    }
    const std::int64_t start =
        std::uniform_int_distribution<std::int64_t>(1577836800, 1893456000)(rng);  // 2020 to 2030
    rows.push_back({e, start});
  }
  test::TempDir dir;
  const auto input = dir.path() / "in.tsv";
  {
    std::ofstream out(input);
    for (const auto& r : rows) out << zoneName << '\t' << r.start << '\t' << r.expr << '\n';
  }
  platform::CommandSpec cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {test::sourcePath("tests/features/cron/croniter_next.py").string(), input.string()};
  auto res = platform::runCommand(cmd);
  ASSERT_TRUE(res.has_value());
  ASSERT_TRUE(res->success()) << res->output;
  std::istringstream lines(res->output);
  int compared = 0;
  for (const auto& r : rows) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "oracle output ended early";
    if (line == "error") continue;  // an expression the oracle cannot read
    auto s = parseSchedule(prefix + r.expr, local);
    ASSERT_TRUE(s.has_value()) << r.expr << ": " << s.error().message;
    std::istringstream times(line);
    Seconds t{seconds(r.start)};
    std::int64_t want = 0;
    while (times >> want) {
      auto got = s->next(t);
      ASSERT_TRUE(got.has_value()) << r.expr;
      ASSERT_EQ(got->time_since_epoch().count(), want)
          << zoneName << " " << r.expr << " from " << r.start;
      t = *got;
    }
    ++compared;
  }
  EXPECT_GT(compared, 350);
}

TEST(CronExprDifferential, UTCPrefix) {
  differential("UTC", "TZ=UTC ", zone("Local"));
}

TEST(CronExprDifferential, ShanghaiPrefix) {
  differential("Asia/Shanghai", "CRON_TZ=Asia/Shanghai ", zone("UTC"));
}

// The host's zone, as the process environment sets it.
TEST(CronExprDifferential, ShanghaiAsLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  differential("Asia/Shanghai", "", zone("Local"));
  setenv("TZ", "UTC", 1);
  tzset();
  differential("UTC", "", zone("Local"));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vq::cron
