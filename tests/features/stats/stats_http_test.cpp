// The statistics endpoints through the real HTTP API on a temporary root:
// the day overview, client kinds, the raw log pages and the switch.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "config/config.h"
#include "features/stats/stats_engine.h"
#include "features/stats/stats_log_lines.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vq::features::stats {
namespace {

using vq::server::statstest::logLine;

// Runs the statistics endpoints against a test server on a temporary root with two sites, "a"
// being counted and "b" with counting switched off. Each test puts text into
// panel/logs/access-<site name>.log or into the config folder, then asks over HTTP and checks the
// JSON that comes back. New lines show up in the answer of the next look, so text must be appended
// before the request that should see it. The fixture is built anew for each test, so counts and
// switches start fresh, but within a test they build up from one request to the next.
void addSites(vq::config::Config& c) {
  vq::config::Site a;
  a.id = "1";
  a.name = "a";
  a.domain = "a.test";
  vq::config::Site b;
  b.id = "2";
  b.name = "b";
  b.stats = false;
  c.sites.push_back(a);
  c.sites.push_back(b);
}

class StatsHttp : public ::testing::Test {
 protected:
  // The configuration is shared with the running server, so it is touched under the server's
  // mutex. A failed ASSERT here keeps the test body from running at all.
  void SetUp() override {
    std::lock_guard lock(ts.shared().mu);
    ASSERT_TRUE(ts.shared().cfg.ensureDirs(ts.root()));
    ASSERT_TRUE(ts.shared().cfg.save(ts.root()));
  }
  // Binary mode keeps "\n" and "\r\n" exactly as the test wrote them on every platform, and append
  // mode leaves earlier lines in place, so the log only grows. No line end is added: the caller
  // supplies it. The stream is closed on return, so the bytes are in the file before the next
  // request.
  void append(const std::string& site, const std::string& text) {
    std::ofstream out(ts.root() / "panel" / "logs" / ("access-" + site + ".log"),
                      std::ios::binary | std::ios::app);
    out << text;
  }
  // Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. On another
  // status the test is marked failed, but the body is still parsed and returned.
  json::Value ok(const std::string& target) {
    auto res = c.get(target);
    EXPECT_EQ(res.status, 200) << target << " -> " << res.body;
    return res.json();
  }

