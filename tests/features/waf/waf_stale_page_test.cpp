// Two logins on the web firewall's page and the site dialog at once: a save
// sent with the version of what its page showed is answered 409 when
// another login changed the settings meanwhile (nothing is undone), and
// goes through once it sends the version that stands.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "config/config.h"
#include "support/files.h"
#include "support/http_client.h"

namespace vq::features::waf {
namespace {

void twoSites(vq::config::Config& c) {
  vq::config::Site a;
  a.id = "s1";
  a.name = "alpha";
  a.domain = "a.test";
  vq::config::Site b;
  b.id = "s2";
  b.name = "beta";
  b.domain = "b.test";
  c.sites = {a, b};
  c.waf.enabled = true;
}

class StalePages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(ts.shared().mu);
    ASSERT_TRUE(ts.shared().cfg.ensureDirs(ts.root()));
    ASSERT_TRUE(ts.shared().cfg.save(ts.root()));
  }
  vq::config::Site site(const std::string& id) {
    std::lock_guard lock(ts.shared().mu);
    return *ts.shared().cfg.findSite(id);
  }
  vq::config::WAF waf() {
    std::lock_guard lock(ts.shared().mu);
    return ts.shared().cfg.waf;
  }

  test::TestServer ts{{.configure = twoSites, .transport = {}, .beforeRun = {}}};
  test::HttpClient first = ts.loggedInClient();
  test::HttpClient second = ts.loggedInClient();
};

// What the global tab sends: its settings and switches as shown, one changed.
json::Value wafSave(const json::Value& shown, bool xss) {
  json::Value body = shown["waf"];
  body["xss"] = xss;
  json::Value defended = json::Value::array();
  for (const auto& s : shown["sites"]) {
    if (s["defend"] == true) defended.push_back(s["id"]);
  }
  body["defendSites"] = defended;
  body["version"] = shown["version"];
  return body;
}

TEST_F(StalePages, AStaleFirewallPageUndoesNoSwitch) {
  const json::Value shownFirst = first.get("/api/waf").json();
  // Changes the other login makes meanwhile, each one the stale page's save
  // would undo.
  const struct {
    const char* name;
    std::function<test::HttpResponse()> change;
    std::function<bool()> stands;
  } cases[] = {
      {"a site's switch turned on",
       [&] { return second.put("/api/waf/defend", R"({"id":"s1","defend":true})"); },
       [&] { return site("s1").defend; }},
      {"the settings saved from a fresh page",
       [&] {
         auto shown = second.get("/api/waf").json();
         json::Value body = wafSave(shown, shown["waf"]["xss"] == true);
         body["badBots"] = false;
         return second.put("/api/config/waf", json::write(body));
       },
       [&] { return !waf().badBots; }},
  };
  json::Value shown = shownFirst;
  for (const auto& k : cases) {
    auto res = k.change();
    ASSERT_EQ(res.status, 200) << k.name << ": " << res.body;
    res = first.put("/api/config/waf", json::write(wafSave(shown, false)));
    EXPECT_EQ(res.status, 409) << k.name << ": " << res.body;
    EXPECT_EQ(res.json()["conflict"], true);
    EXPECT_NE(res.json()["error"].get<std::string>().find("已在其他页面被修改"), std::string::npos);
    EXPECT_TRUE(k.stands()) << k.name;
    EXPECT_TRUE(waf().xss) << k.name << ": nothing of the stale save is kept";
    // The choice to save over it sends the version that stands.
    shown["version"] = res.json()["version"];
  }
  auto res = first.put("/api/config/waf", json::write(wafSave(shown, false)));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(waf().xss);
  EXPECT_EQ(res.json()["version"], first.get("/api/waf").json()["version"]);
  // A save without a version (an older page, a script) is not checked.
  res = second.put("/api/config/waf", json::write(json::Value{{"enabled", true}}));
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(StalePages, AStaleSiteDialogUndoesNoChange) {
  const auto entry = [&](test::HttpClient& c) {
    for (const auto& s : c.get("/api/sites").json()["sites"]) {
      if (s["id"] == "s2") return s;
    }
    return json::Value();
  };
  const json::Value shown = entry(first);
  ASSERT_TRUE(shown["version"].is_string());
  // The other login switches the site's defence on from the firewall page.
  auto res = second.put("/api/waf/defend", R"({"id":"s2","defend":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value body = {
      {"domain", "b.test"}, {"remark", "stale"}, {"defend", false}, {"version", shown["version"]}};
  res = first.put("/api/sites/s2", json::write(body));
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(res.json()["conflict"], true);
  EXPECT_TRUE(site("s2").defend);
  EXPECT_EQ(site("s2").remark, "");
  EXPECT_EQ(res.json()["version"], entry(second)["version"]);

  // Saved over it with the version that stands; the answer's record
  // carries the next one.
  body["version"] = res.json()["version"];
  res = first.put("/api/sites/s2", json::write(body));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(site("s2").remark, "stale");
  EXPECT_EQ(res.json()["site"]["version"], entry(second)["version"]);
}

}  // namespace
}  // namespace vq::features::waf
