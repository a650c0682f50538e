// The generated Nginx files as Debian's nginx reads them: the syntax test
// over every kind of site, and a running nginx serving them.

#include "gen/gen.h"
#include "real_test_util.h"

namespace vq::gen {
namespace {

using testing::Component;
using testing::readAll;
using testing::run;
using testing::TempDir;
using testing::writeAll;

// Lays out a panel root in a temporary folder, has generateNginx write the files for it, and gives
// them to nginx, either for its syntax test or to serve requests sent with curl. NginxRoot keeps
// the root and the config, and addAllSites fills the config before the generate call. The tests
// then reach sites by position, 3 for tls, 4 for closed and 5 for hand, so the order in which they
// are added matters. Certificates have to be on disk before nginx reads the files.
config::Site site(std::string name, int64_t port) {
  config::Site s = testing::site(std::move(name));
  s.port = port;
  return s;
}

// A root laid out as the panel leaves it, with nginx's prefix holding the
// two files the generated ones include.
struct NginxRoot {
  TempDir dir;
  config::Config cfg = config::defaultConfig();
  fs::path root() const { return dir.path(); }

  NginxRoot() {
    // EXPECT rather than ASSERT, because the ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(cfg.ensureDirs(root()));
    const fs::path conf = nginxPath(root(), cfg) / "conf";
    fs::create_directories(conf);
    for (auto name : {"mime.types", "fastcgi_params"}) {
      fs::copy_file(fs::path("/etc/nginx") / name, conf / name);
    }
  }
  // A self-signed certificate for localhost; false when openssl is missing.
  bool makeCert(const fs::path& cert, const fs::path& key) {
    auto openssl = testing::findProgram("openssl");
    if (!openssl) return false;
    // -nodes leaves the key without a passphrase, so nginx can load it unattended.
    auto out =
        run(*openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                       "-days", "2", "-keyout", key.string(), "-out", cert.string()});
    return out.success();
  }
  platform::CommandOutput test(const fs::path& nginx) {
    return run(nginx,
               {"-t", "-p", nginxPath(root(), cfg).string(), "-c", cfg.nginxConf(root()).string()});
  }
};

// Every kind of site and every firewall switch at once.
void addAllSites(NginxRoot& r, int port) {
  auto& cfg = r.cfg;
  cfg.waf.enabled = true;
  cfg.waf.cc = true;
  cfg.waf.denyIps = {"10.0.0.0/8", "2001:db8::/32"};
  cfg.waf.allowIps = {"127.0.0.1"};
  cfg.waf.extra = "if ($http_x_block) {\r\n    return 403;\r\n}\r\n";
  cfg.nginx.extra = "map $http_x_a $vq_test_a {\n    default 0;\n}\n";
  cfg.nginx.clientMaxBodySize = "8m";

  cfg.sites.push_back(site("plain", port));
  auto php = site("php", port);
  php.php = true;
  cfg.sites.push_back(php);
  auto def = site("defended", port);
  def.defend = true;
  def.php = true;
  def.extra = "location = /extra {\n    return 204;\n}\n";
  cfg.sites.push_back(def);
  auto tls = site("tls", port);
  tls.ssl.enabled = true;
  tls.ssl.certFile = "panel/certs/localhost.crt";
  tls.ssl.keyFile = "panel/certs/localhost.key";
  tls.ssl.port = testing::freeLoopbackPort();
  tls.ssl.forceHttps = true;
  cfg.sites.push_back(tls);
  // A copy of tls, so it shares that site's certificate and TLS port, and the two are told apart
  // by host name. Name, id, domain and root have to be replaced, or the config would hold tls
  // twice.
  auto closed = tls;
  closed.name = closed.id = "closed";
  closed.domain = "closed.test";
  closed.root = "www/closed";
  closed.closed = true;
  closed.defend = true;
  cfg.sites.push_back(closed);
  auto hand = site("hand", port);
  hand.confEdited = true;
  cfg.sites.push_back(hand);
  auto odd = site("odd", port);
  // Semicolon, brace and quote have a meaning in nginx syntax, and written raw they would break
  // the server_name line. The syntax test has to pass with this site present.
  odd.domain = "odd.test;x{y \"q\".test";
  cfg.sites.push_back(odd);
}

TEST(RealNginx, AcceptsEveryKindOfSite) {
  VQ_REQUIRE_PROGRAM(nginx, "nginx");
  NginxRoot r;
  const fs::path certs = r.root() / "panel/certs";
  fs::create_directories(certs);
  if (!r.makeCert(certs / "localhost.crt", certs / "localhost.key")) GTEST_SKIP() << "no openssl";
  addAllSites(r, testing::freeLoopbackPort());
  r.cfg.nginx.port = testing::freeLoopbackPort();
  // Written before generateNginx, so the run meets a confEdited site that has a file of its own.
  writeAll(siteConfPath(r.root(), r.cfg, r.cfg.sites[5]),
           "server {\n    listen 127.0.0.1:" + std::to_string(r.cfg.sites[5].port) +
               ";\n    server_name hand.test;\n    return 200 \"hand\";\n}\n");
  for (std::string os : {"linux", "windows"}) {
    // The Windows file differs only in the daemon line; both must parse.
    testing::ScopedProfile profile(os);
    ASSERT_TRUE(generateNginx(r.root(), r.cfg));
    auto out = r.test(nginx);
    EXPECT_TRUE(out.success()) << os << ":\n" << out.output;
  }
  // The hand-edited file got its log line and, patched, its TLS lines.
  ASSERT_TRUE(patchSiteSsl(r.root(), r.cfg, r.cfg.sites[3]));  // the tls site's own file
  // A copy, so the config's own entry stays without TLS. It takes over the ssl settings of tls
  // with its port and certificate, and nginx then has to accept both files listening on one TLS
  // port.
  auto hand = r.cfg.sites[5];
  hand.ssl = r.cfg.sites[3].ssl;
  ASSERT_TRUE(patchSiteSsl(r.root(), r.cfg, hand));
  const std::string edited = readAll(siteConfPath(r.root(), r.cfg, hand));
  EXPECT_NE(edited.find("access-hand.log"), std::string::npos);
  EXPECT_NE(edited.find("ssl_certificate_key"), std::string::npos);
  auto out = r.test(nginx);
  EXPECT_TRUE(out.success()) << out.output;
}

TEST(RealNginx, BrokenSnippetFailsTheTest) {
  VQ_REQUIRE_PROGRAM(nginx, "nginx");
  NginxRoot r;
  r.cfg.nginx.port = testing::freeLoopbackPort();
  auto s = site("x", testing::freeLoopbackPort());
  // generateNginx passes the snippet on and succeeds; the unknown directive is only found by nginx
  // -t. That also shows that r.test can fail.
  s.extra = "no_such_directive on;";
  r.cfg.sites.push_back(s);
  ASSERT_TRUE(generateNginx(r.root(), r.cfg));
  EXPECT_FALSE(r.test(nginx).success());
}

struct Http {
  int status = 0;
  std::string body;
};

Http curl(const fs::path& program, std::vector<std::string> args) {
  // -w puts a line break and the status after the body, so the last line break divides them even
  // when the body has its own: "site plain\n\n200" gives the body "site plain\n" and 200. -k
  // accepts the self-signed certificate. Redirects are not followed, so a 301 stays visible.
  args.insert(args.begin(), {"-s", "-k", "-m", "10", "-o", "-", "-w", "\n%{http_code}"});
  auto out = run(program, args);
  Http h;
  auto nl = out.output.rfind('\n');
  if (nl == std::string::npos) return h;
  h.body = out.output.substr(0, nl);
  h.status = std::atoi(out.output.c_str() + nl + 1);
  return h;
}

TEST(RealNginx, ServesHealthPhpMaintenanceAndFirewall) {
  VQ_REQUIRE_PROGRAM(nginx, "nginx");
  VQ_REQUIRE_PROGRAM(curlExe, "curl");
  VQ_REQUIRE_PROGRAM(phpCgi, "php-cgi");
  NginxRoot r;
  const fs::path certs = r.root() / "panel/certs";
  fs::create_directories(certs);
  if (!r.makeCert(certs / "localhost.crt", certs / "localhost.key")) GTEST_SKIP() << "no openssl";
  const int port = testing::freeLoopbackPort();
  addAllSites(r, port);
  r.cfg.nginx.port = testing::freeLoopbackPort();
  r.cfg.php.port = testing::freeLoopbackPort();
  r.cfg.waf.allowIps = {};  // the test's own address must meet the rules
  // The closed site gets a page too, so its 503 cannot come from an empty folder.
  for (const auto& s : r.cfg.sites) {
    const fs::path dir = r.cfg.dir(r.root(), s.root);
    fs::create_directories(dir);
    writeAll(dir / "index.html", "site " + s.name + "\n");
  }
  writeAll(r.cfg.dir(r.root(), "www/php") / "index.php", "<?php echo 'php ', 6 * 7;");
  writeAll(r.root() / "panel/web/maintenance.html", "<h1>maintenance</h1>\n");
  testing::ScopedProfile profile("linux");
  ASSERT_TRUE(generateNginx(r.root(), r.cfg));

  // -n keeps any php.ini of the machine out of the test. -b takes the port already set in the
  // config, which the generated files pass PHP requests to.
  Component php(phpCgi, {"-n", "-b", "127.0.0.1:" + std::to_string(r.cfg.php.port)},
                r.root() / "php.log");
  Component web(
      nginx, {"-p", nginxPath(r.root(), r.cfg).string(), "-c", r.cfg.nginxConf(r.root()).string()},
      r.root() / "nginx.log");
  ASSERT_TRUE(web.started()) << web.error();
  ASSERT_TRUE(web.waitPort(port)) << web.log() << readAll(r.root() / "panel/logs/nginx-error.log");
  ASSERT_TRUE(web.waitPort(r.cfg.nginx.port));
  ASSERT_TRUE(php.waitPort(r.cfg.php.port)) << php.log();
  // Still the child: daemon off keeps the master in the foreground.
  EXPECT_TRUE(web.running());

  // The sites share this address and port; the Host header of each request picks the server block.
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto health = curl(curlExe, {"http://127.0.0.1:" + std::to_string(r.cfg.nginx.port) + "/"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "Varnoke Nginx OK\n");

  auto plain = curl(curlExe, {"-H", "Host: plain.test", base});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "site plain\n");

  auto dyn = curl(curlExe, {"-H", "Host: php.test", base + "index.php"});
  EXPECT_EQ(dyn.status, 200) << readAll(r.root() / "panel/logs/nginx-error.log");
  // 42 is worked out by PHP; a file sent as plain text would show 6 * 7 instead.
  EXPECT_EQ(dyn.body, "php 42");

  auto closed = curl(curlExe, {"-H", "Host: closed.test", base + "any/page"});
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.body, "<h1>maintenance</h1>\n");
  // closed was copied from tls, so this address serves both. curl sends no server name in the
  // handshake for a bare IP address, which leaves the choice between them to the Host header.
  const std::string tlsBase = "https://127.0.0.1:" + std::to_string(r.cfg.sites[4].ssl.port) + "/";
  auto closedTls = curl(curlExe, {"-H", "Host: closed.test", tlsBase});
  EXPECT_EQ(closedTls.status, 503);

