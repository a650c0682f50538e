/*
 * Checks how the panel's configuration is loaded, filled with defaults, saved and queried. Fixture
 * tests work in a temporary root: they write a config file or let load() create the first one,
 * then compare the Config, the bytes on disk or the error text. The administrator comes from a
 * password file in the same folder, so an admin section in the JSON has no effect on load. Loading
 * leaves an existing config file alone, and save() is what rewrites it. The other tests need no
 * files and cover paths, bind addresses, names, IDs, the public copy and the decoding of single
 * sections.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "auth/password.h"
#include "config/config_json.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/os.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::config {
namespace {

// A fresh root folder per test, removed afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  // Without this, a value set where the tests run could replace the initial password, and the
  // hashes of "varnoke" expected below would not match.
  void SetUp() override { platform::setEnvironmentValue(auth::kInitialPasswordEnv, std::nullopt); }

  void writeConfig(const std::string& text) { test::writeAll(configFile(root), text); }
  std::string read(const fs::path& p) { return test::readAll(p); }

  // Has to stay declared before root, which is initialised from its path.
  test::TempDir tmp_{"vq-config"};
  const fs::path root = tmp_.path();
};

// The exact bytes of a saved default: order of keys, two-space indent and no line break at the
// end. A new field or a changed default has to be entered here too. denyIps is an empty list and
// allowIps is null, because the lists keep the two apart.
const char* kDefaultFile = R"({
  "port": 18080,
  "panel": {
    "bind": "0.0.0.0",
    "title": "Varnoke",
    "theme": "indigo",
    "autoStart": false
  },
  "admin": {
    "username": "admin",
    "passwordHash": ""
  },
  "paths": {
    "service": "service",
    "www": "www",
    "data": "data",
    "redis": "redis",
    "java": "java"
  },
  "nginx": {
    "port": 80,
    "clientMaxBodySize": "64m",
    "gzip": true,
    "extra": ""
  },
  "php": {
    "port": 9001,
    "memoryLimit": "256M",
    "uploadMaxFilesize": "64M",
    "postMaxSize": "64M",
    "maxExecutionTime": 300,
    "timezone": "Asia/Shanghai"
  },
  "mysql": {
    "port": 3306,
    "rootPassword": "",
    "maxConnections": 200,
    "bufferPool": "128M",
    "extra": ""
  },
  "redis": {
    "port": 6379,
    "password": "",
    "maxMemory": "",
    "policy": "allkeys-lru",
    "extra": ""
  },
  "java": {
    "jdkDir": "jdk8",
    "xms": "256m",
    "xmx": "1024m",
    "args": ""
  },
  "tomcat": {
    "port": 8080
  },
  "waf": {
    "enabled": false,
    "sqlInjection": true,
    "xss": true,
    "badBots": true,
    "badUserAgent": true,
    "cc": false,
    "ccRate": 20,
    "ccBurst": 50,
    "denyIps": [],
    "allowIps": null,
    "extra": ""
  },
  "firewall": [],
  "sites": []
})";

TEST_F(ConfigTest, DefaultSavesByteForByte) {
  ASSERT_TRUE(defaultConfig().save(root));
  EXPECT_EQ(read(configFile(root)), kDefaultFile);
  // The file holds the password hash and the database passwords, so only its owner may read or
  // write it.
  EXPECT_TRUE(test::hasMode(configFile(root), fs::perms(0600)));
  // Written through a temporary file that is renamed: nothing else is left.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(configDir(root))) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Starts from an empty root. One load() has to create the folders, the password file and the
// config file, in an order that lets each find its folder.
TEST_F(ConfigTest, FirstRunCreatesFoldersPasswordFileAndConfig) {
  auto c = load(root);
  ASSERT_TRUE(c) << c.error().message;
  const std::string dirs[] = {"panel",
                              "panel/logs",
                              "panel/run",
                              "panel/config",
                              "panel/config/nginx",
                              "panel/config/php",
                              "panel/config/mysql",
                              "panel/config/redis",
                              "service/" + std::string(platform::osName()),
                              "www",
                              "data",
                              "redis",
                              "java"};
  for (const auto& d : dirs) EXPECT_TRUE(fs::is_directory(root / d)) << d;
  EXPECT_EQ(c->admin.username, "admin");
  // The prefix names the kind of hash, and the hex digits follow it. With no initial password in
  // the environment, "varnoke" is used.
  EXPECT_EQ(c->admin.passwordHash, "md5:" + auth::hashMD5("varnoke"));
  ASSERT_TRUE(fs::exists(passwordFile(root)));
  // The saved file already carries the hash, so the administrator has to be set before the first
  // save.
  std::string saved = read(configFile(root));
  EXPECT_NE(saved.find("\"passwordHash\": \"md5:" + auth::hashMD5("varnoke") + "\""),
            std::string::npos);
  EXPECT_FALSE(saved.ends_with("\n"));
}

TEST_F(ConfigTest, FullRoundTrip) {
  Config c = defaultConfig();
  c.panel.title = "<面板> & co";
  c.waf.denyIps = {"1.2.3.4"};
  c.waf.allowIps = {"10.0.0.0/8"};
  FirewallRule r{"abc", "web", "in", "allow", "TCP", "80,443", "netsh"};
  c.firewall.push_back(r);
  Site s;
  s.id = "0123456789ab";
  s.name = "blog";
  s.port = 8081;
  // An explicit false has to reach the file. A site without a value for stats has the key left
  // out, so the two cases must not be merged.
  s.stats = false;
  s.ssl.port = 8443;
  s.ssl.eabKid = "kid";
  s.ssl.eabHmac = "hmac";
  c.sites.push_back(s);
  ASSERT_TRUE(c.save(root));
  std::string text = read(configFile(root));
  EXPECT_NE(text.find(R"("title": "\u003c面板\u003e \u0026 co")"), std::string::npos);
  EXPECT_NE(text.find(R"("backend": "netsh")"), std::string::npos);
  EXPECT_NE(text.find(R"("stats": false)"), std::string::npos);

  auto back = load(root);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->panel.title, c.panel.title);
  EXPECT_EQ(back->waf.denyIps, c.waf.denyIps);
  // The default here is null, so a list that is not null shows that the entry was really read.
  EXPECT_FALSE(back->waf.allowIps.isNull());
  ASSERT_EQ(back->firewall.size(), 1u);
  EXPECT_EQ(back->firewall[0].backend, "netsh");
  ASSERT_EQ(back->sites.size(), 1u);
  EXPECT_EQ(back->sites[0].stats, false);
  EXPECT_EQ(back->sites[0].ssl.eabHmac, "hmac");
  // Saving what was loaded writes the same text again, but for the
  // administrator, which comes from the password file.
  Config again = *back;
  again.admin = c.admin;
  ASSERT_TRUE(again.save(root));
  EXPECT_EQ(read(configFile(root)), text);
}

TEST_F(ConfigTest, OmittedKeysWhenEmpty) {
  Config c = defaultConfig();
  c.firewall.push_back(FirewallRule{"a", "n", "in", "block", "UDP", "53", ""});
  // A default site has no stats value and empty eab fields, and the rule above has an empty
  // backend, so all four optional keys are due to be left out.
  c.sites.push_back(Site{});
  std::string text = json::write(json::encode(c));
  // Searches the whole text with the quotes included, so a key written anywhere in the
  // configuration is found.
  for (const char* key : {"\"stats\"", "\"eabKid\"", "\"eabHmac\"", "\"backend\""})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
}

// One config text and the checks on what load() makes of it; the name appears in the trace of a
// failing case.
struct LoadCase {
  const char* name;
  const char* file;
  std::function<void(const Config&)> check;
};

// Values that are missing, empty or out of range fall back to defaults one by one, except for the
// paths, where an empty service resets the whole section.
TEST_F(ConfigTest, NormalisationTable) {
  const LoadCase cases[] = {
      {"panel with only a title", R"({"panel":{"title":"T"}})",
       [](const Config& c) {
         EXPECT_EQ(c.panel.title, "T");
         EXPECT_EQ(c.port, 18080);
         EXPECT_EQ(c.panel.bind, "0.0.0.0");
         EXPECT_EQ(c.panel.theme, "indigo");
         EXPECT_EQ(c.nginx.port, 80);
         EXPECT_TRUE(c.waf.allowIps.isNull());
       }},
      {"empty service resets every path", R"({"paths":{"www":"w2","service":""}})",
       [](const Config& c) {
         // The given w2 is lost: an empty service makes every path return to its default.
         EXPECT_EQ(c.paths.www, "www");
         EXPECT_EQ(c.paths.service, "service");
       }},
      {"www alone is kept", R"({"paths":{"www":"w2"}})",
       [](const Config& c) {
         // A missing service is not an empty one. It keeps its default, so the reset is not
         // triggered and w2 stays.
         EXPECT_EQ(c.paths.www, "w2");
         EXPECT_EQ(c.paths.service, "service");
       }},
      {"zero and negative limits", R"({"port":0,"waf":{"ccRate":0,"ccBurst":-5}})",
       [](const Config& c) {
         // Zero and negative numbers count as not set: port 0 becomes 18080, ccRate 0 becomes 20
         // and ccBurst -5 becomes 50.
         EXPECT_EQ(c.port, 18080);
         EXPECT_EQ(c.waf.ccRate, 20);
         EXPECT_EQ(c.waf.ccBurst, 50);
       }},
      {"large rate kept", R"({"waf":{"ccRate":1000}})",
       [](const Config& c) { EXPECT_EQ(c.waf.ccRate, 1000); }},
      {"site ports", R"({"sites":[{"id":"a","port":0,"ssl":{"port":-1}}]})",
       [](const Config& c) {
         ASSERT_EQ(c.sites.size(), 1u);
         // Defaults also reach into each site: port 0 becomes 80 and the SSL port -1 becomes 443.
         // The missing stats stays without a value instead of turning into true or false.
         EXPECT_EQ(c.sites[0].port, 80);
         EXPECT_EQ(c.sites[0].ssl.port, 443);
         EXPECT_FALSE(c.sites[0].stats.has_value());
       }},
      {"empty texts filled", R"({"panel":{"bind":"","title":"","theme":""}})",
       [](const Config& c) {
         EXPECT_EQ(c.panel.bind, "0.0.0.0");
         EXPECT_EQ(c.panel.title, "Varnoke");
         EXPECT_EQ(c.panel.theme, "indigo");
       }},
      {"long title and unknown theme kept",
       R"({"panel":{"title":"0123456789012345678901234567890123456789xx","theme":"nope"}})",
       [](const Config& c) {
         // Forty digits and two letters: load() neither shortens a title nor compares the theme
         // with a list of known ones.
         EXPECT_EQ(c.panel.title.size(), 42u);
         EXPECT_EQ(c.panel.theme, "nope");
       }},
      {"null lists", R"({"waf":{"denyIps":null,"allowIps":["1.1.1.1"]},"sites":null})",
       [](const Config& c) {
         // For a list, null is a value of its own and replaces the empty default. For a number it
         // changes nothing, as the nginx port in the next case shows.
         EXPECT_TRUE(c.waf.denyIps.isNull());
         EXPECT_EQ(c.waf.allowIps.size(), 1u);
         EXPECT_TRUE(c.sites.isNull());
       }},
      {"case-insensitive keys, unknown keys and nulls",
       R"({"PORT":9000,"Panel":{"Title":"X","bogus":1},"nginx":{"port":null},"extra":{}})",
       [](const Config& c) {
         // PORT and Panel match their fields despite the letter case, and unknown keys are skipped
         // without an error.
         EXPECT_EQ(c.port, 9000);
         EXPECT_EQ(c.panel.title, "X");
         EXPECT_EQ(c.nginx.port, 80);
       }},
      {"saved with a byte-order mark, as Windows editors do", "\xEF\xBB\xBF{\"port\":9001}",
       [](const Config& c) { EXPECT_EQ(c.port, 9001); }},
      {"later duplicate wins", R"({"port":1,"Port":2})",
       [](const Config& c) { EXPECT_EQ(c.port, 2); }},
      {"admin section never survives",
       R"({"admin":{"username":"root","passwordHash":"md5:00000000000000000000000000000000"}})",
       [](const Config& c) {
         // Neither the name nor the hash from the file is taken over.
         EXPECT_EQ(c.admin.username, "admin");
         EXPECT_EQ(c.admin.passwordHash, "md5:" + auth::hashMD5("varnoke"));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All cases share one root: the config file is overwritten each time, while whatever an
    // earlier load created stays in place.
    writeConfig(tc.file);
    auto c = load(root);
    ASSERT_TRUE(c) << c.error().message;
    tc.check(*c);
    // Loading never rewrites the file.
    EXPECT_EQ(read(configFile(root)), tc.file);
  }
}

TEST_F(ConfigTest, BadFilesFailAndStayAsTheyAre) {
  // Pairs of a file's text and the cause expected after the common prefix. A cause names the field
  // by its full path, with an index for list entries, as in sites[0].stats. With nullptr only the
  // prefix is checked.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"port":"18080"})", "cannot read string into integer field port"},
      {R"({"port":18080.5})", "cannot read number 18080.5 into integer field port"},
      {R"({"waf":{"denyIps":{}}})", "cannot read object into list field waf.denyIps"},
      {R"({"sites":[{"stats":"yes"}]})", "cannot read string into boolean field sites[0].stats"},
      {"", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", nullptr},  // one mark is an editor's, two are no JSON
      {"{\"port\":1} x", nullptr},
      {"[]", "cannot read array into object"},
  };
  for (const auto& [file, cause] : cases) {
    SCOPED_TRACE(file);
    writeConfig(file);
    auto c = load(root);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message.starts_with("解析配置文件失败: ")) << c.error().message;
    if (cause) {
      EXPECT_EQ(c.error().message, std::string("解析配置文件失败: ") + cause);
    }
    // A failed load must not put defaults in place of the file, or one typing mistake would cost
    // the user all the other settings.
    EXPECT_EQ(read(configFile(root)), file);
  }
}

// A site whose name the system would read as something else (on Windows a
// device such as CON) is left out of the configuration the panel runs, and
// every save writes it back as it was.
TEST_F(ConfigTest, SitesWhoseNameTheSystemCannotHoldAreHeldAside) {
  // Two of the four names contain a slash and so cannot be a single folder name. They stand
  // between valid ones, which shows that one refused site does not stop the reading of those after
  // it.
  writeConfig(R"({"sites":[{"id":"a","name":"kept"},{"id":"b","name":"../up"},)"
              R"({"id":"c","name":"a/b","domain":"c.example.com"},{"id":"d","name":"also"}]})");
  auto c = load(root);
  ASSERT_TRUE(c) << c.error().message;
  std::vector<std::string> running, refused;
  for (const auto& s : c->sites) running.push_back(s.id);
  for (const auto& s : c->refusedSites) refused.push_back(s.id);
  EXPECT_EQ(running, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(refused, (std::vector<std::string>{"b", "c"}));
  // Lookup covers only the running sites, so code that searches by ID never gets a refused one.
  EXPECT_EQ(c->findSite("b"), nullptr);

  Site added;
  added.id = "e";
  added.name = "added";
  // Changes the running list before saving, to show that the refused sites are written back from
  // their own list and not from the old file's text.
  c->sites.push_back(added);
  ASSERT_TRUE(c->save(root));
  auto again = load(root);
  ASSERT_TRUE(again) << again.error().message;
  running.clear();
  for (const auto& s : again->sites) running.push_back(s.id);
  EXPECT_EQ(running, (std::vector<std::string>{"a", "d", "e"}));
  ASSERT_EQ(again->refusedSites.size(), 2u);
  // The domain shows that a refused site is kept with its other fields, not only with its ID and
  // name.
  EXPECT_EQ(again->refusedSites[1].domain, "c.example.com");
}

TEST_F(ConfigTest, UnreadableFileIsReturnedAsItIs) {
  fs::create_directories(configFile(root));  // a folder where the file should be
  auto c = load(root);
  ASSERT_FALSE(c);
  // The parse prefix is kept for files that were read but not understood; a failure to read at all
  // has to be told apart from that.
  EXPECT_FALSE(c.error().message.starts_with("解析配置文件失败"));
}

TEST_F(ConfigTest, FolderErrorsAreReturned) {
  // A plain file takes the place of the panel folder, so nothing below it can be created. The
  // temporary stream is closed at the end of the statement, before load() runs.
  std::ofstream(root / "panel") << "not a folder";
  auto c = load(root);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("panel"), std::string::npos) << c.error().message;
  // save() meets the same obstacle and has to report it instead of claiming success.
  EXPECT_FALSE(defaultConfig().save(root));
}

// Asked first while the data folder does not exist, then with one plain file in it. The kind of
// entry does not matter, only that there is one.
TEST_F(ConfigTest, MySQLInitializedByAnyEntry) {
  Config c = defaultConfig();
  EXPECT_FALSE(c.mySqlInitialized(root));
  fs::create_directories(c.mySqlDataDir(root));
  std::ofstream(c.mySqlDataDir(root) / "mysql") << "x";
  EXPECT_TRUE(c.mySqlInitialized(root));
}

TEST(ConfigPaths, DirTable) {
  // Nothing is created under this root: the results are worked out from the text of the paths
  // alone.
  const fs::path root = "/srv/vq";
  // Relative paths are joined to the root and tidied, so "./a/../b" becomes b and a final slash is
  // dropped. Paths with a drive letter or a server share are left as they are on every system,
  // also where they would not count as absolute.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/srv/vq"},
      {"www", "/srv/vq/www"},
      {"www/", "/srv/vq/www"},
      {"./a/../b", "/srv/vq/b"},
      {"../www", "/srv/www"},
      // A leading "/" is merely rooted on Windows: joined to the root.
      {"/opt/data", platform::isWindows() ? "/srv/vq/opt/data" : "/opt/data"},
      {"D:\\sites", "D:\\sites"},
      {"d:/sites", "d:/sites"},
      {"\\\\server\\share", "\\\\server\\share"},
  };
  // A default Config, so the checks after the loop rest on the default folder names such as
  // service and data.
  Config c;
  for (const auto& [in, want] : cases) EXPECT_EQ(c.dir(root, in), fs::path(want)) << in;
  EXPECT_EQ(c.serviceDir(root), fs::path("/srv/vq/service") / platform::osName());
  EXPECT_EQ(c.mySqlDataDir(root), fs::path("/srv/vq/data/mysql"));
  EXPECT_EQ(c.nginxConf(root), fs::path("/srv/vq/panel/config/nginx/nginx.conf"));
  EXPECT_EQ(c.nginxVhostDir(root), fs::path("/srv/vq/panel/config/nginx/vhost"));
  EXPECT_EQ(c.phpIni(root), fs::path("/srv/vq/panel/config/php/php.ini"));
  EXPECT_EQ(c.mySqlIni(root), fs::path("/srv/vq/panel/config/mysql/my.ini"));
  EXPECT_EQ(c.redisConf(root), fs::path("/srv/vq/panel/config/redis/redis.conf"));
  EXPECT_EQ(c.logsDir(root), fs::path("/srv/vq/panel/logs"));
  EXPECT_EQ(c.runDir(root), fs::path("/srv/vq/panel/run"));
  EXPECT_EQ(passwordFile(root), fs::path("/srv/vq/panel/config/pwd.conf"));
  EXPECT_EQ(configFile(root), fs::path("/srv/vq/panel/config/config.json"));
}

TEST(ConfigPaths, BindAddrTable) {
  // An empty bind stands for all IPv4 interfaces. An IPv6 address needs brackets, since its own
  // colons could not be told from the one before the port; an address that already has them does
  // not get a second pair.
  const std::tuple<const char*, int64_t, const char*> cases[] = {
      {"127.0.0.1", 18080, "127.0.0.1:18080"},
      {"", 18080, "0.0.0.0:18080"},
      {"0.0.0.0", 8888, "0.0.0.0:8888"},
      {"::1", 18080, "[::1]:18080"},
      {"::", 1, "[::]:1"},
      {"[::1]", 2, "[::1]:2"},
  };
  for (const auto& [bind, port, want] : cases) {
    Config c;
    c.panel.bind = bind;
    c.port = port;
    EXPECT_EQ(c.bindAddr(), want) << bind;
  }
}

TEST(ConfigHelpers, SafeNameTable) {
  // Accepted names have 1 to 60 characters, use ASCII letters, digits, hyphen and underscore, and
  // begin with a letter or digit. The pair of 60 and 61 characters marks the limit, and "_site"
  // beside "Site-1_x" shows that the first character has the stricter rule.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {std::string(61, 'a'), false},
      {std::string(60, 'a'), true},
      {"-site", false},
      {"_site", false},
      {"my.site", false},
      {"站点", false},
      {"a b", false},
      {"Site-1_x", true},
      {"9", true},
      {"a/b", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(safeName(name), want) << name;
}

TEST(ConfigHelpers, NewIDIsTwelveLowerHexAndVaries) {
  std::string a = newId(), b = newId();
  // Twelve hex digits give 2 to the power of 48 possible values, enough for the two IDs compared
  // below to differ in practice.
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(ConfigHelpers, FindSiteAndPublicConfig) {
  Config c;
  Site s1, s2;
  // Nothing in the list prevents equal IDs, so the test fixes which one wins: the first. The
  // comparison is exact, and DUP finds nothing.
  s1.id = s2.id = "dup";
  s1.name = "first";
  s2.name = "second";
  s1.ssl.eabHmac = "secret";
  s1.ssl.eabKid = "kid";
  c.sites = {s1, s2};
  c.admin.passwordHash = "md5:x";
  ASSERT_NE(c.findSite("dup"), nullptr);
  EXPECT_EQ(c.findSite("dup")->name, "first");
  EXPECT_EQ(c.findSite("none"), nullptr);
  EXPECT_EQ(c.findSite("DUP"), nullptr);
  // The result points into the list itself, so a change made through it reaches the stored site
  // and is saved with the configuration.
  c.findSite("dup")->remark = "changed";
  EXPECT_EQ(c.sites[0].remark, "changed");

  // Works on a copy: the password hash and the HMAC key are blanked in p, while c keeps them for
  // later use. The key ID only names the account key and stays.
  Config p = publicConfig(c);
  EXPECT_EQ(p.admin.passwordHash, "");
  EXPECT_EQ(p.sites[0].ssl.eabHmac, "");
  EXPECT_EQ(p.sites[0].ssl.eabKid, "kid");
  EXPECT_EQ(c.sites[0].ssl.eabHmac, "secret");
  // A blank HMAC is left out when encoding, so not even the name of the field shows in the public
  // JSON.
  EXPECT_EQ(json::write(json::encode(p)).find("eabHmac"), std::string::npos);
}

TEST(ConfigHelpers, AbsentListsThroughPlainFields) {
  WAF w;
  auto v = json::parse(R"({"allowIps":["1.1.1.1"],"denyIps":null})");
  ASSERT_TRUE(v);
  // Reads into the fields directly, without load() and its defaults. Calls are chained, one for
  // each key, and the outcome is asked for once through status().
  json::Fields f(*v, "waf");
  f("allowIps", w.allowIps)("denyIps", w.denyIps);
  ASSERT_TRUE(f.status());
  EXPECT_FALSE(w.allowIps.isNull());
  EXPECT_TRUE(w.denyIps.isNull());
  // Null has to come out as null again and not as an empty list, or a load followed by a save
  // would change the file.
  EXPECT_EQ(json::write(json::encode(w.denyIps)), "null");
}

TEST(ConfigHelpers, SectionDecodeReplacesOnlyNamedFields) {
  Nginx n;
  // Set to something other than the default, so the check can tell a field left alone from one
  // that was reset.
  n.extra = "keep";
  auto v = json::parse(R"({"port":8081,"gzip":false})");
  ASSERT_TRUE(v);
  // Decodes over an existing object: only port and gzip are in the JSON, so extra and
  // clientMaxBodySize keep what they had. A section can therefore be updated from a partial
  // object.
  ASSERT_TRUE(json::decode(*v, n));
  EXPECT_EQ(n.port, 8081);
  EXPECT_FALSE(n.gzip);
  EXPECT_EQ(n.extra, "keep");
  EXPECT_EQ(n.clientMaxBodySize, "64m");
}

}  // namespace
}  // namespace vq::config
