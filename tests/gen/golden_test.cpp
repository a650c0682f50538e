// Configuration in, exact file out: one golden file per case.

#include <functional>

#include "gen/gen.h"
#include "gen_test_util.h"

namespace vq::gen {
namespace {

using testing::expectGolden;
using testing::ScopedProfile;

// Turns a configuration into the text of one generated file and compares it with a stored golden
// file. Each table row picks the golden file, the platform profile, the generator to run, an edit
// to the default configuration and, where it matters, a root folder. A single parameterised test
// does the work for every row: it sets the profile, applies the edit, calls the generator and
// compares. Adding a case therefore means adding a row and its golden file.
enum class Kind { kMain, kSite, kExtra, kMySQL, kRedis };

// Rows fill these fields by position, so a new field belongs at the end with a default, as root
// has; anywhere else it would shift the values of the existing rows.
struct Case {
  std::string golden;
  std::string os;
  Kind kind;
  std::function<void(config::Config&)> edit;
  // Rows that test drive letters, backslashes or quotes in the root give their own; the rest share
  // this one.
  std::string root = "/srv/vq";
};

// Failures name the case by its golden file, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.golden;
}

// The id is the same for each site, which causes no clash because no row adds more than one.
config::Site site(std::string name) {
  config::Site s;
  s.id = "0123456789ab";
  s.name = name;
  s.domain = name + ".test";
  s.root = "www/" + name;
  return s;
}

// TLS is always switched on here, so a row with an unusable key tests an enabled site that lacks
// one, not a site without TLS.
config::SiteSSL tls(std::string cert, std::string key, int64_t port, bool force) {
  config::SiteSSL t;
  t.enabled = true;
  t.certFile = std::move(cert);
  t.keyFile = std::move(key);
  t.port = port;
  t.forceHttps = force;
  return t;
}

// Rate and burst differ so that output with the two swapped would not match.
void allWaf(config::Config& c) {
  c.waf.enabled = true;
  c.waf.cc = true;
  c.waf.ccRate = 30;
  c.waf.ccBurst = 60;
}

// Rows of kind kSite and kExtra must add a site: the test takes sites.front(), which is undefined
// on an empty list. Golden names must be unique, since they also become the test names.
const Case kCases[] = {
    // Main file.
    {"main_windows.conf", "windows", Kind::kMain, [](config::Config&) {}},
    {"main_linux.conf", "linux", Kind::kMain, [](config::Config&) {}},
    {"main_no_body_size.conf", "linux", Kind::kMain,
     [](config::Config& c) { c.nginx.clientMaxBodySize = ""; }},
    {"main_waf_all.conf", "windows", Kind::kMain,
     [](config::Config& c) {
       allWaf(c);
       c.nginx.gzip = false;
       c.nginx.port = 8081;
       c.nginx.clientMaxBodySize = "128m";
       // CRLF line ends, an indented comment and trailing blank lines test how free text is tidied
       // on its way into the file.
       c.nginx.extra = "map $a $b {\r\n    default 1;\r\n}\r\n\r\n  # note\r\n\r\n\r\n";
     }},
    {"main_waf_switches_off.conf", "windows", Kind::kMain,
     [](config::Config& c) {
       c.waf.enabled = true;
       c.waf.sqlInjection = c.waf.xss = c.waf.badBots = c.waf.badUserAgent = false;
       // Only white space: not an empty string, yet it holds no line worth writing.
       c.nginx.extra = " \r\n\t\n";
     }},
    {"main_cc_without_waf.conf", "windows", Kind::kMain,
     [](config::Config& c) {
       c.waf.cc = true;  // no zone while the firewall is off
     }},
    {"main_odd_root.conf", "windows", Kind::kMain, [](config::Config&) {}, "C:\\stack \"x\"\\vq"},
    // Site files.
    {"site_plain.conf", "windows", Kind::kSite,
     [](config::Config& c) {
       auto s = site("plain");
       s.domain = " a.test, www.a.test;b.test ";
       c.sites.push_back(s);
     }},
    {"site_php_defended.conf", "windows", Kind::kSite,
     [](config::Config& c) {
       allWaf(c);
       // A blank entry would make an address rule without an address, and the padded one needs
       // trimming.
       c.waf.denyIps = {"10.0.0.0/8", "  ", " 1.2.3.4 "};
       c.waf.allowIps = {"127.0.0.1", ""};
       c.waf.extra = "if ($http_x_bad) {\r\n    return 403;\r\n}\r\n\r\n";
       c.php.port = 9002;
       auto s = site("shop");
       s.php = true;
       s.defend = true;
       s.port = 8080;
       c.sites.push_back(s);
     }},
    {"site_defended_no_cc.conf", "windows", Kind::kSite,
     [](config::Config& c) {
       c.waf.enabled = true;
       c.waf.sqlInjection = false;
       c.waf.badBots = false;
       auto s = site("blog");
       s.defend = true;
       c.sites.push_back(s);
     }},
    {"site_waf_not_defended.conf", "windows", Kind::kSite,
     [](config::Config& c) {
       allWaf(c);
       c.waf.denyIps = {"10.0.0.0/8"};
       c.waf.allowIps = {"192.168.1.0/24"};
       // The firewall is on for the whole server, but this site does not set defend, unlike the
       // defended rows above.
       auto s = site("open");
       s.php = true;
       c.sites.push_back(s);
     }},
    {"site_tls_443.conf", "windows", Kind::kSite,
     [](config::Config& c) {
       auto s = site("tls");
       // With no domain given, the site's name has to serve as its server name.
       s.domain = "";
       s.ssl.enabled = true;
       // A relative certificate path beside an absolute key path, so one file shows how both are
       // resolved.
       s.ssl.certFile = "panel/certs/tls.crt";
       s.ssl.keyFile = "D:\\keys\\tls.key";  // absolute on every system
       s.ssl.forceHttps = true;
       c.sites.push_back(s);
     }},
    {"site_tls_8443.conf", "windows", Kind::kSite,
     [](config::Config& c) {
       auto s = site("tls");
       s.ssl = tls("c.pem", "k.pem", 8443, true);
       c.sites.push_back(s);
     }},
    {"site_tls_without_key.conf", "windows", Kind::kSite,
     [](config::Config& c) {
       auto s = site("half");
       // The key is one blank rather than empty, so a plain check for an empty string would take
       // it as present.
       s.ssl = tls("c.pem", " ", 0, true);
       c.sites.push_back(s);
     }},
    {"site_closed_tls.conf", "windows", Kind::kSite,
     [](config::Config& c) {
       allWaf(c);
       auto s = site("shut");
       // Closed is combined with PHP, the firewall and TLS to show which of them still count once
       // a site is shut.
       s.closed = true;
       s.defend = true;
       s.php = true;
       s.ssl = tls("c.pem", "k.pem", 0, true);
       c.sites.push_back(s);
     }},
    {"site_hostile_domain.conf", "windows", Kind::kSite,
     [](config::Config& c) {
       auto s = site("bad");
       // Copied as it stands, the semicolon and brace would end the directive and its block, and
       // the rest would open a second server.
       s.domain = "a.test;} server { listen 1; b\"c.test x{y\n}";
       c.sites.push_back(s);
     }},
    // Snippet files.
    {"extra_lines.conf", "windows", Kind::kExtra,
     [](config::Config& c) {
       auto s = site("x");
       s.extra = "location /a {\r\n    return 204;\r\n}\r\n\r\n";
       c.sites.push_back(s);
     }},
    {"extra_blank.conf", "windows", Kind::kExtra,
     [](config::Config& c) {
       auto s = site("x");
       s.extra = "\r\n  \n\t";
       c.sites.push_back(s);
     }},
    // my.ini and redis.conf.
    {"my_windows.ini", "windows", Kind::kMySQL, [](config::Config&) {}, "C:\\stack"},
    {"my_linux.ini", "linux", Kind::kMySQL, [](config::Config&) {}},
    {"my_no_buffer_pool.ini", "linux", Kind::kMySQL,
     [](config::Config& c) { c.mysql.bufferPool = ""; }},
    {"my_extra.ini", "windows", Kind::kMySQL,
     [](config::Config& c) {
       c.mysql.port = 3307;
       c.mysql.maxConnections = 50;
       c.mysql.bufferPool = "1G";
       c.mysql.rootPassword = "never-written";
       c.mysql.extra = "a=1\r\nb=2\r\n\r\n";
     }},
    {"my_hostile.ini", "windows", Kind::kMySQL,
     [](config::Config& c) { c.mysql.bufferPool = "128M\nskip-grant-tables"; }},
    {"redis_default.conf", "windows", Kind::kRedis, [](config::Config&) {}, "C:\\stack"},
    {"redis_full.conf", "windows", Kind::kRedis,
     [](config::Config& c) {
       c.redis.port = 6380;
       c.redis.password = "s3cret";
       c.redis.maxMemory = "256mb";
       c.redis.policy = "allkeys-lru";
       c.redis.extra = "a=1\r\nb=2\r\n\r\n";
     }},
    {"redis_policy_only.conf", "windows", Kind::kRedis,
     [](config::Config& c) { c.redis.policy = "noeviction"; }},
    {"redis_hostile_password.conf", "windows", Kind::kRedis,
     [](config::Config& c) { c.redis.password = "a b\"c\\d\nrequirepass x\t\x01"; }},
    {"redis_blank_password.conf", "windows", Kind::kRedis,
     [](config::Config& c) { c.redis.password = " "; }},
};

class GoldenTest : public ::testing::TestWithParam<Case> {};

TEST_P(GoldenTest, FileMatches) {
  const Case& tc = GetParam();
  // Set before any text is generated and held until the comparison is done. Its destructor resets
  // the profile, so no case inherits the platform of the one before.
  ScopedProfile profile(tc.os);
  // Built anew for each case, so an edit cannot leak into the next.
  config::Config cfg = config::defaultConfig();
  tc.edit(cfg);
  const fs::path root = tc.root;
  std::string text;
  // There is no default branch, so a compiler that warns about switches can point out a new Kind;
  // without a branch its text would stay empty.
  switch (tc.kind) {
    case Kind::kMain:
      text = nginxMainText(root, cfg);
      break;
    case Kind::kSite:
      text = siteConfText(root, cfg, cfg.sites.front());
      break;
    case Kind::kExtra:
      text = extraConfText(cfg.sites.front());
      break;
    case Kind::kMySQL:
      text = mySqlIniText(root, cfg);
      break;
    case Kind::kRedis:
      text = redisConfText(root, cfg);
      break;
  }
  // The os goes along because the golden file spells the service folder for that system, while the
  // text has the host's: for a windows row, /service/windows/ in the file is read as the host's
  // folder.
  expectGolden(tc.golden, text, tc.os);
}

INSTANTIATE_TEST_SUITE_P(Gen, GoldenTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so main_linux.conf becomes main_linux_conf. Two golden names that
                           // differ only in punctuation would collide.
                           std::string n = info.param.golden;
                           for (char& ch : n) {
                             // isalnum is undefined for negative values, which a plain char may
                             // hold, hence the cast.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace vq::gen