  test::TestServer ts{{.configure = addSites, .transport = {}, .beforeRun = {}}};
  // Must stay below ts: members are initialized in the order they are declared, and this one calls
  // into the server object.
  test::HttpClient c = ts.loggedInClient();
  std::string today = features::stats::localDayText(), yesterday = features::stats::localDayText(1);
};

TEST_F(StatsHttp, OverviewAndClientKindsOfADay) {
  // Today's three lines of site a give reqs 3 and bytes 100 + 20 + 5 = 125. The stylesheet is no
  // page view, so pv is 2; the crawler's page does count there and also gives spiders 1.
  // Yesterday's line adds only to the totals: 4 requests and 1125 bytes.
  append("a", logLine("1.1.1.1", today, "GET / HTTP/1.1", 200, 100, "Android") + "\r\n" +
                  logLine("1.1.1.1", today, "GET /s.css HTTP/1.1", 200, 20, "Android") + "\r\n" +
                  logLine("2.2.2.2", today, "GET / HTTP/1.1", 200, 5, "bingbot") + "\r\n" +
                  logLine("3.3.3.3", yesterday, "GET / HTTP/1.1", 200, 1000, "iPhone") + "\n");
  // A perfectly good line for the site that is switched off, so the zeros expected below come from
  // the switch and not from an empty log.
  append("b", logLine("9.9.9.9", today, "GET / HTTP/1.1", 200, 1, "x") + "\n");

  auto j = ok("/api/stats");
  EXPECT_EQ(j["date"], today);
  EXPECT_EQ(j["today"], true);
  EXPECT_EQ(j["dates"], (json::Value{today, yesterday}));
  ASSERT_EQ(j["sites"].size(), 2u);
  EXPECT_EQ(
      json::write(j["sites"][0]),
      R"({"id":"1","name":"a","domain":"a.test","statsEnabled":true,"pv":2,"uv":2,"ip":2,)"
      R"("uvEstimated":false,"ipEstimated":false,"bytes":125,"reqs":3,"spiders":1,"totalBytes":1125,"totalReqs":4})");
  EXPECT_EQ(
      json::write(j["sites"][1]),
      R"({"id":"2","name":"b","domain":"","statsEnabled":false,"pv":0,"uv":0,"ip":0,)"
      R"("uvEstimated":false,"ipEstimated":false,"bytes":0,"reqs":0,"spiders":0,"totalBytes":0,"totalReqs":0})");

  // The blanks around the date, sent as %20, must not make it invalid.
  auto y = ok("/api/stats?date=%20" + yesterday + "%20");
  EXPECT_EQ(y["today"], false);
  EXPECT_EQ(y["sites"][0]["reqs"], 1);

  auto k = ok("/api/stats/clients?id=1");
  EXPECT_EQ(k["date"], today);
  EXPECT_EQ(k["site"], "a");
  // Client kinds count requests, not visitors: the one Android address asked twice and gives 2,
  // its stylesheet included. The crawler falls under pc.
  EXPECT_EQ(json::write(k["clients"]), R"({"pc":1,"android":2,"ios":0,"wechat":0,"other":0})");
}

TEST_F(StatsHttp, RefusesBadDatesBeforeLookingUpTheSite) {
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // For the client kinds a bad date wins over an unknown site: the same id gives 400 with
  // 2025-02-30 and 404 without a date. The log pages answer the other way round, 404 even with a
  // garbage date.
  const Case cases[] = {
      {"/api/stats?date=2025-2-1", 400, "日期格式应为 YYYY-MM-DD"},
      {"/api/stats?date=2025-02-30", 400, "日期格式应为 YYYY-MM-DD"},
      {"/api/stats?date=x", 400, "日期格式应为 YYYY-MM-DD"},
      {"/api/stats/clients?id=nope&date=2025-02-30", 400, "日期格式应为 YYYY-MM-DD"},
      {"/api/stats/clients?id=nope", 404, "站点不存在"},
      {"/api/stats/logs?id=nope&date=garbage", 404, "站点不存在"},
  };
  for (const auto& cs : cases) {
    auto res = c.get(cs.target);
    EXPECT_EQ(res.status, cs.status) << cs.target;
    EXPECT_EQ(res.json()["error"], cs.error) << cs.target;
  }
}

TEST_F(StatsHttp, LogPagesNewestFirst) {
  std::string text;
  for (int i = 0; i < 60; ++i)
    text += logLine("10.0.0." + std::to_string(i), i < 10 ? yesterday : today,
                    "GET /p" + std::to_string(i) + " HTTP/2.0", 200, i, "MicroMessenger") +
            "\r\n";
  // "junk" does not parse and is left out of the total, which is 60 + 1 = 61. The last line has no
  // line end and must be shown all the same.
  append("a", text + "junk\n" + logLine("8.8.8.8", today, "BROKEN", 404, 7, "-"));

  auto all = ok("/api/stats/logs?id=1&date=");
  EXPECT_EQ(all["total"], 61);
  EXPECT_EQ(all["size"], 50);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["site"], "a");
  ASSERT_EQ(all["entries"].size(), 50u);
  // A request without blanks cannot be split, so all of it goes into uri while method and proto
  // stay empty.
  EXPECT_EQ(json::write(all["entries"][0]),
            R"({"time":")" + today +
                R"( 09:05:01","ip":"8.8.8.8","method":"","status":"404","proto":"","uri":"BROKEN",)"
                R"("bytes":"7","referer":"-","ua":"-","client":"other"})");
  EXPECT_EQ(all["entries"][1]["uri"], "/p59");
  EXPECT_EQ(all["entries"][1]["method"], "GET");
  EXPECT_EQ(all["entries"][1]["proto"], "HTTP/2.0");
  EXPECT_EQ(all["entries"][1]["client"], "wechat");

  struct Case {
    std::string query;
    int64_t page, size, total;
    size_t entries;
    std::string firstUri;
  };
  // Sizes 0 and 501 fall back to 50, while 500 is taken; a negative page becomes 1. Newest first,
  // entry n (from 2 on) is /p(61 - n), so page 2 of 20 starts at entry 21 with /p40, and page 4
  // holds just entry 61, /p0. The largest 64-bit page times 500 would overflow, yet must give an
  // empty page.
  const Case cases[] = {
      {"&size=0", 1, 50, 61, 50, "BROKEN"},
      {"&size=501", 1, 50, 61, 50, "BROKEN"},
      {"&size=20&page=2", 2, 20, 61, 20, "/p40"},
      {"&size=20&page=4", 4, 20, 61, 1, "/p0"},
      {"&size=20&page=9", 9, 20, 61, 0, ""},
      {"&page=-3", 1, 50, 61, 50, "BROKEN"},
      {"&page=9223372036854775807&size=500", 9223372036854775807, 500, 61, 0, ""},
      {"&date=" + yesterday, 1, 50, 10, 10, "/p9"},
      {"&date=2020-01-01", 1, 50, 0, 0, ""},
  };
  for (const auto& cs : cases) {
    auto j = ok("/api/stats/logs?id=1" + cs.query);
    EXPECT_EQ(j["page"], cs.page) << cs.query;
    EXPECT_EQ(j["size"], cs.size) << cs.query;
    EXPECT_EQ(j["total"], cs.total) << cs.query;
    ASSERT_EQ(j["entries"].size(), cs.entries) << cs.query;
    // An empty page has no element 0 to look at.
    if (cs.entries) {
      EXPECT_EQ(j["entries"][0]["uri"], cs.firstUri) << cs.query;
    }
  }

  // A site without a log: an empty page, without the site.
  auto none = ok("/api/stats/logs?id=2&page=3");
  EXPECT_EQ(json::write(none), R"({"entries":[],"ok":true,"page":3,"size":50,"total":0})");
}

