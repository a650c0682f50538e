// Certificates made by openssl, pasted and deployed through the routes,
// then served by Debian's nginx (laid out by scripts/layout-components.sh)
// and fetched by curl, which trusts only the test's own authority.

#include <cstdlib>
#include <set>
#include <string>

#include "features/certs/openssl_cli.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

using certtest::OpenSSL;
using certtest::Pem;
using test::freeLoopbackPort;

// Drives the panel's certificate routes against a running nginx and judges deployments by what
// curl then receives. The usual path is startNginx, create a site, make a key pair with ssl, store
// it by domain, deploy it, fetch. startNginx must come before any request that names plainPort or
// tlsPort, because it picks them. Keys, certificates and curl's output share one temporary folder,
// which lets a fetch trust a single authority by file name. A reload replaces nginx's workers a
// little after the route has answered, so fetches are repeated until the expected answer appears.
class CertsReal : public WithComponents {
 protected:
  // Nginx running, and two ports of the site's own, none of the
  // components' ports.
  void startNginx() {
    const auto cfg = configCopy();
    std::set<int64_t> taken = {cfg.nginx.port, cfg.php.port,    cfg.mysql.port,
                               cfg.redis.port, cfg.tomcat.port, port};
    for (int* p : {&plainPort, &tlsPort}) {
      // A port that is free now may still belong to a component that is not running yet, so each
      // candidate is also checked against the configured ports.
      do {
        *p = freeLoopbackPort();
      } while (taken.count(*p));
      // Nothing listens on the first port yet, so it could be offered again; recording it keeps
      // tlsPort different from plainPort.
      taken.insert(*p);
    }
    auto res = client().post("/api/services/nginx/start", "");
    // A fatal assertion leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(res.status, 200) << res.body << readAll(mgr->logFile("nginx"));
  }
  int plainPort = 0;
  int tlsPort = 0;

  // curl's exit status; what it printed goes to out.
  int curl(const std::string& args, std::string& out) {
    const fs::path log = keys.path() / "curl.out";
    // The shell empties the log on each call, so out holds this run alone. With -sS the progress
    // meter is hidden but errors are kept, and they land in the same text. args reaches the shell
    // as it is, so callers quote what needs quoting.
    const std::string line = "curl -sS --max-time 10 " + args + " >'" + log.string() + "' 2>&1";
    // system() gives a wait status: on Linux an exit code of 60 reads as 15360. Callers therefore
    // compare the result with zero only.
    const int rc = std::system(line.c_str());
    out = readAll(log);
    return rc;
  }

  // What curl gets for https://host:port/ while trusting only ca.
  bool servesOverTLS(const std::string& host, int tlsPort, const std::string& ca,
                     const std::string& part, std::string& seen) {
    // A --resolve rule applies to one host and port together, so the same string serves the rule
    // and the URL. For secure.test and port 8443 the rule is secure.test:8443:127.0.0.1. Keeping
    // the name in the URL makes curl send it in the handshake and check the certificate against
    // it.
    const std::string target = host + ":" + std::to_string(tlsPort);
    return eventually(
        [&] {
          const int rc = curl("--cacert '" + keys.path().string() + "/" + ca + ".pem' --resolve " +
                                  target + ":127.0.0.1 https://" + target + "/",
                              seen);
          // Both halves are needed. A zero status means the chain and the name were accepted under
          // ca, but curl also exits with zero on an error page, so the text has to show that the
          // right site answered.
          return rc == 0 && seen.find(part) != std::string::npos;
        },
        15s, 200ms);
  }

  // Must stay above ssl: members are initialised in order of declaration, and ssl takes its folder
  // from keys.
  test::TempDir keys{"vq-certreal"};
  OpenSSL ssl{keys.path()};
};

