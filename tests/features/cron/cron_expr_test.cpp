// The schedule parser: its messages, the day rule and the next firings,
// checked against python3-croniter over random expressions.
#include "features/cron/cron_expr.h"

#include "features/cron/clock_notes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "platform/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::features::cron {
namespace {

using namespace std::chrono;

// The name goes to the loader unchanged, so a test can ask for an IANA name such as Europe/Berlin
// or for "Local", the zone of the process; a failure prints the name that was asked for.
std::shared_ptr<const platform::TimeZone> zone(std::string_view name) {
  auto z = platform::loadTimeZone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return *z;
}

// Builds an instant in UTC with no zone applied, so every expected time in the tables is UTC even
// where the schedule runs in another zone: midnight of 4 May 2024 in Shanghai is written at(2024,
// 5, 3, 16, 0).
features::cron::Seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s);
}

TEST(CronExpr, Messages) {
  struct Case {
    std::string spec;
    std::string message;
  };
  // The prefix is taken off before the fields are counted, which is why "TZ=UTC " reports 0 fields
  // and an empty list. A single number is both ends of its range: 60 in the minute field fails on
  // the upper end, and 0 in the day of the month fails on the lower one.
  const Case cases[] = {
      {"", "empty spec string"},
      {"* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {"0 0 * * * *", "expected exactly 5 fields, found 6: [0 0 * * * *]"},
      {"TZ=UTC ", "expected exactly 5 fields, found 0: []"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"x * * * *",
       "failed to parse int from x: strconv.Atoi: parsing \"x\": "
       "invalid syntax"},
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
       "failed to parse int from foo: strconv.Atoi: parsing "
       "\"foo\": invalid syntax"},
      {"@often", "unrecognized descriptor: @often"},
      {"@every 5x",
       "failed to parse duration @every 5x: time: unknown unit "
       "\"x\" in duration \"5x\""},
      {"@every 5",
       "failed to parse duration @every 5: time: missing unit in "
       "duration \"5\""},
      {"@every ", "failed to parse duration @every : time: invalid duration \"\""},
      {"TZ=Nowhere/City 0 0 * * *",
       "provided bad location Nowhere/City: unknown time zone Nowhere/City"},
  };
  for (const auto& c : cases) {
    auto r = features::cron::parseSchedule(c.spec, zone("UTC"));
    // ASSERT leaves the test if a spec parses after all, so error() is read only from a result
    // that failed.
    ASSERT_FALSE(r.has_value()) << c.spec;
    EXPECT_EQ(r.error().message, c.message) << c.spec;
  }
  // A prefix without the space before the fields is refused, whatever the
  // wording.
  EXPECT_FALSE(features::cron::parseSchedule("TZ=UTC", zone("UTC")).has_value());
}

// Only parsing is checked here, not when the schedules fire. The rows cover the lenient corners of
// the syntax: names in any letter case, "?" in every field, an empty item inside a list ("0,,5"),
// a leading plus sign and a zone prefix in front of a descriptor.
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
  for (const char* s : specs)
    EXPECT_TRUE(features::cron::parseSchedule(s, zone("UTC")).has_value()) << s;
}

// The firings after a start, one table row per rule of the syntax.
TEST(CronExpr, NextFirings) {
  // Firings are strictly later than the start: the first row begins on Friday at 09:00 exactly and
  // expects Monday. Intervals count whole seconds and are at least one second long, so from
  // 00:00:10 both 500ms and 1.9s lead to 00:00:11.
  struct Case {
    std::string spec;
    features::cron::Seconds from;
    std::vector<features::cron::Seconds> want;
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
    auto s = features::cron::parseSchedule(c.spec, zone("UTC"));
    ASSERT_TRUE(s.has_value()) << c.spec << ": " << s.error().message;
    features::cron::Seconds t = c.from;
    for (const auto& want : c.want) {
      auto got = s->next(t);
      ASSERT_TRUE(got.has_value()) << c.spec;
      EXPECT_EQ(got->time_since_epoch().count(), want.time_since_epoch().count()) << c.spec;
      t = *got;
    }
  }
  // 30 lies within 1-31 and 2 within 1-12, so each field is valid by itself and the spec parses.
  // No year has such a date, so next() has to give up with an empty result instead of searching
  // forever.
  auto never = features::cron::parseSchedule("0 0 30 2 *", zone("UTC"));
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->next(at(2024, 1, 1, 0, 0)).has_value());
}

