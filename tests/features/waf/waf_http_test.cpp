// The firewall routes through the real HTTP API on a temporary root, without
// Nginx: the overview and counts, the switch, the attack log and the bans
// with their store and deny list.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "config/config.h"
#include "features/waf/ban_store.h"
#include "support/files.h"
#include "support/http_client.h"

namespace vq::features::waf {
namespace {

namespace fs = std::filesystem;
using vq::test::readAll;
using vq::test::writeAll;

// Sets up three sites whose keys overlap on purpose, then drives the firewall's routes and
// compares each answer with what is on disk or in the live configuration. A test sends its
// requests through a logged-in client, or through two of them where one page must go stale while
// the other login saves. The server shares its configuration with the test, so direct access to it
// goes through the shared mutex. Settings and site saves also carry a version, taken from an
// earlier answer, which decides between a 200 and a 409.
void addSites(vq::config::Config& c) {
  vq::config::Site a;
  a.id = "s1";
  a.name = "alpha";
  a.domain = "a.test, www.a.test";
  a.defend = true;
  vq::config::Site b;
  b.id = "s2";
  b.name = "beta";
  // Takes over the first site's name as a key of its own.
  b.domain = "b.test;alpha";
  vq::config::Site c2;
  c2.id = "s3";
  c2.name = "gamma";
  c.sites = {a, b, c2};
  c.waf.enabled = true;
}

// Each test gets a fresh server with its own root, so bans, log lines and switches do not carry
// over from one test to the next. The path helpers name the files the routes are expected to read
// or write.
class WafHttp : public ::testing::Test {
 protected:
  // The directories come first because the configuration is saved beneath them. The server member
  // already exists at this point, so the shared configuration is touched under its mutex.
  void SetUp() override {
    std::lock_guard lock(ts.shared().mu);
    ASSERT_TRUE(ts.shared().cfg.ensureDirs(ts.root()));
    ASSERT_TRUE(ts.shared().cfg.save(ts.root()));
  }
  std::filesystem::path attackLog() const { return ts.root() / "panel/logs/waf-attack.log"; }
  std::filesystem::path store() const { return ts.root() / "panel/config/waf-bans.json"; }
  std::filesystem::path denyList() const {
    return ts.root() / "panel/config/nginx/banned_ips.conf";
  }

  // Uses EXPECT rather than ASSERT because it has to return a value: on another status the test is
  // marked as failed but goes on with whatever body came back.
  json::Value ok(test::HttpResponse res) {
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }

  // Returns a copy, so the caller can look at it after the lock is released. The id must be one of
  // those from addSites, since the lookup's result is dereferenced at once.
  vq::config::Site site(const std::string& id) {
    std::lock_guard lock(ts.shared().mu);
    return *ts.shared().cfg.findSite(id);
  }
  vq::config::WAF waf() {
    std::lock_guard lock(ts.shared().mu);
    return ts.shared().cfg.waf;
  }