TEST_F(CertsReal, DeployedCertificatesAreServedByNginx) {
  if (!haveProgram("nginx") || !test::findProgram("curl")) GTEST_SKIP() << "nginx or curl missing";
  ASSERT_NO_FATAL_FAILURE(startNginx());
  const auto cfg = configCopy();
  auto c = client();
  test::HttpResponse res;
  // The name comes back further down as the heading of the site's page, which is how a fetch
  // recognises this site.
  res = c.post("/api/sites",
               json::write({{"name", "secure"}, {"domain", "secure.test"}, {"port", plainPort}}));
  ASSERT_EQ(res.status, 200) << res.body;

  // signedBy also leaves ca1.pem in the keys folder for curl. The panel is given the leaf and its
  // key, not the authority.
  const Pem first = ssl.signedBy("ca1", "leaf1", "secure.test");
  res = c.put("/api/certs/domain",
              json::write({{"domain", "secure.test"}, {"cert", first.cert}, {"key", first.key}}));
  ASSERT_EQ(res.status, 200) << res.body;
  res =
      c.post("/api/certs/deploy",
             json::write({{"domain", "secure.test"}, {"sslPort", tlsPort}, {"forceHttps", true}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "证书已部署到站点 secure，Nginx 配置已重载");

  std::string seen;
  EXPECT_TRUE(servesOverTLS("secure.test", tlsPort, "ca1", "<h1>secure</h1>", seen))
      << seen << readAll(cfg.logsDir(root) / "nginx-error.log");
  // Plain HTTP is sent over to HTTPS.
  const std::string plain = "secure.test:" + std::to_string(plainPort);
  EXPECT_TRUE(eventually([&] {
    curl("-o /dev/null -w '%{http_code} %{redirect_url}' --resolve " + plain +
             ":127.0.0.1 http://" + plain + "/",
         seen);
    return seen.starts_with("301 https://secure.test");
  })) << seen;

  // A new pair pasted for a site with TLS on is what Nginx serves next:
  // the old authority no longer vouches for it.
  const Pem second = ssl.signedBy("ca2", "leaf2", "secure.test");
  // No second deploy follows: storing a pair for a domain whose site already uses it has to reload
  // nginx by itself, which the longer message confirms.
  res = c.put("/api/certs/domain",
              json::write({{"domain", "secure.test"}, {"cert", second.cert}, {"key", second.key}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "证书已保存到 panel/certs/secure.test.pem，Nginx 配置已重载");
  EXPECT_TRUE(servesOverTLS("secure.test", tlsPort, "ca2", "<h1>secure</h1>", seen)) << seen;
  // Any failure of curl satisfies this, even a refused connection. The fetch with ca2 comes first
  // to show that the site is up with the new certificate.
  EXPECT_TRUE(eventually([&] {
    const std::string target = "secure.test:" + std::to_string(tlsPort);
    return curl("--cacert '" + keys.path().string() + "/ca1.pem' --resolve " + target +
                    ":127.0.0.1 https://" + target + "/",
                seen) != 0;
  })) << seen;
}

// The text "edited by hand" exists only in the pasted file, so receiving it over TLS shows that
// the deploy added to that file instead of generating a new one.
TEST_F(CertsReal, AHandEditedSiteGainsItsTLSLinesAndKeepsItsOwn) {
  if (!haveProgram("nginx") || !test::findProgram("curl")) GTEST_SKIP() << "nginx or curl missing";
  ASSERT_NO_FATAL_FAILURE(startNginx());
  const auto cfg = configCopy();
  auto c = client();
  auto res = c.post("/api/sites",
                    json::write({{"name", "hand"}, {"domain", "hand.test"}, {"port", plainPort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = res.json()["site"]["id"];
  // The block listens on plainPort alone and has no TLS line, so a listener on tlsPort can come
  // only from the deploy.
  const std::string hand = "server {\n    listen " + std::to_string(plainPort) +
                           ";\n    server_name hand.test;\n"
                           "    location = / { return 200 \"edited by hand\"; }\n}\n";
  res = c.put("/api/sites/" + id + "/nginx", json::write({{"content", hand}}));
  ASSERT_EQ(res.status, 200) << res.body;

  const Pem pem = ssl.signedBy("ca", "leaf", "hand.test");
  res = c.put("/api/certs/domain",
              json::write({{"domain", "hand.test"}, {"cert", pem.cert}, {"key", pem.key}}));
  ASSERT_EQ(res.status, 200) << res.body;
  res = c.post("/api/certs/deploy", json::write({{"domain", "hand.test"}, {"sslPort", tlsPort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "证书已部署到站点 hand，Nginx 配置已重载");

  std::string seen;
  EXPECT_TRUE(servesOverTLS("hand.test", tlsPort, "ca", "edited by hand", seen))
      << seen << readAll(cfg.nginxVhostDir(root) / "hand.conf")
      << readAll(cfg.logsDir(root) / "nginx-error.log");
  // The deploy wrote to the file too, and that must not clear the mark that a person edited it.
  EXPECT_TRUE(configCopy().findSite(id)->confEdited);
}

// Both sites listen on plainPort, where nginx chooses a block by host name and falls back to a
// default block for a name it does not know. If the block for secure.test were simply dropped,
// another site could answer for it.
TEST_F(CertsReal, ADeletedCertificateWarnsFirstAndLeavesItsSiteOnTheMaintenancePage) {
  if (!haveProgram("nginx") || !test::findProgram("curl")) GTEST_SKIP() << "nginx or curl missing";
  ASSERT_NO_FATAL_FAILURE(startNginx());
  auto c = client();
  auto res =
      c.post("/api/sites",
             json::write({{"name", "secure"}, {"domain", "secure.test"}, {"port", plainPort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  res = c.post("/api/sites",
               json::write({{"name", "other"}, {"domain", "other.test"}, {"port", plainPort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const Pem pair = ssl.signedBy("ca1", "leaf1", "secure.test");
  res = c.put("/api/certs/domain",
              json::write({{"domain", "secure.test"}, {"cert", pair.cert}, {"key", pair.key}}));
  ASSERT_EQ(res.status, 200) << res.body;
  res = c.post("/api/certs/deploy", json::write({{"domain", "secure.test"}, {"sslPort", tlsPort}}));
  ASSERT_EQ(res.status, 200) << res.body;

  // The file manager names the site before it takes the file, and the
  // folder that holds it, away.
  for (const char* path : {"panel/certs/secure.test.pem", "panel/certs"}) {
    // Without confirm the request must change nothing. The second path is the folder around the
    // first, so a refusal has to look inside folders as well.
    res = c.del(std::string("/api/files?path=") + path);
    EXPECT_EQ(res.status, 409) << path << ": " << res.body;
    EXPECT_EQ(res.json()["inUse"], json::Value::array({"secure"})) << res.body;
    EXPECT_NE(res.json()["error"].get<std::string>().find("站点 secure 正在使用此证书文件"),
              std::string::npos);
  }
  EXPECT_TRUE(fs::exists(root / "panel/certs/secure.test.pem"));
  res = c.del("/api/files?path=panel/certs/secure.test.pem&confirm=1");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(fs::exists(root / "panel/certs/secure.test.pem"));

  // The next change: the site answers its maintenance page and HTTP-01
  // challenges, never the other site's content.
  const auto cfg = configCopy();
  // The token goes under the root of the first site in the list, and the last check reads it back
  // under the name secure.test.
  writeAll(cfg.dir(root, cfg.sites.front().root) / ".well-known/acme-challenge/tok", "tok.thumb");
  // This site serves as a change that makes the panel deal with the missing certificate; its own
  // content is not fetched.
  res = c.post("/api/sites",
               json::write({{"name", "third"}, {"domain", "third.test"}, {"port", plainPort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.json()["message"].get<std::string>().find("的站点显示维护页"), std::string::npos)
      << res.body;
  const std::string plain = "secure.test:" + std::to_string(plainPort);
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    // The -w text follows the body, so the status is read from the end of seen and the page from
    // what stands before it.
    curl("-w ' %{http_code}' --resolve " + plain + ":127.0.0.1 http://" + plain + "/", seen);
    return seen.ends_with(" 503") && seen.find("<h1>other</h1>") == std::string::npos;
  })) << seen
      << readAll(cfg.logsDir(root) / "nginx-error.log");
  EXPECT_TRUE(eventually([&] {
    curl("--resolve " + plain + ":127.0.0.1 http://" + plain + "/.well-known/acme-challenge/tok",
         seen);
    // Full equality, with no status appended, shows that the file itself came back and not a page
    // around it.
    return seen == "tok.thumb";
  })) << seen;
}

// A hand-edited file whose first block redirects another name: the TLS
// lines and the redirect to HTTPS land in the block that serves the site's
// name, and TLS switched off in the dialog takes them out again.
TEST_F(CertsReal, AHandEditedFileWithAWwwRedirectFirstServesItsNameOverTLS) {
  if (!haveProgram("nginx") || !test::findProgram("curl")) GTEST_SKIP() << "nginx or curl missing";
  ASSERT_NO_FATAL_FAILURE(startNginx());
  const auto cfg = configCopy();
  auto c = client();
  auto res = c.post("/api/sites",
                    json::write({{"name", "main"}, {"domain", "main.test"}, {"port", plainPort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = res.json()["site"]["id"];
  const std::string listen = "    listen " + std::to_string(plainPort) + ";\n";
  const std::string hand = "server {\n" + listen +
                           "    server_name www.main.test;\n"
                           "    return 301 http://main.test$request_uri;\n}\n"
                           "server {\n" +
                           listen +
                           "    server_name main.test;\n"
                           "    location = / { return 200 \"main by hand\"; }\n}\n";
  res = c.put("/api/sites/" + id + "/nginx", json::write({{"content", hand}}));
  ASSERT_EQ(res.status, 200) << res.body;

  const Pem pem = ssl.signedBy("ca", "leaf", "main.test");
  res = c.put("/api/certs/domain",
              json::write({{"domain", "main.test"}, {"cert", pem.cert}, {"key", pem.key}}));
  ASSERT_EQ(res.status, 200) << res.body;
  res = c.post("/api/certs/deploy",
               json::write({{"domain", "main.test"}, {"sslPort", tlsPort}, {"forceHttps", true}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const fs::path file = cfg.nginxVhostDir(root) / "main.conf";
  std::string seen;
  EXPECT_TRUE(servesOverTLS("main.test", tlsPort, "ca", "main by hand", seen))
      << seen << readAll(file) << readAll(cfg.logsDir(root) / "nginx-error.log");
  const std::string text = readAll(file);
  // If the redirect were lost, find would give npos, the largest value, and the comparison would
  // fail. A missing ssl_certificate would give npos as well, but the TLS fetch above has already
  // covered that.
  EXPECT_LT(text.find("return 301 http://main.test"), text.find("ssl_certificate")) << text;
  const std::string plain = "main.test:" + std::to_string(plainPort);
  const auto plainAnswer = [&] {
    curl("-o /dev/null -w '%{http_code} %{redirect_url}' --resolve " + plain +
             ":127.0.0.1 http://" + plain + "/",
         seen);
    return seen;
  };
  EXPECT_TRUE(eventually([&] { return plainAnswer().starts_with("301 https://main.test"); }))
      << seen;

  // TLS off in the dialog: the lines go, the plain name serves the page.
  json::Value site;
  const json::Value listed = c.get("/api/sites").json();
  // The loop leaves the last listed site in site; this test creates just one. The parsed list has
  // a variable of its own so that it outlives the walk over a part of it.
  for (const auto& s : listed["sites"]) site = s;
  // forceHttps stays true while enabled is false, so the redirect has to disappear because TLS is
  // off, not because its own switch was cleared.
  json::Value body = {{"domain", "main.test"},
                      {"port", plainPort},
                      {"version", site["version"]},
                      {"ssl",
                       {{"enabled", false},
                        {"certFile", site["ssl"]["certFile"]},
                        {"keyFile", site["ssl"]["keyFile"]},
                        {"forceHttps", true}}}};
  res = c.put("/api/sites/" + id, json::write(body));
  ASSERT_EQ(res.status, 200) << res.body;
  // The pasted text has no "ssl" in it, so this one search covers the certificate lines and the
  // listen line together.
  EXPECT_EQ(readAll(file).find("ssl"), std::string::npos) << readAll(file);
  EXPECT_TRUE(eventually([&] { return plainAnswer().starts_with("200"); })) << seen;
}

// A certificate beside a key of another kind loads in Nginx and fails every
// handshake: each route that pairs them refuses it.
TEST_F(CertsReal, ACertificateBesideAKeyOfAnotherKindIsRefused) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  ASSERT_NO_FATAL_FAILURE(startNginx());
  auto c = client();
  auto res = c.post("/api/sites",
                    json::write({{"name", "pair"}, {"domain", "pair.test"}, {"port", plainPort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = res.json()["site"]["id"];
  // All three certificates carry the site's own name, so a refusal cannot be blamed on the domain.
  const Pem ec = ssl.selfSigned("ec", "ec -pkeyopt ec_paramgen_curve:P-256", "pair.test");
  const Pem rsa = ssl.selfSigned("rsa", "rsa:2048", "pair.test");
  const Pem otherRsa = ssl.selfSigned("rsa2", "rsa:2048", "pair.test");

  // The first two pairs differ in algorithm. The third joins two RSA keys of equal size, which a
  // check of the algorithm alone would let through.
  for (const auto& [cert, key] : {std::pair{ec.cert, rsa.key}, std::pair{rsa.cert, ec.key},
                                  std::pair{rsa.cert, otherRsa.key}}) {
    res = c.put("/api/certs/domain",
                json::write({{"domain", "pair.test"}, {"cert", cert}, {"key", key}}));
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_NE(res.body.find("不匹配"), std::string::npos) << res.body;
  }

  // The site dialog with files of two kinds.
  writeAll(root / "mixed/ec.pem", ec.cert);
  writeAll(root / "mixed/rsa.key", rsa.key);
  res = c.put("/api/sites/" + id, json::write({{"domain", "pair.test"},
                                               {"port", plainPort},
                                               {"ssl",
                                                {{"enabled", true},
                                                 {"certFile", "mixed/ec.pem"},
                                                 {"keyFile", "mixed/rsa.key"},
                                                 {"port", tlsPort}}}}));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_NE(res.body.find("不匹配"), std::string::npos) << res.body;
  EXPECT_FALSE(configCopy().findSite(id)->ssl.enabled);

  // A stored pair whose key was replaced on disk is not deployed.
  res = c.put("/api/certs/domain",
              json::write({{"domain", "pair.test"}, {"cert", ec.cert}, {"key", ec.key}}));
  // The matching EC pair must be accepted here; otherwise the refusal below would prove nothing
  // about the replaced key.
  ASSERT_EQ(res.status, 200) << res.body;
  writeAll(root / "panel/certs/pair.test.key", rsa.key);
  // The deploy has to read both files again, since the check made when the pair was stored no
  // longer describes them.
  res = c.post("/api/certs/deploy", json::write({{"domain", "pair.test"}, {"sslPort", tlsPort}}));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_NE(res.body.find("不匹配"), std::string::npos) << res.body;
  EXPECT_FALSE(configCopy().findSite(id)->ssl.enabled);
}

}  // namespace
}  // namespace vq::server::stacktest
