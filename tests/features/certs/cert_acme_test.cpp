// The parts of an ACME run that need no authority: the binding key's
// alphabets, the account key file, and which tokens may name a file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "features/certs/cert_acme.h"
#include "features/certs/cert_parse.h"
#include "features/certs/openssl_cli.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::features::certs {
namespace {

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(AcmeKeys, BindingKeysDecodeInEitherAlphabet) {
  // 47 bytes: the standard form needs one "=", and the two alphabets differ.
  const std::string url = "Vq2j2f9M-8iBrTQ3xSI5Fdx8jnhz2bUZbs3tgt4tKpTUynoKKRqPifJDWB_LKxs";
  const auto want = features::certs::decodeEABKey(url);
  ASSERT_TRUE(want.has_value()) << want.error().message;
  EXPECT_EQ(want->size(), 47u);
  const std::string same[] = {
      "Vq2j2f9M+8iBrTQ3xSI5Fdx8jnhz2bUZbs3tgt4tKpTUynoKKRqPifJDWB/LKxs=",
      "Vq2j2f9M-8iBrTQ3xSI5Fdx8jnhz2bUZbs3tgt4tKpTUynoKKRqPifJDWB_LKxs=",
      "  Vq2j2f9M+8iBrTQ3xSI5 Fdx8jnhz2bUZbs3tgt4tKpTUynoKKRqPifJDWB/LKxs\n",
  };
  for (const auto& text : same) {
    auto got = features::certs::decodeEABKey(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, *want) << text;
  }
  for (std::string bad : {"", "   ", "@@@@", "A", "QUJD=A==", "ab+_"}) {
    auto got = features::certs::decodeEABKey(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message, "EAB HMAC Key 不是合法的 Base64 字符串");
  }
}

TEST(AcmeKeys, BindingKeysWithUnusedBitsSetDecodeAsElsewhere) {
  // The bits of the last character past the last whole byte carry nothing;
  // common decoders drop them, so keys copied from their output work here.
  const struct {
    std::string text, bytes;
  } cases[] = {
      {"QQ", "A"},          {"QR", "A"},           {"QR==", "A"},      {"Q_", "C"},
      {"Q/==", "C"},        {"QUI", "AB"},         {"QUJ", "AB"},      {"QUJ=", "AB"},
      {"QUJD", "ABC"},      {"QUJDRA", "ABCD"},    {"QUJDRB", "ABCD"}, {"QUJDRP==", "ABCD"},
      {"QUJDREU", "ABCDE"}, {"QUJDREV=", "ABCDE"},
  };
  for (const auto& c : cases) {
    auto got = features::certs::decodeEABKey(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
  // What no decoder reads stays refused: a lone character, misplaced
  // padding, foreign characters.
  for (std::string bad : {"Q", "QQQQQ", "Q===", "=QQQ", "QR=A", "QR*"}) {
    auto got = features::certs::decodeEABKey(bad);
    EXPECT_FALSE(got.has_value()) << bad;
  }
}

TEST(AcmeKeys, OnlyBase64UrlTokensNameChallengeFiles) {
  for (std::string ok : {"abc", "A-z_09", "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0"}) {
    EXPECT_TRUE(features::certs::safeChallengeToken(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "..", "../index.html", "a/b", "a\\b", "a.b", "a b",
                                "a=", "a\nb", std::string("a\0b", 3), "Ä"}) {
    EXPECT_FALSE(features::certs::safeChallengeToken(bad)) << bad;
  }
}

TEST(AcmeKeys, AccountKeyIsMadeOnceAndKept) {
  test::TempDir dir("vq-acmekey");
  const std::filesystem::path path = features::certs::accountKeyPath(dir.path(), "letsencrypt");
  EXPECT_EQ(path, dir.path() / "panel/acme/account-letsencrypt.key");

  auto first = features::certs::loadOrCreateAccountKey(path);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  const std::string text = test::readAll(path);
  EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----")) << text;
  auto again = features::certs::loadOrCreateAccountKey(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(test::readAll(path), text);
  EXPECT_TRUE(features::certs::publicKeysEqual(first->get(), again->get()));

  // Text that is no key is replaced by a new key; an RSA key is refused.
  test::writeAll(path, "not a key\n");
  auto replaced = features::certs::loadOrCreateAccountKey(path);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(test::readAll(path), text);
  EXPECT_TRUE(features::certs::parsePrivateKeyPEM(test::readAll(path)).has_value());

  server::certtest::OpenSSL ssl(dir.path());
  const auto rsa = ssl.selfSigned("rsa", "rsa:2048", "rsa.test");
  test::writeAll(path, rsa.key);
  auto refused = features::certs::loadOrCreateAccountKey(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "ACME 账户密钥类型不是 EC，请删除后重试");
  EXPECT_EQ(test::readAll(path), rsa.key);
}

// Checks that need no authority fail before any request: the directory
// named here would refuse every connection.
TEST(AcmeRun, RefusesBeforeAskingTheAuthority) {
  test::TempDir dir("vq-acmerun");
  ::setenv("VQ_ACME_ZEROSSL_DIRECTORY", "https://127.0.0.1:1/dir", 1);
  struct Case {
    features::certs::AcmeRun run;
    std::string error;
  };
  const std::filesystem::path key = features::certs::accountKeyPath(dir.path(), "zerossl");
  const Case cases[] = {
      {{.domain = "a.test", .provider = "other"}, "不支持的证书机构: other"},
      {{.domain = "  ", .provider = "zerossl", .siteRoot = dir.path()}, "域名不能为空"},
      {{.domain = "a.test", .provider = "zerossl"}, "站点根目录为空，无法完成 HTTP-01 校验"},
      {{.domain = "a.test",
        .provider = " ZeroSSL ",
        .eabKid = "kid",
        .eabHmac = " ",
        .accountKey = key,
        .siteRoot = dir.path()},
       "ZeroSSL 需要 EAB 凭据（KID 与 HMAC Key），请在证书设置中填写"},
  };
  for (const auto& c : cases) {
    auto got = features::certs::issueACMECert(c.run);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().message, c.error);
  }
  ::unsetenv("VQ_ACME_ZEROSSL_DIRECTORY");
}

}  // namespace
}  // namespace vq::features::certs