  // Must stay declared before the clients: members are built in declaration order, and both
  // clients log in to this server.
  test::TestServer ts{{.configure = addSites, .transport = {}, .beforeRun = {}}};
  test::HttpClient c = ts.loggedInClient();
  // Another name for c, not a third login; it only makes the tests with two logins easier to read.
  test::HttpClient& first = c;
  test::HttpClient second = ts.loggedInClient();
};

// Builds one log line of seven fields split by '|': time, address, site, type, quoted request,
// status and quoted user agent.
std::string line(const std::string& time, const std::string& site, const std::string& type,
                 const std::string& request = "GET / HTTP/1.1") {
  return time + "|10.0.0.1|" + site + "|" + type + "|\"" + request + "\"|403|\"ua\"\n";
}

TEST_F(WafHttp, OverviewCountsAndAttackLog) {
  // Eight lines, of which seven count: "broken|line" is dropped. The last has only five fields,
  // without type and user agent, and must still be read. "nobody" matches no site, so it shows up
  // in the log but in no site's counts.
  writeAll(attackLog(), line("2026-12-15T10:00:00+08:00", "a.test", "GET") +
                            line("2026-12-15T11:00:00+08:00", "www.a.test", "UA") +
                            line("2026-12-16T09:00:00+08:00", "alpha", "POST") +
                            line("2026-12-16T09:30:00+08:00", "b.test", "COOKIE") +
                            line("2026-12-16T09:40:00+08:00", "b.test", "-") + "broken|line\n" +
                            line("2026-12-16T10:00:00+08:00", "nobody", "GET") +
                            "2026-12-16T10:30:00+08:00|10.0.0.2|a.test|\"POST /x "
                            "HTTP/1.1\"|403\n");

  auto o = ok(c.get("/api/waf"));
  EXPECT_EQ(o["waf"]["enabled"], true);
  EXPECT_EQ(o["nginxRunning"], false);
  // Comparing the written text instead of single fields also pins the order of the keys and rules
  // out extra ones.
  EXPECT_EQ(json::write(o["sites"][0]),
            R"({"id":"s1","name":"alpha","domain":"a.test, www.a.test","defend":true})");

  auto st = ok(c.get("/api/waf/sitestats"));
  EXPECT_EQ(st["wafEnabled"], true);
  ASSERT_EQ(st["sites"].size(), 3u);
  EXPECT_EQ(json::write(st["sites"][0]),
            R"({"id":"s1","name":"alpha","domain":"a.test, www.a.test","defend":true,)"
            R"("get":1,"post":1,"ua":1,"cookie":0,"total":3})");
  // "alpha" belongs to the second site, whose domain list names it later.
  EXPECT_EQ(st["sites"][1]["post"], 1);
  EXPECT_EQ(st["sites"][1]["cookie"], 1);
  // The POST for "alpha", the COOKIE and the "-" line make 3. The last has no counter of its own,
  // so a total can exceed the sum of the types.
  EXPECT_EQ(st["sites"][1]["total"], 3);
  EXPECT_EQ(st["sites"][2]["total"], 0);

  // Expected page and size are the values after clamping: a page below 1 becomes 1, and a size of
  // 0 or 501 becomes 50, not the nearest limit. A page past the end keeps its number and lists
  // nothing. With page=2&size=3 the three newest of seven are skipped and entries 4 to 6 are
  // listed. The last case would overflow 64 bits if page and size were simply multiplied. Site
  // names match by exact case.
  struct Case {
    std::string query;
    int64_t total, page, size;
    std::vector<std::string> times;  // of the entries, newest first
  } cases[] = {
      {"",
       7,
       1,
       50,
       {"2026-12-16 10:30:00", "2026-12-16 10:00:00", "2026-12-16 09:40:00", "2026-12-16 09:30:00",
        "2026-12-16 09:00:00", "2026-12-15 11:00:00", "2026-12-15 10:00:00"}},
      {"?date=%202026-12-15%20", 2, 1, 50, {"2026-12-15 11:00:00", "2026-12-15 10:00:00"}},
      {"?site=b.test", 2, 1, 50, {"2026-12-16 09:40:00", "2026-12-16 09:30:00"}},
      {"?site=B.TEST", 0, 1, 50, {}},
      {"?date=2026-12-16&site=a.test&size=1", 1, 1, 1, {"2026-12-16 10:30:00"}},
      {"?page=2&size=3",
       7,
       2,
       3,
       {"2026-12-16 09:30:00", "2026-12-16 09:00:00", "2026-12-15 11:00:00"}},
      {"?page=3&size=3", 7, 3, 3, {"2026-12-15 10:00:00"}},
      {"?page=9&size=3", 7, 9, 3, {}},
      {"?page=-3&size=0", 7, 1, 50, {}},
      {"?size=501", 7, 1, 50, {}},
      {"?size=abc&page=x", 7, 1, 50, {}},
      {"?page=9223372036854775807&size=500", 7, 9223372036854775807, 500, {}},
  };
  for (const auto& k : cases) {
    auto j = ok(c.get("/api/waf/log" + k.query));
    EXPECT_EQ(j["total"], k.total) << k.query;
    EXPECT_EQ(j["page"], k.page) << k.query;
    EXPECT_EQ(j["size"], k.size) << k.query;
    EXPECT_EQ(j["path"], std::filesystem::absolute(attackLog()).string()) << k.query;
    // The clamped queries really list all seven entries, so their empty times are not an
    // expectation. The page 9 cases are still compared and must list nothing.
    if (k.times.empty() && k.size == 50 && k.page == 1) continue;  // clamps only
    ASSERT_EQ(j["entries"].size(), k.times.size()) << k.query;
    for (size_t i = 0; i < k.times.size(); ++i) EXPECT_EQ(j["entries"][i]["time"], k.times[i]);
  }
  // For the five-field line the type comes from the request's method, the user agent is empty, and
  // the quotes around the request are gone.
  auto first = ok(c.get("/api/waf/log?size=1"))["entries"][0];
  EXPECT_EQ(json::write(first),
            R"({"time":"2026-12-16 10:30:00","ip":"10.0.0.2","site":"a.test","type":"POST",)"
            R"("request":"POST /x HTTP/1.1","status":"403","ua":""})");

  // A line too long to read inside the window: nothing is listed or counted.
  {
    std::ofstream out(attackLog(), std::ios::binary | std::ios::app);
    // One byte over 1 MiB without a line break. The seven readable entries still stand before it
    // in the file, yet both the list and the counts must come back as zero.
    out << std::string(1024 * 1024 + 1, 'x') << "\n";
  }
  EXPECT_EQ(ok(c.get("/api/waf/log"))["total"], 0);
  EXPECT_EQ(ok(c.get("/api/waf/sitestats"))["sites"][0]["total"], 0);

  // Emptied in place, and a missing log reads and clears as an empty one.
  EXPECT_EQ(ok(c.del("/api/waf/log"))["message"], "攻击日志已清空");
  EXPECT_TRUE(std::filesystem::exists(attackLog()));
  EXPECT_EQ(std::filesystem::file_size(attackLog()), 0u);
  std::filesystem::remove(attackLog());
  EXPECT_EQ(ok(c.del("/api/waf/log"))["message"], "攻击日志已清空");
  auto empty = ok(c.get("/api/waf/log"));
  EXPECT_EQ(empty["total"], 0);
  // The entries must be an empty array rather than null, so a page can loop over them without a
  // special case.
  EXPECT_EQ(empty["entries"], json::Value::array());
  EXPECT_EQ(ok(c.get("/api/waf/sitestats"))["sites"][0]["total"], 0);
}

TEST_F(WafHttp, DefendSwitch) {
  // Bodies that must be refused: a missing or empty id and a "defend" that is not a boolean are
  // 400, while a well-formed id that matches no site is 404. "S1" shows that ids are compared by
  // exact case.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {"not json", 400, "参数错误"},
      {R"({"defend":true})", 400, "参数错误"},
      {R"({"id":"","defend":true})", 400, "参数错误"},
      {R"({"id":"s1","defend":"yes"})", 400, "参数错误"},
      {R"({"id":"S1","defend":true})", 404, "站点不存在"},
  };
  for (const auto& k : refused) {
    auto res = c.put("/api/waf/defend", k.body);
    EXPECT_EQ(res.status, k.status) << k.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.body;
  }

