// Certificates issued over ACME by Debian's pebble, proved through the real
// nginx serving the site's challenge folder, deployed, served over HTTPS
// and renewed through the routes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <thread>

#include "features/certs/openssl_cli.h"
#include "features/certs/pebble.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

using certtest::OpenSSL;
using certtest::PebbleWorld;
using test::freeLoopbackPort;

class AcmeReal : public WithComponents {
 protected:
  void SetUp() override {
    PebbleWorld& w = PebbleWorld::get();
    if (!w.ok()) GTEST_SKIP() << w.problem();
    ASSERT_NO_FATAL_FAILURE(WithComponents::SetUp());
    if (!haveProgram("nginx") || !test::findProgram("curl"))
      GTEST_SKIP() << "nginx or curl missing";
    const auto cfg = configCopy();
    std::set<int64_t> taken = {cfg.nginx.port,  cfg.php.port, cfg.mysql.port, cfg.redis.port,
                               cfg.tomcat.port, port,         w.httpPort};
    do {
      tlsPort = freeLoopbackPort();
    } while (taken.count(tlsPort));
  }

  void startNginx() {
    auto res = client().post("/api/services/nginx/start", "");
    ASSERT_EQ(res.status, 200) << res.body << readAll(mgr->logFile("nginx"));
  }

  // A site for the domain on the port pebble fetches challenges from; its id.
  std::string addSite(const std::string& name, const std::string& domain) {
    auto res = client().post(
        "/api/sites",
        json::write({{"name", name}, {"domain", domain}, {"port", PebbleWorld::get().httpPort}}));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? res.json()["site"]["id"].get<std::string>() : "";
  }

  // TLS for the site on the test's own port, with a certificate of the
  // test's own, so that what ACME brings replaces it.
  void deploySelfSigned(const std::string& domain) {
    const auto pem = ssl.signedBy("own-ca", "own-" + domain, domain);
    auto c = client();
    auto res = c.put("/api/certs/domain",
                     json::write({{"domain", domain}, {"cert", pem.cert}, {"key", pem.key}}));
    ASSERT_EQ(res.status, 200) << res.body;
    res = c.post("/api/certs/deploy", json::write({{"domain", domain}, {"sslPort", tlsPort}}));
    ASSERT_EQ(res.status, 200) << res.body;
  }

  test::HttpResponse issue(const json::Value& body) {
    auto c = client();
    return c.post("/api/certs/issue", json::write(body));
  }

  test::HttpResponse check() {
    auto c = client();
    return c.post("/api/certs/check", "");
  }

  // What curl gets for https://domain/ while trusting only the pebble's root.
  bool servesWithRoot(const std::string& domain, const std::string& rootFile,
                      const std::string& part, std::string& seen) {
    const std::string target = domain + ":" + std::to_string(tlsPort);
    const fs::path out = keys.path() / "curl.out";
    return eventually(
        [&] {
          const std::string line = "curl -sS --max-time 10 --cacert '" + rootFile + "' --resolve " +
                                   target + ":127.0.0.1 https://" + target + "/ >'" + out.string() +
                                   "' 2>&1";
          const int rc = std::system(line.c_str());
          seen = readAll(out);
          return rc == 0 && seen.find(part) != std::string::npos;
        },
        15s, 200ms);
  }

  json::Value records() { return client().get("/api/certs/records").json()["items"]; }

  std::string serialOf(const std::string& domain) {
    auto res = client().get("/api/certs/domain?domain=" + domain);
    return res.json()["info"].is_object() ? res.json()["info"]["serial"].get<std::string>() : "";
  }

  fs::path challengeDir(const std::string& siteName) {
    return configCopy().wwwDir(root) / siteName / ".well-known" / "acme-challenge";
  }