TEST_F(StatsHttp, TheSwitchIsSavedAndStopsCounting) {
  append("a", logLine("1.1.1.1", today, "GET / HTTP/1.1", 200, 1, "a") + "\n");
  EXPECT_EQ(ok("/api/stats")["sites"][0]["reqs"], 1);

  struct Case {
    std::string path, body;
    int status;
    std::string text;  // message or error
  };
  // The body is checked before the site: the unknown id gives 400 with a bad body and 404 with a
  // good one. The accepted change stands last, so the refused ones run while site 1 is still on.
  const Case cases[] = {
      {"/api/sites/nope/stats", "not json", 400, "参数错误"},
      {"/api/sites/1/stats", R"({"enabled":"yes"})", 400, "参数错误"},
      {"/api/sites/nope/stats", R"({"enabled":true})", 404, "站点不存在"},
      {"/api/sites/1/stats", R"({"enabled":false})", 200, "已关闭访问统计监听（新访问不再计数）"},
  };
  for (const auto& cs : cases) {
    auto res = c.put(cs.path, cs.body);
    EXPECT_EQ(res.status, cs.status) << cs.path << " " << cs.body;
    auto j = res.json();
    EXPECT_EQ(cs.status == 200 ? j["message"] : j["error"], cs.text) << cs.body;
  }
  EXPECT_NE(test::readAll(vq::config::configFile(ts.root())).find(R"("stats": false)"),
            std::string::npos);

  // Switched off: the site is listed with what was counted before, and the
  // lines read meanwhile are passed over for good.
  append("a", logLine("2.2.2.2", today, "GET / HTTP/1.1", 200, 1, "a") + "\n");
  auto off = ok("/api/stats")["sites"][0];
  EXPECT_EQ(off["statsEnabled"], false);
  EXPECT_EQ(off["reqs"], 1);
  auto on = c.put("/api/sites/1/stats", R"({"enabled":true})");
  EXPECT_EQ(on.json()["message"], "已开启访问统计监听");
  append("a", logLine("3.3.3.3", today, "GET / HTTP/1.1", 200, 1, "a") + "\n");
  auto back = ok("/api/stats")["sites"][0];
  EXPECT_EQ(back["statsEnabled"], true);
  EXPECT_EQ(back["reqs"], 2);
  EXPECT_EQ(back["ip"], 2);
}

TEST_F(StatsHttp, AFailedSaveLeavesTheSwitchAsItWas) {
  const std::filesystem::path file = vq::config::configFile(ts.root());
  std::filesystem::remove(file);
  // A folder that is not empty, standing where the configuration file belongs, makes the save
  // fail. The file has to go first, or the folder could not be created under its name.
  std::filesystem::create_directories(file / "in-the-way");
  auto res = c.put("/api/sites/1/stats", R"({"enabled":false})");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with("保存失败: ")) << res.body;
  // The running server must not keep a setting that never reached the disk.
  EXPECT_EQ(ok("/api/stats")["sites"][0]["statsEnabled"], true);
}