// Random expressions that both syntaxes define alike: no day-of-week 7, no
// @every, and starting points away from offset changes (the two zones have
// none in these years).
std::string randomField(std::mt19937& rng, int lo, int hi) {
  // Both ends are included. All draws come from the caller's generator, so adding, dropping or
  // reordering a call to pick changes every expression that follows.
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  auto item = [&]() -> std::string {
    // The draw has six outcomes and four have a case of their own, so 4 and 5 both reach the
    // default: a stepped range comes up twice as often as any other form.
    switch (pick(0, 5)) {
      case 0:
        return "*";
      case 1:
        // The step goes up to half the span plus one: 30 for minutes (59 / 2 + 1) and 4 for
        // weekdays (6 / 2 + 1). It starts at 1 because the parser refuses a step of zero.
        return "*/" + std::to_string(pick(1, (hi - lo) / 2 + 1));
      case 2:
        return std::to_string(pick(lo, hi));
      case 3: {
        // b is drawn from a upwards, so the range never runs backwards, which the parser would
        // refuse. The two declarators are evaluated in order, so a is ready when b needs it.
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
  // One field in four becomes a list, with one or two further items after the first.
  const int more = pick(0, 3) == 0 ? pick(1, 2) : 0;
  for (int i = 0; i < more; ++i) out += "," + item();
  return out;
}

// Compares the parser with the Python script on 400 random expressions. The script is told the
// zone by zoneName, while the parser learns it from the prefix or, when that is empty, from local;
// the two must mean the same zone. The seed is fixed, so each call works through the same
// expressions and starting points and a failure can be repeated.
void differential(const std::string& zoneName, const std::string& prefix,
                  std::shared_ptr<const platform::TimeZone> local) {
  std::mt19937 rng(20240501);
  struct Row {
    std::string expr;
    std::int64_t start;
  };
  std::vector<Row> rows;
  // Lowest and highest value of each field in the order of the expression: minute, hour, day of
  // month, month, weekday. Weekdays end at 6, since the parser refuses 7.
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
    // The block ends the stream's life, which flushes and closes the file before the script is
    // started on it.
    std::ofstream out(input);
    for (const auto& r : rows) out << zoneName << '\t' << r.start << '\t' << r.expr << '\n';
  }
  platform::CommandSpec cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {test::sourcePath("tests/features/cron/croniter_next.py").string(), input.string()};
  auto res = platform::runCommand(cmd);
  ASSERT_TRUE(res.has_value());
  // On failure the script's own output is printed, which is where its reason would appear.
  ASSERT_TRUE(res->success()) << res->output;
  std::istringstream lines(res->output);
  int compared = 0;
  // Answers are matched to rows by position alone, one output line per row. The line is therefore
  // read before anything can skip the row; otherwise all later rows would be compared with the
  // wrong answers.
  for (const auto& r : rows) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "oracle output ended early";
    if (line == "error") continue;  // an expression the oracle cannot read
    auto s = features::cron::parseSchedule(prefix + r.expr, local);
    ASSERT_TRUE(s.has_value()) << r.expr << ": " << s.error().message;
    std::istringstream times(line);
    features::cron::Seconds t{seconds(r.start)};
    std::int64_t want = 0;
    // A line holds firing times in seconds since the epoch, separated by blanks, and the loop ends
    // when no number is left. Each answer is the start of the next step.
    while (times >> want) {
      auto got = s->next(t);
      ASSERT_TRUE(got.has_value()) << r.expr;
      ASSERT_EQ(got->time_since_epoch().count(), want)
          << zoneName << " " << r.expr << " from " << r.start;
      t = *got;
    }
    ++compared;
  }
  // Rows the script cannot read are skipped, so without this floor a script that answered "error"
  // throughout would pass. At most 49 of the 400 may be skipped.
  EXPECT_GT(compared, 350);
}

TEST(CronExprDifferential, UTCPrefix) {
  // The fallback zone is the host's own, so the prefix has to win over it wherever the host is not
  // on UTC.
  differential("UTC", "TZ=UTC ", zone("Local"));
}

TEST(CronExprDifferential, ShanghaiPrefix) {
  // The fallback differs from the prefix on purpose: if the prefix were ignored, every daily time
  // would be eight hours off.
  differential("Asia/Shanghai", "CRON_TZ=Asia/Shanghai ", zone("UTC"));
}

// The host's zone, as the process environment sets it.
TEST(CronExprDifferential, ShanghaiAsLocalZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer getenv returned. After this, old
  // only tells whether the variable was set at all.
  const std::string saved = old ? old : "";
  // The variable is changed and tzset called before zone("Local") is loaded, so that the load
  // meets the new setting; the same order is repeated for UTC below.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  differential("Asia/Shanghai", "", zone("Local"));
  setenv("TZ", "UTC", 1);
  tzset();
  differential("UTC", "", zone("Local"));
  // An unset TZ is restored as unset and not as an empty string, because the C library treats the
  // two differently: unset means the system's default zone. Later tests in the same process depend
  // on this.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The reference for zones with daylight saving: every whole minute of the
// year whose local fields match, found by looking at each one. Expressions
// here use *, */n, n, a-b and lists, with one day field a star.
struct FieldSet {
  // Bit v is set when the value v matches. The largest value in any field is 59, so 64 bits are
  // enough.
  std::uint64_t bits = 0;
};

FieldSet referenceField(std::string_view text, int lo, int hi) {
  FieldSet f;
  std::size_t pos = 0;
  // The last item ends at text.size(), which moves pos to one past the size and stops the loop.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string item(text.substr(pos, comma - pos));
    int a = lo, b = hi, step = 1;
    if (item.starts_with("*/")) {
      step = std::stoi(item.substr(2));
    } else if (item != "*") {
      // Without a hyphen, dash is npos: substr then returns the whole item as a, and b takes the
      // same value, so the range holds one number.
      const auto dash = item.find('-');
      a = std::stoi(item.substr(0, dash));
      b = dash == std::string::npos ? a : std::stoi(item.substr(dash + 1));
    }
    for (int v = a; v <= b; v += step) f.bits |= 1ull << v;
    pos = comma + 1;
  }
  return f;
}

// The local time of every whole minute from from on, one per minute.
std::vector<features::cron::Seconds> localMinutes(const platform::TimeZone& z,
                                                  features::cron::Seconds from,
                                                  features::cron::Seconds to) {
  std::vector<features::cron::Seconds> out;
  // Entry i belongs to the instant from + i minutes. The stored value is that instant plus its
  // offset, a local clock reading held in a UTC type, so it must not be used as an instant.
  for (features::cron::Seconds u = from; u < to; u += minutes(1)) out.push_back(u + z.offsetAt(u));
  return out;
}

// Lists, in ascending order, the instants whose local reading matches all five fields. A minute
// the clock skips never appears in locals and so never fires, while a repeated minute appears
// twice and fires twice. Requiring both day fields is right only while one of them is a star,
// because the real rule accepts either when both are restricted.
std::vector<features::cron::Seconds> bruteForce(std::string_view expr,
                                                const std::vector<features::cron::Seconds>& locals,
                                                features::cron::Seconds from) {
  std::istringstream in{std::string(expr)};
  std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
  const int bounds[5][2] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};
  FieldSet f[5];
  for (int i = 0; i < 5; ++i) f[i] = referenceField(words[i], bounds[i][0], bounds[i][1]);
  std::vector<features::cron::Seconds> out;
  for (std::size_t i = 0; i < locals.size(); ++i) {
    const features::cron::Seconds local = locals[i];
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss clock{local - day};
    // Same order as the fields of the expression, so index k pairs each value with its set.
    // c_encoding counts Sunday as 0, as the weekday field does.
    const int values[5] = {static_cast<int>(clock.minutes().count()),
                           static_cast<int>(clock.hours().count()),
                           static_cast<int>(static_cast<unsigned>(ymd.day())),
                           static_cast<int>(static_cast<unsigned>(ymd.month())),
                           static_cast<int>(weekday(day).c_encoding())};
    bool match = true;
    for (int k = 0; k < 5; ++k) match = match && ((f[k].bits >> values[k]) & 1u);
    // The instant is rebuilt from the index, since two equal local readings on the day of a change
    // back stand for different instants.
    if (match) out.push_back(from + minutes(i));
  }
  return out;
}

