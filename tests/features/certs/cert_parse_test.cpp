// Reading certificates and keys made by openssl, and the names around
// them.

#include <gtest/gtest.h>

#include "features/certs/cert_names.h"
#include "features/certs/cert_parse.h"
#include "features/certs/openssl_cli.h"
#include "platform/os.h"

#include <algorithm>
#include "support/temp_dir.h"

namespace vq::server::certtest {
namespace {

using namespace std::chrono_literals;

class CertParse : public ::testing::Test {
 protected:
  test::TempDir dir{"vq-certparse"};
  OpenSSL ssl{dir.path()};
};

TEST_F(CertParse, EveryKeyFormThatCanSignMatchesItsCertificate) {
  struct Case {
    const char* name;
    const char* newkey;
    bool traditional;  // PKCS#1 / SEC 1 instead of PKCS#8
  };
  const Case cases[] = {
      {"rsa8", "rsa:2048", false},
      {"rsa1", "rsa:2048", true},
      {"ec8", "ec -pkeyopt ec_paramgen_curve:P-256", false},
      {"sec1", "ec -pkeyopt ec_paramgen_curve:P-384", true},
      {"ed", "ed25519", false},
  };
  std::vector<Pem> made;
  for (const auto& c : cases) {
    Pem pem = ssl.selfSigned(c.name, c.newkey, std::string(c.name) + ".example.test");
    if (c.traditional) pem.key = ssl.traditionalKey(c.name);
    made.push_back(pem);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto cert = features::certs::parseCertPEM(made[i].cert);
    ASSERT_TRUE(cert) << cases[i].name << ": " << cert.error().message;
    EXPECT_EQ(cert->info.subject, std::string(cases[i].name) + ".example.test");
    ASSERT_TRUE(cert->info.dnsNames) << cases[i].name;
    EXPECT_EQ(*cert->info.dnsNames, std::vector<std::string>{cert->info.subject});
    auto key = features::certs::parsePrivateKeyPEM(made[i].key);
    ASSERT_TRUE(key) << cases[i].name << ": " << key.error().message;
    for (size_t j = 0; j < std::size(cases); ++j) {
      auto other = features::certs::parsePrivateKeyPEM(made[j].key);
      ASSERT_TRUE(other);
      EXPECT_EQ(features::certs::publicKeysEqual(cert->publicKey.get(), other->get()), i == j)
          << cases[i].name << " with the key of " << cases[j].name;
    }
  }
}

TEST_F(CertParse, KeysThatCannotSignOrDoNotParseAreSkipped) {
  ASSERT_TRUE(ssl.run("genpkey -algorithm X25519 -out x25519.key"));
  const Pem rsa = ssl.selfSigned("rsa", "rsa:2048", "a.test");
  const std::string x25519 = ssl.read("x25519.key");
  const std::string damaged =
      "-----BEGIN RSA PRIVATE "
      "KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
      "-----END RSA PRIVATE KEY-----\n";
  const std::string keyMessage = "无法解析私钥内容（支持 PKCS#1 / PKCS#8 / EC 格式）";
  struct Case {
    const char* what;
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"X25519 alone", x25519, false},
      {"a certificate only", rsa.cert, false},
      {"a damaged PKCS#1 block", damaged, false},
      {"X25519, then a usable key", x25519 + rsa.key, true},
      {"a damaged block, then a usable key", damaged + rsa.key, true},
      {"text around the key", "key follows\n" + rsa.key + "trailer\n", true},
  };
  for (const auto& c : cases) {
    auto key = features::certs::parsePrivateKeyPEM(c.text);
    EXPECT_EQ(key.has_value(), c.parses) << c.what;
    if (!key) {
      EXPECT_EQ(key.error().message, keyMessage) << c.what;
    }
  }
}

TEST_F(CertParse, TheFirstCertificateBlockDecides) {
  const Pem good = ssl.selfSigned("good", "rsa:2048", "good.test");
  const Pem other = ssl.selfSigned("other", "ed25519", "other.test");
  // Sound Base64 of a certificate with its body cut short.
  const std::string cut =
      "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";

  auto keyFirst = features::certs::parseCertPEM(good.key + good.cert + other.cert);
  ASSERT_TRUE(keyFirst) << keyFirst.error().message;
  EXPECT_EQ(keyFirst->info.subject, "good.test");

  auto damagedFirst = features::certs::parseCertPEM(cut + good.cert);
  ASSERT_FALSE(damagedFirst);
  EXPECT_TRUE(damagedFirst.error().message.starts_with("证书内容解析失败: "))
      << damagedFirst.error().message;

  for (const std::string& none : {std::string(), good.key, std::string("not pem at all")}) {
    auto r = features::certs::parseCertPEM(none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "未找到 CERTIFICATE 内容，请粘贴 PEM 格式证书");
  }
}

TEST_F(CertParse, StatusFollowsTheDaysLeft) {
  const Pem cert = ssl.selfSigned("c", "ec -pkeyopt ec_paramgen_curve:P-256", "c.test", 40);
  auto parsed = features::certs::parseCertPEM(cert.cert);
  ASSERT_TRUE(parsed);
  const auto end = parsed->info.notAfterTime;
  struct Case {
    std::chrono::system_clock::duration before;  // now = notAfter - before
    int64_t days;
    const char* status;
  };
  const Case cases[] = {
      {31 * 24h + 1h, 31, "valid"}, {30 * 24h + 1h, 30, "expiring"}, {23h, 0, "expiring"},
      {-1h, -1, "expired"},         {-49h, -3, "expired"},
  };
  for (const auto& c : cases) {
    auto at = features::certs::parseCertPEM(cert.cert, end - c.before);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->info.daysLeft, c.days) << c.status;
    EXPECT_EQ(features::certs::certStatus(Result<std::string>(cert.cert), end - c.before),
              c.status);
  }
  EXPECT_EQ(features::certs::certStatus(fail("gone")), "none");
  EXPECT_EQ(features::certs::certStatus(Result<std::string>("junk")), "invalid");
  EXPECT_FALSE(parsed->info.serial.empty());
  EXPECT_TRUE(std::all_of(parsed->info.serial.begin(), parsed->info.serial.end(), ::isdigit));
}

