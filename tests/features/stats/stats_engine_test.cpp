// The counting pass over real files: a fixture log with the line endings,
// lengths and rewrites Nginx and operators produce, with exact figures; the
// store as it is written, read back and found damaged.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "features/stats/classify.h"
#include "features/stats/stats_engine.h"
#include "features/stats/stats_log_lines.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::features::stats {
namespace {

namespace fs = std::filesystem;
using vq::server::statstest::logLine;

struct Figures {
  int64_t pv, reqs, bytes, spiders, ip, uv;
  std::array<int64_t, 5> clients;
  bool operator==(const Figures&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Figures& f) {
  os << "pv=" << f.pv << " reqs=" << f.reqs << " bytes=" << f.bytes << " spiders=" << f.spiders
     << " ip=" << f.ip << " uv=" << f.uv << " clients=";
  for (auto c : f.clients) os << c << ",";
  return os;
}

class Engine : public ::testing::Test {
 protected:
  test::TempDir dir{"vq-stats"};
  std::filesystem::path store = dir.path() / "config" / "stats";
  std::filesystem::path former = dir.path() / "config" / "stats.json";
  std::filesystem::path log = dir.path() / "access-a.log";
  std::string today = features::stats::localDayText(), yesterday = features::stats::localDayText(1);

  std::vector<features::stats::StatsSite> sites(bool enabled = true) {
    return {{"1", "a", "a.test", enabled, log}};
  }
  void append(const std::string& text) {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << text;
  }
  static Figures figures(const features::stats::StatsData& d, const std::string& day,
                         const std::string& id = "1") {
    auto dayIt = d.days.find(day);
    if (dayIt == d.days.end()) return {};
    auto s = dayIt->second.find(id);
    if (s == dayIt->second.end()) return {};
    const features::stats::SiteDay& x = s->second;
    return {x.pv, x.reqs, x.bytes, x.spiders, x.ips.count(), x.uvs.count(), x.clients};
  }
  int64_t offset(features::stats::StatsEngine& e) { return e.snapshot().offsets["1"]; }
  // The tables as a new engine reads them back from the store.
  features::stats::StatsData stored() {
    return features::stats::StatsEngine(store, former).snapshot();
  }
  // The store's files and their sizes.
  std::map<std::string, uintmax_t> storeFiles() {
    std::map<std::string, uintmax_t> out;
    for (const auto& entry : fs::directory_iterator(store))
      out[entry.path().filename().string()] = entry.file_size();
    return out;
  }
  // Bytes of the files in after that before lacks, or that changed size,
  // and of the index: what a save wrote.
  static uintmax_t written(const std::map<std::string, uintmax_t>& before,
                           const std::map<std::string, uintmax_t>& after) {
    uintmax_t n = 0;
    for (const auto& [name, size] : after)
      if (name == "index.json" || !before.contains(name)) n += size;
    return n;
  }
};

// pc, android, ios, wechat, other
TEST_F(Engine, CountsTheFixtureLogOnceWithExactFigures) {
  const std::string longAgent = std::string(40 * 1024, 'x') + " iPad";
  append(logLine("1.1.1.1", today, "GET / HTTP/1.1", 200, 100, "Mozilla/5.0 (Windows NT 10.0)") +
         "\r\n");
  append(logLine("1.1.1.1", today, "GET /app.JS?v=2 HTTP/1.1", 200, 50,
                 "Mozilla/5.0 (Windows NT 10.0)") +
         "\r\n");
  append(logLine("2.2.2.2", today, "GET /a.b/c HTTP/1.1", 304, 0, "Android MicroMessenger/8") +
         "\r\n");
  append(logLine("3.3.3.3", today, "GET /missing HTTP/1.1", 404, 10, "Googlebot/2.1") + "\n");
  append("not a log line at all\r\n");
  append(logLine("4.4.4.4", today, "HEAD / HTTP/1.1", 200, 0, "-") + "\n");
  append(logLine("5.5.5.5", today, "POST /form HTTP/1.1", 200, 20, longAgent) + "\n");
  append(R"(6.6.6.6 - - [30/Feb/2025:10:00:00 +0800] "GET / HTTP/1.1" 200 1 "-" "a")"
         "\n");
  append(logLine("7.7.7.7", yesterday, "GET / HTTP/1.1", 500, 5,
                 "iPhone"));  // no line feed

  features::stats::StatsEngine e(store, former);
  e.update(sites());
  const Figures wantToday{3, 6, 180, 1, 5, 5, {3, 0, 1, 1, 1}};
  const Figures wantYesterday{0, 1, 5, 0, 1, 1, {0, 0, 1, 0, 0}};
  auto d = e.snapshot();
  EXPECT_EQ(figures(d, today), wantToday);
  EXPECT_EQ(figures(d, yesterday), wantYesterday);
  EXPECT_EQ(d.offsets["1"], int64_t(std::filesystem::file_size(log)));
  EXPECT_EQ(stored(), d);

  // Read again: nothing new, nothing counted twice, also by a new engine
  // that starts from the store.
  e.update(sites());
  EXPECT_EQ(figures(e.snapshot(), today), wantToday);
  features::stats::StatsEngine again(store, former);
  again.update(sites());
  EXPECT_EQ(figures(again.snapshot(), today), wantToday);
  EXPECT_EQ(figures(again.snapshot(), yesterday), wantYesterday);

  // A pass that changes one day stores what the engine holds.
  append("\n" + logLine("8.8.8.8", today, "GET / HTTP/1.1", 200, 1, "x") + "\n");
  again.update(sites());
  EXPECT_EQ(figures(again.snapshot(), today).reqs, wantToday.reqs + 1);
  EXPECT_EQ(figures(again.snapshot(), yesterday), wantYesterday);
  EXPECT_EQ(stored(), again.snapshot());
}

TEST_F(Engine, AVisitorWhoseAgentIsNotUTF8CountsOnceAcrossARestart) {
  // Raw bytes that start no UTF-8 sequence (a stray lead byte, a lone
  // continuation byte, an overlong form) beside valid Chinese text.
  const std::string agents[] = {"Mozilla \xff\xfe", "bot\x80", "\xc0\xafx", "浏览器 \xe4\xb8"};
  const auto visit = [&](const std::string& agent) {
    append(logLine("9.9.9.9", today, "GET / HTTP/1.1", 200, 1, agent) + "\n");
  };
  for (const auto& a : agents) visit(a);
  visit("plain");
  features::stats::StatsEngine e(store, former);
  e.update(sites());
  const Figures first = figures(e.snapshot(), today);
  EXPECT_EQ(first.uv, 5);
  EXPECT_EQ(first.ip, 1);

  // Each visitor comes again after a restart, which reads the store back.
  features::stats::StatsEngine again(store, former);
  for (const auto& a : agents) visit(a);
  visit("plain");
  again.update(sites());
  const Figures second = figures(again.snapshot(), today);
  EXPECT_EQ(second.reqs, 10);
  EXPECT_EQ(second.uv, 5);
  EXPECT_EQ(second.ip, 1);
  EXPECT_EQ(stored(), again.snapshot());
  // And the engine that never stopped agrees.
  e.update(sites());
  EXPECT_EQ(figures(e.snapshot(), today), second);
}

TEST_F(Engine, AHalfWrittenLastLineWaitsForItsEnd) {
  append(logLine("1.1.1.1", today, "GET / HTTP/1.1", 200, 1, "a") + "\n");
  const std::string next = logLine("2.2.2.2", today, "GET / HTTP/1.1", 200, 2, "b") + "\n";
  append(next.substr(0, 30));
  features::stats::StatsEngine e(store, former);
  e.update(sites());
  EXPECT_EQ(figures(e.snapshot(), today).reqs, 1);
  const int64_t before = offset(e);
  EXPECT_LT(before, int64_t(std::filesystem::file_size(log)));
  append(next.substr(30));
  e.update(sites());
  EXPECT_EQ(figures(e.snapshot(), today), (Figures{2, 2, 3, 0, 2, 2, {2, 0, 0, 0, 0}}));
  EXPECT_EQ(offset(e), int64_t(std::filesystem::file_size(log)));
}

TEST_F(Engine, ATruncatedAndRefilledLogIsReadFromItsStart) {
  for (int i = 0; i < 5; ++i)
    append(logLine("1.1.1." + std::to_string(i), today, "GET / HTTP/1.1", 200, 10, "a") + "\n");
  features::stats::StatsEngine e(store, former);
  e.update(sites());
  EXPECT_EQ(figures(e.snapshot(), today).reqs, 5);
  std::filesystem::resize_file(log, 0);
  e.update(sites());
  EXPECT_EQ(offset(e), 0);
  append(logLine("9.9.9.9", today, "GET /x HTTP/1.1", 200, 7, "b") + "\n");
  e.update(sites());
  EXPECT_EQ(figures(e.snapshot(), today), (Figures{6, 6, 57, 0, 6, 6, {6, 0, 0, 0, 0}}));
  EXPECT_EQ(offset(e), int64_t(std::filesystem::file_size(log)));
}

TEST_F(Engine, ALineOverTheLimitStopsTheReadingBeforeIt) {
  const std::string first = logLine("1.1.1.1", today, "GET / HTTP/1.1", 200, 1, "a") + "\n";
  append(first);
  append(logLine("2.2.2.2", today, "GET / HTTP/1.1", 200, 1,
                 std::string(features::stats::kMaxLine, 'y')) +
         "\n");
  append(logLine("3.3.3.3", today, "GET / HTTP/1.1", 200, 1, "c") + "\n");
  features::stats::StatsEngine e(store, former);
  e.update(sites());
  e.update(sites());
  EXPECT_EQ(figures(e.snapshot(), today).reqs, 1);
  EXPECT_EQ(offset(e), int64_t(first.size()));
}

TEST_F(Engine, LinesReadWhileSwitchedOffAreNeverCounted) {
  append(logLine("1.1.1.1", today, "GET / HTTP/1.1", 200, 1, "a") + "\n");
  features::stats::StatsEngine e(store, former);
  e.update(sites(false));
  EXPECT_EQ(figures(e.snapshot(), today).reqs, 0);
  EXPECT_EQ(offset(e), int64_t(std::filesystem::file_size(log)));
  append(logLine("2.2.2.2", today, "GET / HTTP/1.1", 200, 1, "b") + "\n");
  e.update(sites(true));
  EXPECT_EQ(figures(e.snapshot(), today).reqs, 1);
}

// Addresses and visitors past their tables' bound of bytes are counted by
// the sketch: the figures are estimates (said so), the store stays within
// its bound per site-day, and the sketch comes back from the store, so the
// same addresses again are not counted twice.
TEST_F(Engine, ManyDistinctAddressesAreCountedWithinTheirBound) {
  constexpr int kAddresses = 200000;
  auto lines = [&](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i)
      text += logLine(fmt::format("2001:db8::{:x}:{:x}", i >> 16, i & 0xffff), today,
                      "GET / HTTP/1.1", 200, 1, "a") +
              "\n";
    return text;
  };
  auto near = [](int64_t figure, int64_t want) {
    return std::abs(static_cast<double>(figure - want)) <= 0.05 * static_cast<double>(want);
  };
  append(lines(0, kAddresses));
  {
    features::stats::StatsEngine e(store, former);
    e.update(sites());
    const auto data = e.snapshot();
    const Figures f = figures(data, today);
    EXPECT_EQ(f.reqs, kAddresses);
    EXPECT_TRUE(near(f.ip, kAddresses)) << f.ip;
    EXPECT_TRUE(near(f.uv, kAddresses)) << f.uv;
    const auto& day = data.days.at(today).at("1");
    EXPECT_TRUE(day.ips.estimated());
    EXPECT_TRUE(day.uvs.estimated());
    EXPECT_LE(day.ips.bytes, features::stats::kAddressTableBytes);
    EXPECT_LE(day.uvs.bytes, features::stats::kVisitorTableBytes);
    auto overview = e.overview(sites(), today, today);
    EXPECT_EQ(overview["sites"][0]["ipEstimated"], true);
    EXPECT_EQ(overview["sites"][0]["ip"], f.ip);
  }
  auto files = storeFiles();
  EXPECT_EQ(files.size(), 2u) << "the index and one site-day";
  EXPECT_LT(written({}, files), size_t{1} << 20) << "one site-day";