  static size_t filesIn(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  int tlsPort = 0;
  test::TempDir keys{"vq-acmereal"};
  OpenSSL ssl{keys.path()};
};

TEST_F(AcmeReal, IssuesDeploysServesAndRenews) {
  ASSERT_NO_FATAL_FAILURE(startNginx());
  const std::string id = addSite("acme1", "a1.test");
  ASSERT_NO_FATAL_FAILURE(deploySelfSigned("a1.test"));

  // An authority without bindings ignores binding values, even unusable ones.
  auto res = issue({{"domain", " a1.test "},
                    {"email", "ops@a1.test"},
                    {"eabKid", "unused"},
                    {"eabHmac", "@@@"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string message = res.json()["message"];
  EXPECT_TRUE(
      message.starts_with("Let's Encrypt 证书申请成功，已保存并部署到站点 acme1，有效期至 "))
      << message;
  EXPECT_TRUE(message.ends_with("，Nginx 配置已重载")) << message;
  EXPECT_EQ(res.json()["info"]["subject"], "a1.test");
  EXPECT_EQ(res.json()["info"]["dnsNames"], json::Value::array({"a1.test"}));

  // Served by nginx under the pebble's root; the site kept its TLS port.
  const std::string rootFile = PebbleWorld::get().issuingRoot(false);
  ASSERT_FALSE(rootFile.empty());
  std::string seen;
  EXPECT_TRUE(servesWithRoot("a1.test", rootFile, "<h1>acme1</h1>", seen))
      << seen << readAll(configCopy().logsDir(root) / "nginx-error.log");
  const auto site = *configCopy().findSite(id);
  EXPECT_TRUE(site.ssl.enabled);
  EXPECT_EQ(site.ssl.port, tlsPort);
  EXPECT_EQ(site.ssl.certFile, "panel/certs/a1.test.pem");
  EXPECT_EQ(site.ssl.eabKid, "unused");

  EXPECT_EQ(filesIn(challengeDir("acme1")), 0u);
  EXPECT_EQ(modeOf(root / "panel/acme"), 0700u);
  EXPECT_EQ(modeOf(root / "panel/acme/account-letsencrypt.key"), 0600u);
  EXPECT_EQ(modeOf(root / "panel/certs/a1.test.key"), 0600u);
  auto history = records();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0]["action"], "issue");
  EXPECT_EQ(history[0]["status"], "success");
  EXPECT_EQ(history[0]["provider"], "letsencrypt");
  EXPECT_EQ(history[0]["message"], message.substr(0, message.rfind("，Nginx")));

  // The certificates live ten days: a check renews them at once.
  const std::string before = serialOf("a1.test");
  res = check();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已检查 1 个证书，续期 1 个");
  EXPECT_EQ(res.json()["checked"], 1);
  EXPECT_EQ(res.json()["renewed"], 1);
  const std::string after = serialOf("a1.test");
  EXPECT_NE(after, before);
  history = records();
  EXPECT_EQ(history[0]["action"], "renew");
  EXPECT_EQ(history[0]["message"], "证书自动续期成功");
  EXPECT_NE(client().get("/api/certs").json()["settings"]["lastCheck"], "");
  EXPECT_TRUE(servesWithRoot("a1.test", rootFile, "<h1>acme1</h1>", seen)) << seen;
  EXPECT_EQ(filesIn(challengeDir("acme1")), 0u);

  // A domain that no site names any more is passed over; its files stay.
  res = client().request("DELETE", "/api/sites/" + id);
  ASSERT_EQ(res.status, 200) << res.body;
  res = check();
  EXPECT_EQ(res.json()["message"], "已检查 1 个证书，续期 0 个；a1.test 未绑定到站点，跳过续期");
  EXPECT_TRUE(fs::exists(root / "panel/certs/a1.test.pem"));
}

// Runs that fail once the order exists leave no challenge file behind.
// Answers the authority's challenge fetches in Nginx's place: before the
// first answer, beforeAnswer runs (while the ACME run waits on it); then
// each token file of the folder is served.
class ChallengeResponder {
 public:
  ChallengeResponder(int port, fs::path dir, std::function<void()> beforeAnswer)
      : dir_(std::move(dir)), beforeAnswer_(std::move(beforeAnswer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    listening_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~ChallengeResponder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request(4096, '\0');
      const ssize_t n = ::recv(c, request.data(), request.size(), 0);
      request.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (beforeAnswer_) std::exchange(beforeAnswer_, nullptr)();
      const size_t at = request.find("/acme-challenge/");
      std::string token = at == std::string::npos ? "" : request.substr(at + 16);
      token = token.substr(0, token.find(' '));
      const std::string body = token.empty() ? "" : readAll(dir_ / token);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  fs::path dir_;
  std::function<void()> beforeAnswer_;
  int fd_ = -1;
  bool listening_ = false;
  std::thread thread_;
};

TEST_F(AcmeReal, AnIssuanceWhoseSiteWentMeanwhileIsSavedNotDeployed) {
  const std::string id = addSite("gone", "gone.test");
  ASSERT_FALSE(id.empty());
  // The site is deleted (its folder kept) while the authority checks the
  // challenge, so the run ends for a site that is no more.
  ChallengeResponder responder(PebbleWorld::get().httpPort, challengeDir("gone"), [&] {
    auto res = client().del("/api/sites/" + id);
    EXPECT_EQ(res.status, 200) << res.body;
  });
  ASSERT_TRUE(responder.listening());

  auto res = issue({{"domain", "gone.test"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string message = res.json()["message"];
  EXPECT_TRUE(message.starts_with(
      "Let's Encrypt 证书申请成功，已保存，未部署到站点 gone（站点已不存在），有效期至 "))
      << message;
  EXPECT_EQ(message.find("已保存并部署"), std::string::npos) << message;
  EXPECT_EQ(message.find("Nginx"), std::string::npos) << message;
  const json::Value history = records();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0]["action"], "issue");
  EXPECT_EQ(history[0]["message"], message);
  EXPECT_TRUE(fs::is_regular_file(root / "panel/certs/gone.test.pem"));
  EXPECT_TRUE(configCopy().sites.empty());
}

TEST_F(AcmeReal, ADomainLongerThanACommonNameGetsItsCertificate) {
  // 75 bytes: past the 64 a certificate's common name holds.
  const std::string domain = std::string(60, 'l') + ".long-name.test";
  ASSERT_FALSE(addSite("long", domain).empty());
  ChallengeResponder responder(PebbleWorld::get().httpPort, challengeDir("long"), [] {});
  ASSERT_TRUE(responder.listening());

  auto res = issue({{"domain", domain}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(res.json()["message"].get<std::string>().starts_with("Let's Encrypt 证书申请成功"))
      << res.body;
  EXPECT_EQ(res.json()["info"]["dnsNames"], json::Value::array({domain}));
}

TEST_F(AcmeReal, FailedRunsAreRecordedAndLeaveNoChallengeFile) {
  addSite("down", "down.test");
  addSite("wild", "*.wild.test");
  struct Case {
    std::string domain;
    std::string site;
    std::string cause;  // what the answer says after the authority's name
  };
  const Case cases[] = {
      // nginx is not running: the authority cannot fetch the file.
      {"down.test", "down", "Let's Encrypt 申请失败: 域名校验未通过: "},
      {"*.wild.test", "wild",
       "Let's Encrypt 申请失败: 域名 *.wild.test 未提供 HTTP-01 校验方式（通配符域名需 "
       "DNS-01，暂不支持）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto res = issue({{"domain", c.domain}});
    EXPECT_EQ(res.status, 502) << res.body;
    const std::string error = res.json()["error"];
    EXPECT_TRUE(error.starts_with(c.cause)) << error;
    EXPECT_EQ(filesIn(challengeDir(c.site)), 0u);
    const auto history = records();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0]["domain"], c.domain);
    EXPECT_EQ(history[0]["action"], "issue");
    EXPECT_EQ(history[0]["status"], "failed");
    EXPECT_EQ("Let's Encrypt 申请失败: " + history[0]["message"].get<std::string>(), error);
  }
  EXPECT_FALSE(configCopy().sites[0].ssl.enabled);
}

// Site code owns its folder: a link it plants on the way to the challenge
// folder must not have the panel write there as root.
TEST_F(AcmeReal, APlantedLinkOnTheChallengePathIsRefused) {
  addSite("planted", "planted.test");
  const fs::path site = configCopy().wwwDir(root) / "planted";
  const fs::path outside = keys.path() / "elsewhere";
  fs::create_directories(outside);
  const fs::path cases[] = {site / ".well-known", site / ".well-known" / "acme-challenge"};
  for (const auto& link : cases) {
    SCOPED_TRACE(link);
    fs::remove_all(site / ".well-known");
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside, link);
    auto res = issue({{"domain", "planted.test"}});
    EXPECT_EQ(res.status, 502) << res.body;
    EXPECT_EQ(res.json()["error"], "Let's Encrypt 申请失败: 创建校验目录失败: " + link.string() +
                                       " 是符号链接，校验文件不会写到链接所指之处");
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

TEST_F(AcmeReal, TheSecondAuthorityNeedsItsBinding) {
  ASSERT_NO_FATAL_FAILURE(startNginx());
  const std::string id = addSite("bound", "eab.test");
  ASSERT_NO_FATAL_FAILURE(deploySelfSigned("eab.test"));
  // The settings name the authority and a key identifier.
  auto res = client().put(
      "/api/certs/settings",
      json::write({{"provider", "ZeroSSL"}, {"eabKid", certtest::kEabKid}, {"daysBefore", 30}}));
  ASSERT_EQ(res.status, 200) << res.body;

  struct Case {
    std::string hmac;
    std::string error;  // the start of the answer's error
  };
  const Case failures[] = {
      {"", "ZeroSSL 申请失败: ZeroSSL 需要 EAB 凭据（KID 与 HMAC Key），请在证书设置中填写"},
      {"@@@", "ZeroSSL 申请失败: EAB HMAC Key 不是合法的 Base64 字符串"},
      {"c2VjcmV0LW5vdC1rbm93bg", "ZeroSSL 申请失败: ZeroSSL 账户注册失败: "},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.hmac);
    res = issue({{"domain", "eab.test"}, {"eabHmac", c.hmac}});
    EXPECT_EQ(res.status, 502) << res.body;
    EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with(c.error)) << res.body;
  }

  // The key in the other alphabet, with padding, is the same key.
  res = issue({{"domain", "eab.test"}, {"eabHmac", certtest::kEabKeyStd}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(res.json()["message"].get<std::string>().starts_with("ZeroSSL 证书申请成功"))
      << res.body;
  const auto site = *configCopy().findSite(id);
  EXPECT_EQ(site.ssl.eabKid, certtest::kEabKid);
  EXPECT_EQ(site.ssl.eabHmac, certtest::kEabKeyStd);
  EXPECT_EQ(records()[0]["provider"], "zerossl");
  std::string seen;
  EXPECT_TRUE(
      servesWithRoot("eab.test", PebbleWorld::get().issuingRoot(true), "<h1>bound</h1>", seen))
      << seen;

  // Renewal takes the site's own binding.
  res = check();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已检查 1 个证书，续期 1 个");
}

TEST_F(AcmeReal, OneRenewalPassAtATime) {
  ASSERT_NO_FATAL_FAILURE(startNginx());
  for (const std::string name : {"c1", "c2"}) {
    addSite(name, name + ".test");
    ASSERT_NO_FATAL_FAILURE(deploySelfSigned(name + ".test"));
    auto res = issue({{"domain", name + ".test"}});
    ASSERT_EQ(res.status, 200) << res.body;
  }
  const std::string busy = "已检查 0 个证书，续期 0 个；已有续期任务正在执行";
  // Two checks sent together: one runs the pass, the other answers at
  // once. Should the second only arrive after the first pass, try again.
  bool sawBusy = false;
  for (int round = 0; round < 3 && !sawBusy; ++round) {
    auto a = std::async(std::launch::async, [&] { return check(); });
    auto b = std::async(std::launch::async, [&] { return check(); });
    const auto ra = a.get();
    const auto rb = b.get();
    ASSERT_EQ(ra.status, 200) << ra.body;
    ASSERT_EQ(rb.status, 200) << rb.body;
    std::multiset<std::string> got = {ra.json()["message"], rb.json()["message"]};
    if (got.count(busy) == 1) {
      sawBusy = true;
      EXPECT_EQ(got.count("已检查 2 个证书，续期 2 个"), 1u);
    } else {
      EXPECT_EQ(got.count(busy), 0u) << "both checks were refused";
    }
  }
  EXPECT_TRUE(sawBusy);
}

}  // namespace
}  // namespace vq::server::stacktest