TEST(CronExprDaylightSaving, MatchesEveryMinuteOfTheYear) {
  const char* zones[] = {"America/New_York", "Europe/Berlin", "Australia/Lord_Howe",
                         "Asia/Shanghai"};
  // Times inside the hours a change skips or repeats: 01:00-03:00 in New
  // York and Berlin, 01:30-02:30 on Lord Howe (a change of half an hour).
  const char* exprs[] = {"0 2 * * *",   "30 2 * * *",  "15 2 * * *",        "*/15 * * * *",
                         "0 1 * * *",   "30 1 * * *",  "45 1 * * *",        "0 3 * * *",
                         "* * * * *",   "15 14 1 * *", "0 0 * * 0",         "0,30 1-3 * * *",
                         "0 */2 * * *", "59 23 * * *", "10 2 * 3,4,10,11 0"};
  const features::cron::Seconds from = at(2025, 1, 1, 0, 0);
  const features::cron::Seconds to = at(2026, 1, 1, 0, 0);
  for (const char* name : zones) {
    auto z = zone(name);
    // Starting points: all of the year at a prime stride, and every half
    // minute around each change of offset.
    std::vector<features::cron::Seconds> starts;
    // The stride is 5837 seconds, so the starting points drift across minutes and seconds instead
    // of always hitting the same clock times.
    for (features::cron::Seconds t = from; t < to - days(2); t += minutes(97) + seconds(17))
      starts.push_back(t);
    int changes = 0;
    // Offsets are sampled hourly, and a change shows up as a difference between the two ends of an
    // hour. The window then runs from four hours before that hour to four hours after it, 1080
    // starting points for each change.
    for (features::cron::Seconds h = from; h < to; h += hours(1)) {
      if (z->offsetAt(h) == z->offsetAt(h + hours(1))) continue;
      ++changes;
      for (features::cron::Seconds t = h - hours(4); t < h + hours(5); t += seconds(30))
        starts.push_back(t);
    }
    // Checks the zone data as well: without two changes in the year the daylight-saving cases
    // would be tested against nothing.
    EXPECT_EQ(changes, std::string_view(name) == "Asia/Shanghai" ? 0 : 2) << name;
    // The minutes run 120 days past the year so that late starting points still have a firing to
    // find. The Sunday rule for months 3, 4, 10 and 11, asked in December 2025, next fires on 1
    // March 2026.
    const auto locals = localMinutes(*z, from, to + days(120));
    for (const char* expr : exprs) {
      const auto want = bruteForce(expr, locals, from);
      auto s = features::cron::parseSchedule(expr, z);
      ASSERT_TRUE(s.has_value()) << expr;
      // Each firing leads to the next one, none skipped or added.
      features::cron::Seconds t = from - seconds(1);
      // The walk starts one second before the year because next() never returns its own starting
      // point; "* * * * *" can thus give midnight of 1 January itself. Firings in the extra days
      // are left out.
      for (std::size_t i = 0; i < want.size() && want[i] < to; ++i) {
        auto got = s->next(t);
        ASSERT_TRUE(got.has_value()) << name << " " << expr;
        ASSERT_EQ(got->time_since_epoch().count(), want[i].time_since_epoch().count())
            << name << " " << expr << " after " << t.time_since_epoch().count();
        t = *got;
      }
      for (const features::cron::Seconds start : starts) {
        // upper_bound finds the first firing strictly after start, the same strictness as next(),
        // and needs want to be sorted. A start exactly on a firing must give the following one.
        const auto first = std::upper_bound(want.begin(), want.end(), start);
        ASSERT_TRUE(first != want.end()) << name << " " << expr;
        auto got = s->next(start);
        ASSERT_TRUE(got.has_value()) << name << " " << expr;
        ASSERT_EQ(got->time_since_epoch().count(), first->time_since_epoch().count())
            << name << " " << expr << " from " << start.time_since_epoch().count();
      }
    }
  }
}