TEST(CertNames, Tables) {
  EXPECT_EQ(features::certs::splitDomains(" a.test\r\nb.test;;c.test"),
            (std::vector<std::string>{"a.test", "b.test", "c.test"}));
  EXPECT_EQ(features::certs::splitDomains("a.test, b.test;c.test\t"),
            (std::vector<std::string>{"a.test", "b.test", "c.test"}));
  EXPECT_TRUE(features::certs::splitDomains(" ,; \n").empty());

  const std::pair<const char*, const char*> bases[] = {
      {"*.Example.COM", "_wildcard_.example.com"},
      {" a.test ", "a.test"},
      {"../x/y\\z:1", "._2e__2f_x_2f_y_5c_z_3a_1"},
      {"a...b", "a._2e_.b"},
      {"_wildcard_.x", "_5f_wildcard_5f_.x"},
      // Windows opens the device for any file named after one before a
      // dot; POSIX stores the name as given, so files there keep theirs.
      {"CON.example.com", platform::isWindows() ? "_con.example.com" : "con.example.com"},
      {"lpt1.example.com", platform::isWindows() ? "_lpt1.example.com" : "lpt1.example.com"},
      {"console.example.com", "console.example.com"},
  };
  for (const auto& [in, out] : bases) EXPECT_EQ(features::certs::certFileBase(in), out) << in;
  // Domains that once shared a file each have their own.
  const std::pair<const char*, const char*> apart[] = {
      {"*.x.test", "_wildcard_.x.test"},
      {"con.example.com", "_con.example.com"},
      {"a_b.test", "a b.test"},
      {"a:b", "a/b"},
      {"a..b", "a_.b"},
      {"_.test", "_5f_.test"},
  };
  for (const auto& [a, b] : apart) {
    EXPECT_NE(features::certs::certFileBase(a), features::certs::certFileBase(b)) << a << " " << b;
  }

  const std::pair<const char*, const char*> labels[] = {
      {"", "—"},
      {" ZeroSSL ", "ZeroSSL"},
      {"LetsEncrypt", "Let's Encrypt"},
      {"manual", "手动上传"},
      {"acme-x", "acme-x"},
  };
  for (const auto& [in, out] : labels) EXPECT_EQ(features::certs::providerLabel(in), out) << in;

  EXPECT_TRUE(features::certs::sameRel(" panel\\certs\\a.pem ", "panel/certs/a.pem"));
  EXPECT_FALSE(features::certs::sameRel("panel/certs/A.pem", "panel/certs/a.pem"));

  EXPECT_EQ(features::certs::normalizePEM("x\r\ny\r\n\r\n"), "x\ny\n");
  EXPECT_EQ(features::certs::normalizePEM("x"), "x\n");
}

}  // namespace
}  // namespace vq::server::certtest