  auto redirect = curl(curlExe, {"-H", "Host: tls.test", base + "a?b=1"});
  EXPECT_EQ(redirect.status, 301);
  auto secure = curl(curlExe, {"-H", "Host: tls.test", tlsBase});
  EXPECT_EQ(secure.status, 200);
  EXPECT_EQ(secure.body, "site tls\n");
  auto challenge = curl(curlExe, {"-H", "Host: tls.test", base + ".well-known/acme-challenge/x"});
  EXPECT_EQ(challenge.status, 404);  // answered on plain HTTP, not redirected

  // The same page first with nothing to object to, so the 403 answers below come from the agent,
  // the query and the header, not from the site itself.
  auto ok = curl(curlExe, {"-H", "Host: defended.test", base + "index.html"});
  EXPECT_EQ(ok.status, 200);
  auto scanner =
      curl(curlExe, {"-H", "Host: defended.test", "-A", "sqlmap/1.7", base + "index.html"});
  EXPECT_EQ(scanner.status, 403);
  auto injected =
      curl(curlExe, {"-H", "Host: defended.test", base + "index.html?id=1%20union%20select%202"});
  EXPECT_EQ(injected.status, 403);
  auto extra = curl(curlExe, {"-H", "Host: defended.test", base + "extra"});
  EXPECT_EQ(extra.status, 204);
  auto snippet = curl(curlExe, {"-H", "Host: defended.test", "-H", "X-Block: 1", base});
  EXPECT_EQ(snippet.status, 403);