  auto on = ok(c.put("/api/waf/defend", R"({"id":"s3","defend":true})"));
  EXPECT_EQ(on["message"], "站点防护已开启，Nginx 未运行，配置已更新");
  // The answer carries the configuration, and the password hash in it has to come back as an empty
  // string.
  EXPECT_EQ(on["config"]["admin"]["passwordHash"], "");
  EXPECT_EQ(on["config"]["sites"][2]["defend"], true);
  // The site's Nginx file is named after the site and is written anew even though Nginx is not
  // running.
  EXPECT_NE(readAll(ts.root() / "panel/config/nginx/vhost/gamma.conf").find("vq_bad_ua"),
            std::string::npos);
  EXPECT_NE(readAll(vq::config::configFile(ts.root())).find("\"defend\": true"), std::string::npos);

  // No "defend" means off.
  auto off = ok(c.put("/api/waf/defend", R"({"id":"s1"})"));
  EXPECT_EQ(off["message"], "站点防护已关闭，Nginx 未运行，配置已更新");
  std::lock_guard lock(ts.shared().mu);
  EXPECT_FALSE(ts.shared().cfg.findSite("s1")->defend);
  EXPECT_TRUE(ts.shared().cfg.findSite("s3")->defend);
}

TEST_F(WafHttp, BansCreateListLiftAndDenyList) {
  struct Case {
    std::string body;
    std::string error;
  } refused[] = {
      {"[]", "参数错误"},
      {R"({"ip":"1.2.3.4","duration":1.5})", "参数错误"},
      {R"({"ip":"1.2.3.4/33"})", "非法 IP / CIDR: 1.2.3.4/33"},
      {R"({"ip":" 1.2.3.4/ "})", "非法 IP / CIDR: 1.2.3.4/"},
      {R"({"ip":"1.2.3.4 allow"})", "非法 IP / CIDR: 1.2.3.4 allow"},
      {R"({"ip":"1.2.3.4;deny"})", "非法 IP / CIDR: 1.2.3.4;deny"},
      {R"({"ip":"evil.example"})", "非法 IP / CIDR: evil.example"},
      {R"({"ip":""})", "非法 IP / CIDR: "},
  };
  for (const auto& k : refused) {
    auto res = c.post("/api/waf/bans", k.body);
    EXPECT_EQ(res.status, 400) << k.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.body;
  }
  // The store only appears with the first accepted ban, so none of the refused bodies may have
  // created it.
  EXPECT_FALSE(std::filesystem::exists(store()));

  // Every field here needs tidying: the address is trimmed, the blank site becomes empty, the
  // blank reason gets the default text, and -5 becomes 0, a ban without an end.
  auto made = ok(c.post("/api/waf/bans", R"({"ip":" 10.0.0.0/8 ","site":"  ","reason":"  ",)"
                                         R"("duration":-5})"));
  EXPECT_EQ(made["message"], "已封锁 10.0.0.0/8，Nginx 未运行，配置已更新");
  const auto rec = made["record"];
  EXPECT_EQ(rec["ip"], "10.0.0.0/8");
  EXPECT_EQ(rec["site"], "");
  EXPECT_EQ(rec["reason"], "手动封锁");
  EXPECT_EQ(rec["duration"], 0);
  EXPECT_EQ(rec["status"], "banned");
  EXPECT_FALSE(rec.contains("endTime"));
  EXPECT_EQ(rec["id"].get<std::string>().size(), 12u);
  auto v6 = ok(c.post("/api/waf/bans", R"({"ip":"2001:DB8:0::/32","site":"a.test",)"
                                       R"("reason":"<攻击拦截（UA）>","duration":50000})"));
  // Durations are in minutes and capped: 50000 becomes 43200, which is 30 days.
  EXPECT_EQ(v6["record"]["duration"], 43200);
  EXPECT_EQ(c.post("/api/waf/bans", R"({"ip":"10.0.0.0/8"})").json()["error"], "该 IP 已在封锁中");

  // The store: indented, escaped, mode 0600; the deny list: printed anew.
  const std::string text = readAll(store());
  EXPECT_TRUE(text.starts_with("{\n  \"records\": [\n")) << text;
  EXPECT_NE(text.find("\\u003c攻击拦截（UA）\\u003e"), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(store()).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0600));
  // The deny list prints the address in its shortest form, 2001:db8::/32, while the record keeps
  // 2001:DB8:0::/32 as it was typed.
  EXPECT_EQ(readAll(denyList()),
            "# 本文件由 Varnoke 自动生成：WAF 封锁 IP 列表\ndeny "
            "10.0.0.0/8;\ndeny 2001:db8::/32;\n");