  // Read back from the store; the first half again adds requests only.
  append(lines(0, kAddresses / 2));
  features::stats::StatsEngine again(store, former);
  again.update(sites());
  const Figures f = figures(again.snapshot(), today);
  EXPECT_EQ(f.reqs, kAddresses + kAddresses / 2);
  EXPECT_TRUE(near(f.ip, kAddresses)) << f.ip;
  EXPECT_LT(written({}, storeFiles()), size_t{1} << 20);

  // Each later look writes that day's record and the index, not the other
  // days' records: a full day of another site stays as it was written.
  append(logLine("1.1.1.1", features::stats::localDayText(1), "GET / HTTP/1.1", 200, 1, "a") +
         "\n");
  again.update(sites());
  for (int look = 0; look < 3; ++look) {
    const auto before = storeFiles();
    append(lines(kAddresses + look * 100, kAddresses + look * 100 + 100));
    again.update(sites());
    const auto after = storeFiles();
    EXPECT_LT(written(before, after), size_t{1} << 20) << look;
    EXPECT_EQ(after.size(), 3u) << "the index and two site-days";
  }
  EXPECT_EQ(stored(), again.snapshot());

  // A day of few addresses stays exact.
  const auto small = again.overview(sites(), features::stats::localDayText(1), today);
  EXPECT_EQ(small["sites"][0]["ipEstimated"], false);
}

TEST_F(Engine, DaysPastTheKeptRangeLeaveAtTheNextCountingPass) {
  const std::string kept = features::stats::localDayText(features::stats::kKeepDays),
                    gone = features::stats::localDayText(features::stats::kKeepDays + 1);
  append(logLine("1.1.1.1", gone, "GET / HTTP/1.1", 200, 1, "a") + "\n");
  append(logLine("1.1.1.1", kept, "GET / HTTP/1.1", 200, 1, "a") + "\n");
  features::stats::StatsEngine e(store, former);
  e.update(sites());
  auto d = e.snapshot();
  EXPECT_EQ(d.days.count(gone), 0u);
  EXPECT_EQ(figures(d, kept).reqs, 1);
}

TEST_F(Engine, TheStoreIsCompactSortedJSONWithPrivateMode) {
  append(logLine("1.1.1.1", today, "GET /<b>&x HTTP/1.1", 200, 3, "Android") + "\n");
  features::stats::StatsEngine e(store, former);
  e.update(sites());
  EXPECT_EQ(test::readAll(store / "index.json"),
            R"({"files":{")" + today + R"(":{"1":1}},"next":2,"offsets":{"1":)" +
                std::to_string(std::filesystem::file_size(log)) + "}}");
  EXPECT_EQ(test::readAll(store / (today + ".1.json")),
            R"({"pv":1,"reqs":1,"bytes":3,"spiders":0,"ips":{"1.1.1.1":1},)"
            R"("uvs":{"1.1.1.1|Android":1},"clients":{"android":1}})");
  for (const std::string& name : {std::string("index.json"), today + ".1.json"})
    EXPECT_EQ(std::filesystem::status(store / name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// A root of an older version kept everything in one file: it is read, the
// store written from it at the first look, and then it goes; nothing is
// counted twice or lost, a day past its bound (with its sketch) included.
TEST_F(Engine, AnOlderRootsSingleFileIsMovedIntoTheStore) {
  features::stats::StatsData old;
  for (int i = 0; i < 20000; ++i) {
    const std::string ip = fmt::format("2001:db8::{:x}", i);
    old.days[yesterday]["1"].ips.add(ip, features::stats::kAddressTableBytes);
    old.days[yesterday]["1"].uvs.add(ip + "|a", features::stats::kVisitorTableBytes);
  }
  old.days[yesterday]["1"].reqs = 20000;
  old.days[today]["1"].reqs = 1;
  old.days[today]["1"].ips.add("1.1.1.1", features::stats::kAddressTableBytes);
  old.days[today]["1"].uvs.add("1.1.1.1|a", features::stats::kVisitorTableBytes);
  ASSERT_TRUE(old.days[yesterday]["1"].ips.estimated());
  append(logLine("1.1.1.1", today, "GET / HTTP/1.1", 200, 1, "a") + "\n");
  old.offsets["1"] = static_cast<int64_t>(std::filesystem::file_size(log));
  std::filesystem::create_directories(former.parent_path());
  test::writeAll(former, features::stats::encodeStats(old));

  features::stats::StatsEngine e(store, former);
  EXPECT_EQ(e.snapshot(), old);
  EXPECT_FALSE(std::filesystem::exists(former));
  EXPECT_EQ(stored(), old);
  const auto overview = e.overview(sites(), yesterday, today);
  EXPECT_EQ(overview["sites"][0]["ipEstimated"], true);
  EXPECT_EQ(overview["sites"][0]["ip"], old.days[yesterday]["1"].ips.count());

  // The offset came along: only the new line is counted.
  append(logLine("2.2.2.2", today, "GET / HTTP/1.1", 200, 1, "a") + "\n");
  e.update(sites());
  EXPECT_EQ(figures(e.snapshot(), today).reqs, 2);
  EXPECT_EQ(figures(e.snapshot(), today).ip, 2);
  EXPECT_EQ(stored(), e.snapshot());
}

// A save cut short leaves records no index names (or, before the index was
// first written, no index at all): they are swept and never read.
TEST_F(Engine, RecordsNoIndexNamesAreSweptAtTheNextLoad) {
  append(logLine("1.1.1.1", today, "GET / HTTP/1.1", 200, 1, "a") + "\n");
  {
    features::stats::StatsEngine e(store, former);
    e.update(sites());
  }
  const auto kept = storeFiles();
  test::writeAll(store / (today + ".7.json"), "cut sho");
  test::writeAll(store / "notes.txt", "the administrator's own");
  EXPECT_EQ(figures(stored(), today).reqs, 1);
  auto files = storeFiles();
  files.erase("notes.txt");
  EXPECT_EQ(files, kept);
}

TEST_F(Engine, ADamagedStoreIsReportedAndKeptAside) {
  const std::string kDamaged = R"({"offsets":{"1":"twelve"},"pv":"twelve"})";
  struct Case {
    const char* what;
    fs::path damaged;  // written with the text below
    std::string aside;
  };
  const Case cases[] = {
      {"an older root's single file", former, "stats.json.damaged-"},
      {"the index", store / "index.json", "stats.damaged-"},
      {"a record the index names", store / (today + ".1.json"), "stats.damaged-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path() / "config");
    std::filesystem::remove(log);
    std::filesystem::create_directories(c.damaged.parent_path());
    if (c.damaged.extension() == ".json" && c.damaged.parent_path() == store &&
        c.damaged.filename() != "index.json")
      test::writeAll(store / "index.json", R"({"files":{")" + today + R"(":{"1":1}}})");
    test::writeAll(c.damaged, kDamaged);
    append(logLine("1.1.1.1", today, "GET / HTTP/1.1", 200, 1, "a") + "\n");
    features::stats::StatsEngine e(store, former);
    e.update(sites());
    EXPECT_NE(e.storeProblem(), "");
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / "config"))
      if (entry.path().filename().string().starts_with(c.aside)) {
        ++aside;
        const fs::path kept =
            entry.is_directory() ? entry.path() / c.damaged.filename() : entry.path();
        EXPECT_EQ(test::readAll(kept), kDamaged);
      }
    EXPECT_EQ(aside, 1);
    // The new tables are written in its place.
    features::stats::StatsEngine again(store, former);
    EXPECT_EQ(figures(again.snapshot(), today).reqs, 1);
    EXPECT_EQ(again.storeProblem(), "");
  }
}

}  // namespace
}  // namespace vq::features::stats