  // A graceful quit through the pid file of the generated file.
  auto quit = run(nginx, {"-s", "quit", "-p", nginxPath(r.root(), r.cfg).string(), "-c",
                          r.cfg.nginxConf(r.root()).string()});
  EXPECT_TRUE(quit.success()) << quit.output;
  EXPECT_TRUE(web.waitExit(std::chrono::seconds(10)));
  web.stop();
  // Read after nginx has exited, when its log lines are all written.
  const std::string attacks = readAll(r.root() / "panel/logs/waf-attack.log");
  // Fields are joined by bars: address, host, the kind of match, request line, status and agent.
  // The query is logged as it was sent, with %20 left in place.
  EXPECT_NE(
      attacks.find("|127.0.0.1|defended.test|UA|\"GET /index.html HTTP/1.1\"|403|\"sqlmap/1.7\""),
      std::string::npos)
      << attacks;
  EXPECT_NE(attacks.find(
                "|defended.test|GET|\"GET /index.html?id=1%20union%20select%202 HTTP/1.1\"|403|"),
            std::string::npos)
      << attacks;
  // plain has no defence switched on, so its request leaves nothing in the attack log.
  EXPECT_EQ(attacks.find("plain.test"), std::string::npos);
  const std::string access = readAll(r.root() / "panel/logs/access-plain.log");
  // 11 is the length in bytes of "site plain\n", the body sent for that request.
  EXPECT_NE(access.find("\"GET / HTTP/1.1\" 200 11 \"-\" \"curl/"), std::string::npos) << access;
}

}  // namespace
}  // namespace vq::gen