  auto all = ok(c.get("/api/waf/bans?size=500"));
  // An oversized page falls back to the default of 20 and is not cut to some maximum.
  EXPECT_EQ(all["size"], 20);
  EXPECT_EQ(all["total"], 2);
  EXPECT_EQ(all["entries"][0]["ip"],
            "2001:DB8:0::/32");  // equal start times: newest first
  EXPECT_NE(all["entries"][0]["endTime"], "");
  // A permanent ban is listed with an empty end time, although the record returned on creation
  // left the key out.
  EXPECT_EQ(all["entries"][1]["endTime"], "");

  const std::string id = rec["id"];
  auto lifted = ok(c.post("/api/waf/bans/" + id + "/unban"));
  EXPECT_EQ(lifted["message"], "已解封 10.0.0.0/8，Nginx 未运行，配置已更新");
  // Lifting twice is a 400, as the record exists but is no longer in force; an unknown id is a
  // 404.
  auto again = c.post("/api/waf/bans/" + id + "/unban");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "该记录已解封");
  auto none = c.post("/api/waf/bans/nosuchban/unban");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["error"], "封锁记录不存在");
  EXPECT_EQ(readAll(denyList()),
            "# 本文件由 Varnoke 自动生成：WAF 封锁 IP 列表\ndeny 2001:db8::/32;\n");

  // A lifted ban no longer blocks a new one of the same address.
  ok(c.post("/api/waf/bans", R"({"ip":"10.0.0.0/8","duration":10})"));
  auto unbanned = ok(c.get("/api/waf/bans?status=%20unbanned%20"));
  EXPECT_EQ(unbanned["total"], 1);
  EXPECT_EQ(unbanned["entries"][0]["status"], "unbanned");
  // This ban was permanent and had no end time; lifting it has filled one in.
  EXPECT_NE(unbanned["entries"][0]["endTime"], "");
  EXPECT_EQ(ok(c.get("/api/waf/bans?status=banned"))["total"], 2);
  auto paged = ok(c.get("/api/waf/bans?page=2&size=2"));
  EXPECT_EQ(paged["total"], 3);
  EXPECT_EQ(paged["page"], 2);
  EXPECT_EQ(paged["entries"].size(), 1u);
  EXPECT_EQ(ok(c.get("/api/waf/bans?page=0"))["page"], 1);
}