// A site's access log that a link leads out of the root is not counted;
// the same lines in a file of its own are.
TEST_F(StatsHttp, ALinkedAccessLogIsNotCounted) {
  VQ_REQUIRE_SYMLINKS();
  test::TempDir outside;
  const std::string lines = logLine("1.1.1.1", today, "GET / HTTP/1.1", 200, 100, "x") + "\n" +
                            logLine("2.2.2.2", today, "GET / HTTP/1.1", 200, 100, "x") + "\n";
  test::writeAll(outside.path() / "other.log", lines);
  const std::filesystem::path log = ts.root() / "panel" / "logs" / "access-a.log";
  std::filesystem::create_symlink(outside.path() / "other.log", log);
  // The overview still answers 200 and shows the site with nothing counted, whereas the raw log
  // pages refuse the request.
  EXPECT_EQ(ok("/api/stats")["sites"][0]["reqs"], 0);
  EXPECT_EQ(c.get("/api/stats/logs?id=1").status, 400);

  // Removes the link and not the file it leads to. Without this, the write below would follow the
  // link and land outside the root again.
  std::filesystem::remove(log);
  test::writeAll(log, lines);
  EXPECT_EQ(ok("/api/stats")["sites"][0]["reqs"], 2);
}

// An older root's single file is read by the first look and moved into the
// store; then a day of many distinct addresses is answered as an estimate,
// and each later look writes that day's record and the index only.
TEST_F(StatsHttp, AnOlderRootsFileIsReadAndALargeDayCostsALookLittle) {
  const auto config = vq::config::configDir(ts.root());
  const auto storeDir = config / "stats";
  features::stats::StatsData old;
  // Seven requests from a single address, so that reqs 7 and ip 1 cannot be mistaken for each
  // other.
  old.days[yesterday]["1"].reqs = 7;
  old.days[yesterday]["1"].ips.put("3.3.3.3", 7);
  old.days[yesterday]["1"].uvs.put("3.3.3.3|iPhone", 7);
  test::writeAll(config / "stats.json", features::stats::encodeStats(old));

  auto y = ok("/api/stats?date=" + yesterday);
  EXPECT_EQ(y["sites"][0]["reqs"], 7);
  EXPECT_EQ(y["sites"][0]["ip"], 1);
  EXPECT_FALSE(std::filesystem::exists(config / "stats.json"));
  ASSERT_TRUE(std::filesystem::exists(storeDir / "index.json"));

  // Takes name and content of each file in the store, so two snapshots show what a look added,
  // changed or left alone.
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(storeDir))
      out[entry.path().filename().string()] = test::readAll(entry.path());
    return out;
  };
  // Runs on across calls, so no address is ever repeated: the first call uses 0 to 39999, the next
  // starts at 40000, written as 0:9c40.
  int next = 0;
  auto addresses = [&](int n) {
    std::string text;
    for (int end = next + n; next < end; ++next)
      text += logLine(fmt::format("2001:db8:1:2::{:x}:{:x}", next >> 16, next & 0xffff), today,
                      "GET / HTTP/1.1", 200, 1, "bot") +
              "\n";
    append("a", text);
  };
  addresses(40000);
  auto t = ok("/api/stats");
  EXPECT_EQ(t["sites"][0]["reqs"], 40000);
  EXPECT_EQ(t["sites"][0]["ipEstimated"], true);
  // The address count is an estimate here, so 5 % either way is accepted, while reqs above stays
  // exact.
  EXPECT_NEAR(t["sites"][0]["ip"].get<double>(), 40000, 2000);

  for (int look = 0; look < 3; ++look) {
    SCOPED_TRACE(look);
    const auto before = files();
    addresses(100);
    EXPECT_EQ(ok("/api/stats")["sites"][0]["reqs"], 40100 + 100 * look);
    const auto after = files();
    size_t written = 0;
    // Counts the index and each file whose name was not there before the look; together they must
    // stay below 1 MiB.
    for (const auto& [name, text] : after)
      if (name == "index.json" || !before.contains(name)) written += text.size();
    EXPECT_LT(written, size_t{1} << 20);
    // Yesterday's record is the one written before, untouched.
    int same = 0;
    for (const auto& [name, text] : after)
      if (name.starts_with(yesterday) && before.contains(name) && before.at(name) == text) ++same;
    EXPECT_EQ(same, 1);
    // A record replaced under a new name must not leave its predecessor behind, or the count would
    // grow with each look.
    EXPECT_EQ(after.size(), 3u) << "the index and two site-days";
  }
}

}  // namespace
}  // namespace vq::features::stats