// A time that the change to daylight saving skips, or the change back
// repeats, is named, and the scheduler does what the note says that day.
TEST(CronExprDaylightSaving, NotesSkippedAndRepeatedTimes) {
  const struct {
    const char* zone;
    const char* expr;
    std::string note;
    int runsThatDay;  // firings on the day the note names
  } cases[] = {
      {"America/New_York", "30 2 * * *",
       "按America/New_York 时间，2027-03-14 02:30 因夏令时开始而不存在，当天这一次不会执行", 0},
      {"America/New_York", "30 1 * * *",
       "按America/New_York 时间，2027-11-07 01:30 因夏令时结束而出现两次，当天会执行两次", 2},
      {"Europe/Berlin", "15 2 * * *",
       "按Europe/Berlin 时间，2027-03-28 02:15 因夏令时开始而不存在，当天这一次不会执行", 0},
      {"America/New_York", "0 12 * * *", "", 0},
      {"America/New_York", "30 2 * * 1", "", 0},  // Mondays; the changes fall on Sundays
      {"America/New_York", "@every 1h", "", 0},
      {"UTC", "30 2 * * *", "", 0},
      {"Asia/Shanghai", "30 2 * * *", "", 0},
  };
  const features::cron::Seconds from = at(2027, 1, 1, 0, 0);
  for (const auto& k : cases) {
    auto z = zone(k.zone);
    auto s = features::cron::parseSchedule(k.expr, z);
    ASSERT_TRUE(s.has_value()) << k.expr;
    // The span covers all of 2027. The same list goes to clockNote and shiftedTime, so the note
    // and the date counted below speak of the same change.
    const auto changes = features::cron::offsetChanges(*z, from, from + days(366));
    EXPECT_EQ(features::cron::clockNote(*s, changes), k.note) << k.zone << " " << k.expr;
    // Rows without a note name no day, so there is nothing to count and their runsThatDay is not
    // read.
    if (k.note.empty()) continue;
    // Firings whose local date is the one named.
    const auto shifted = s->shiftedTime(changes);
    ASSERT_TRUE(shifted.has_value());
    const auto day = floor<days>(shifted->local);
    int runs = 0;
    // The named date is local, while the search runs on instants; two days on either side leave
    // room for any offset.
    for (auto t = s->next(sys_seconds(day) - days(2)); t && *t < sys_seconds(day) + days(2);
         t = s->next(*t)) {
      // The offset is looked up for each firing, since it differs before and after the change.
      // 01:30 in New York on 7 November 2027 is met at 05:30 and again at 06:30 UTC, so it counts
      // as two runs.
      if (floor<days>(*t + z->offsetAt(*t)) == day) ++runs;
    }
    EXPECT_EQ(runs, k.runsThatDay) << k.zone << " " << k.expr;
  }
}

// "@every" with an interval beyond the clock's nanoseconds (2262) still
// counts in seconds.
TEST(CronExpr, LongIntervalsDoNotOverflow) {
  // The intervals are about 239 and 292 years. Each fits into 64-bit nanoseconds by itself, but
  // added to a date in 2024 the sum passes the year 2262, where such a count ends.
  for (const char* spec : {"@every 2100000h", "@every 2562047h"}) {
    auto s = features::cron::parseSchedule(spec, zone("UTC"));
    ASSERT_TRUE(s.has_value()) << spec;
    const features::cron::Seconds from = at(2024, 5, 3, 0, 0);
    auto got = s->next(from);
    ASSERT_TRUE(got.has_value());
    // A sum that wrapped round would land far in the past, so a loose bound of 200 years is enough
    // to catch it.
    EXPECT_GT(*got, from + years(200)) << spec;
  }
}

}  // namespace
}  // namespace vq::features::cron