TEST_F(WafHttp, ABrokenStoreIsReportedAndNeverOverwritten) {
  ok(c.post("/api/waf/bans", R"({"ip":"1.2.3.4"})"));
  const std::string denied = readAll(denyList());
  // The first 40 bytes of a valid store, so the JSON breaks off in the middle.
  const std::string broken = readAll(store()).substr(0, 40);
  // Cut-off JSON, two valid documents of the wrong shape, and a record with a field of the wrong
  // type. Each must count as broken and not as an empty store, or the next ban would replace the
  // records.
  for (const std::string& text : {broken, std::string("[1,2]"), std::string("null"),
                                  std::string(R"({"records":[{"duration":"ten"}]})")}) {
    writeAll(store(), text);
    auto list = c.get("/api/waf/bans");
    EXPECT_EQ(list.status, 500) << text;
    const std::string error = list.json()["error"];
    EXPECT_TRUE(error.starts_with("封锁记录文件 ")) << error;
    EXPECT_NE(error.find("在修复或移走该文件之前不会更改任何封锁"), std::string::npos) << error;
    EXPECT_EQ(c.post("/api/waf/bans", R"({"ip":"5.6.7.8"})").status, 500) << text;
    EXPECT_EQ(c.post("/api/waf/bans/whatever/unban").status, 500) << text;
    // Neither the failed reads nor the failed writes may change a byte of the store or of the deny
    // list, so the bans already in force stay in force.
    EXPECT_EQ(readAll(store()), text);
    EXPECT_EQ(readAll(denyList()), denied);
  }
}

// Two logins on the firewall's page and the site dialog at once: a save
// sent with the version of what its page showed is answered 409 when the
// other login changed the settings meanwhile (nothing is undone), and goes
// through once it sends the version that stands.
// What the global tab sends: its settings and switches as shown, one changed.
json::Value wafSave(const json::Value& shown, bool xss) {
  json::Value body = shown["waf"];
  body["xss"] = xss;
  // The save carries the full set of defended sites, not a change to it. A list taken before s3
  // was switched on lacks s3 and would switch it off again.
  json::Value defended = json::Value::array();
  for (const auto& s : shown["sites"]) {
    if (s["defend"] == true) defended.push_back(s["id"]);
  }
  body["defendSites"] = defended;
  body["version"] = shown["version"];
  return body;
}

TEST_F(WafHttp, AStaleFirewallPageUndoesNoSwitch) {
  const json::Value shownFirst = first.get("/api/waf").json();
  // Changes the other login makes meanwhile, each one the stale page's save
  // would undo.
  const struct {
    // The change and its check are functions so that they run inside the loop: the second case
    // starts from the state the first one left.
    const char* name;
    std::function<test::HttpResponse()> change;
    std::function<bool()> stands;
  } cases[] = {
      {"a site's switch turned on",
       [&] { return second.put("/api/waf/defend", R"({"id":"s3","defend":true})"); },
       [&] { return site("s3").defend; }},
      {"the settings saved from a fresh page",
       [&] {
         auto shown = second.get("/api/waf").json();
         // Passes xss on as it stands, so this save changes badBots alone and the later check of
         // xss still speaks only for the stale save.
         json::Value body = wafSave(shown, shown["waf"]["xss"] == true);
         body["badBots"] = false;
         return second.put("/api/config/waf", json::write(body));
       },
       [&] { return !waf().badBots; }},
  };
  // Keeps the first page's old contents through the loop while its version moves on after each
  // 409. The next case's change then makes that version stale again.
  json::Value shown = shownFirst;
  for (const auto& k : cases) {
    auto res = k.change();
    ASSERT_EQ(res.status, 200) << k.name << ": " << res.body;
    res = first.put("/api/config/waf", json::write(wafSave(shown, false)));
    EXPECT_EQ(res.status, 409) << k.name << ": " << res.body;
    EXPECT_EQ(res.json()["conflict"], true);
    EXPECT_NE(res.json()["error"].get<std::string>().find("已在其他页面被修改"), std::string::npos);
    EXPECT_TRUE(k.stands()) << k.name;
    // Each stale save asks for xss off, so finding it still on shows the whole body was dropped,
    // not just the conflicting part.
    EXPECT_TRUE(waf().xss) << k.name << ": nothing of the stale save is kept";
    // The choice to save over it sends the version that stands.
    shown["version"] = res.json()["version"];
  }
  // The contents are still the old page's, but the version is now current, so the save goes
  // through and xss is finally off.
  auto res = first.put("/api/config/waf", json::write(wafSave(shown, false)));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(waf().xss);
  // The answer's version equals that of a fresh read, so the page can save again without loading
  // anew.
  EXPECT_EQ(res.json()["version"], first.get("/api/waf").json()["version"]);
  // A save without a version (an older page, a script) is not checked.
  res = second.put("/api/config/waf", json::write(json::Value{{"enabled", true}}));
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(WafHttp, AStaleSiteDialogUndoesNoChange) {
  // Finds the second site's record, with its version, in the list as the given login sees it.
  const auto entry = [&](test::HttpClient& c) {
    const json::Value listed = c.get("/api/sites").json();
    for (const auto& s : listed["sites"]) {
      if (s["id"] == "s2") return s;
    }
    return json::Value();
  };
  const json::Value shown = entry(first);
  // The conflict below rests on this version, so the test stops here if the list does not carry
  // one.
  ASSERT_TRUE(shown["version"].is_string());
  // The other login switches the site's defence on from the firewall page.
  auto res = second.put("/api/waf/defend", R"({"id":"s2","defend":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The dialog sends defend as it was when opened, which would undo the other login's switch.
  json::Value body = {
      {"domain", "b.test"}, {"remark", "stale"}, {"defend", false}, {"version", shown["version"]}};
  res = first.put("/api/sites/s2", json::write(body));
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(res.json()["conflict"], true);
  EXPECT_TRUE(site("s2").defend);
  // No remark was ever set, so an empty one shows that nothing of the refused body was kept.
  EXPECT_EQ(site("s2").remark, "");
  // The 409 already brings the version that stands, the same one the other login sees, so saving
  // over it needs no further read.
  EXPECT_EQ(res.json()["version"], entry(second)["version"]);

  // Saved over it with the version that stands; the answer's record
  // carries the next one.
  body["version"] = res.json()["version"];
  res = first.put("/api/sites/s2", json::write(body));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(site("s2").remark, "stale");
  // The accepted save changes the version once more; the dialog must get that new one, or its next
  // save would meet a conflict with itself.
  EXPECT_EQ(res.json()["site"]["version"], entry(second)["version"]);
}

}  // namespace
}  // namespace vq::features::waf
