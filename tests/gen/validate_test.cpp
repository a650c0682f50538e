// Checks of values that go into component files, and the guarantee that an
// unchecked value still cannot leave its directive.

#include "gen/validate.h"
#include "gen/gen.h"
#include "gen_test_util.h"

namespace vq::gen {
namespace {

// Accepted texts with the form an Nginx line gets; refused ones print empty.
TEST(ValidDenyIP, Table) {
  struct Case {
    std::string text;
    std::string printed;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3.4/24", "1.2.3.4/24"},
      {"1.2.3.4/33", ""},
      {"1.2.3.4/", ""},
      {"::1/128", "::1/128"},
      {"::1/129", ""},
      {"2a", ""},
      {"10.0.0.0/8/1", ""},
      {"1.2.3.4;", ""},
      {"01.2.3.4", ""},
      {"example.com", ""},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"::", "::"},
      {"fe80::1", "fe80::1"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
      {":1::", ""},
      {"1:", ""},
      {"12345::", ""},
      {"1.2.3.4/0032", "1.2.3.4/32"},
      {" 1.2.3.4", ""},
      {"1.2.3.4/2a", ""},
      {"", ""},
      {"1.2.3.4/-1", ""},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"0:0:0:0:0:0:0:0/0", "::/0"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"fe80::0001:00", "fe80::1:0"},
      {"10.0.0.0/08", "10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validDenyIP(c.text), !c.printed.empty()) << c.text;
    EXPECT_EQ(denyIPText(c.text), c.printed) << c.text;
  }
}

TEST(Validate, SiteDomain) {
  // Line breaks separate names as blanks do.
  for (std::string good : {"a.test", "a.test, *.b.test;c.test", "xn--fsqu00a.xn--fiqs8s", "_x.test",
                           "", "a\nb", "a\r\nb"}) {
    EXPECT_TRUE(validateSiteDomain(good)) << good;
  }
  for (std::string bad :
       {"a{b", "a}", "a\"b", "a'b", "a\\b", "a#b", "a$b", "~^x$", "a\tb", "a\vb"}) {
    auto st = validateSiteDomain(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().message.starts_with("域名不合法: ")) << st.error().message;
  }
  // Only names Nginx takes for server_name: one wildcard at the start or
  // the end, no empty label, addresses (IPv6 in brackets).
  for (std::string good : {"*.a.test", ".a.test", "a.*", "[::1]", "[2001:db8::1]", "127.0.0.1",
                           "fqdn.test.", "A-b_C.test", "_", "x.test *.y.test"}) {
    EXPECT_TRUE(validateSiteDomain(good)) << good;
  }
  const struct {
    std::string domain, piece;
  } refused[] = {
      {"*", "*"},
      {"a.test *", "*"},
      {"*.", "*."},
      {".", "."},
      {"a..b", "a..b"},
      {"..", ".."},
      {"*.a.*", "*.a.*"},
      {"www.*.com", "www.*.com"},
      {"a*b", "a*b"},
      {"a/b", "a/b"},
      {"../../../tmp/evil", "../../../tmp/evil"},
      {"a:80", "a:80"},
      {"::1", "::1"},
      {"[::1", "[::1"},
      {"[]", "[]"},
      {"[a.b]", "[a.b]"},
      {"a.test.*.", "a.test.*."},
      {"a..", "a.."},
      {".*", ".*"},
      {"*.*", "*.*"},
  };
  for (const auto& k : refused) {
    auto st = validateSiteDomain(k.domain);
    ASSERT_FALSE(st) << k.domain;
    EXPECT_EQ(st.error().message, "域名不合法: " + k.piece);
  }
  // A Unicode name matches nothing browsers send: its punycode form is asked for.
  for (std::string unicode : {"例子.中国", "a.test bücher.test"}) {
    auto st = validateSiteDomain(unicode);
    ASSERT_FALSE(st) << unicode;
    EXPECT_TRUE(st.error().message.starts_with("域名含非 ASCII 字符: "));
    EXPECT_NE(st.error().message.find("punycode"), std::string::npos);
  }
}

// No DNS name is longer: a label of 63 bytes and a name of 253 pass, one
// byte more is refused, naming the name.
TEST(Validate, DomainLengths) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // 253 bytes: four labels of 62 and dots, then one of 1.
  std::string name253;
  for (char c : {'b', 'c', 'd', 'e'}) name253.append(62, c).push_back('.');
  name253.push_back('f');
  ASSERT_EQ(name253.size(), 253u);
  for (const std::string& good :
       {label63 + ".test", name253, "*." + label63, "x.test " + name253}) {
    EXPECT_TRUE(validateSiteDomain(good)) << good;
  }
  const struct {
    std::string domain, piece;
  } refused[] = {
      {label64 + ".test", label64 + ".test"},
      {"www." + label64, "www." + label64},
      {"ok.test " + name253 + "g", name253 + "g"},
      {"*." + label64, "*." + label64},
  };
  for (const auto& k : refused) {
    auto st = validateSiteDomain(k.domain);
    ASSERT_FALSE(st) << k.domain;
    EXPECT_EQ(st.error().message,
              "域名过长（每段最多 63 个字符，全长最多 253 个字符）: " + k.piece);
  }
}

TEST(Validate, Sections) {
  auto nginx = [](std::string size) {
    config::Nginx n;
    n.clientMaxBodySize = size;
    return bool(validateNginxSection(n));
  };
  EXPECT_TRUE(nginx("64m"));
  EXPECT_TRUE(nginx("1024"));
  EXPECT_TRUE(nginx("2G"));
  EXPECT_TRUE(nginx(""));  // a section body without the key: the directive is left out
  EXPECT_FALSE(nginx("64mb"));
  EXPECT_FALSE(nginx("64m;"));
  EXPECT_FALSE(nginx("64m }"));

  auto php = [](std::string size, std::string tz) {
    config::PHP p;
    p.memoryLimit = size;
    p.timezone = tz;
    return bool(validatePHPSection(p));
  };
  EXPECT_TRUE(php("256M", "Asia/Shanghai"));
  EXPECT_TRUE(php("-1", "Etc/GMT+8"));
  EXPECT_TRUE(php("", ""));  // a section body without the keys stores empty texts
  EXPECT_FALSE(php("256M\nx=1", "UTC"));
  EXPECT_FALSE(php("256MB", "UTC"));
  EXPECT_FALSE(php("1G", "Asia/Shanghai\""));

  auto mysql = [](std::string pool) {
    config::MySQL m;
    m.bufferPool = pool;
    return bool(validateMySQLSection(m));
  };
  EXPECT_TRUE(mysql("128M"));
  EXPECT_TRUE(mysql("1073741824"));
  EXPECT_TRUE(mysql(""));  // a section body without the key: the line is left out
  EXPECT_FALSE(mysql("128M\nskip-grant-tables"));

  auto redis = [](std::string mem, std::string policy) {
    config::Redis r;
    r.maxMemory = mem;
    r.policy = policy;
    r.password = "any \"thing\"\n";
    return bool(validateRedisSection(r));
  };
  EXPECT_TRUE(redis("", ""));
  EXPECT_TRUE(redis("", "allkeys-lru"));
  EXPECT_TRUE(redis("256mb", "noeviction"));
  EXPECT_TRUE(redis("1GB", "volatile-ttl"));
  EXPECT_FALSE(redis("256mb", ""));
  EXPECT_FALSE(redis("lots", "allkeys-lru"));
  EXPECT_FALSE(redis("", "lru"));
}

// A value that reached the configuration unchecked still stays one token.
TEST(Escaping, ValuesStayInsideTheirDirective) {
  config::Config cfg = config::defaultConfig();
  cfg.nginx.clientMaxBodySize = "1m; } server { listen 1";
  auto main = nginxMainText("/r", cfg);
  EXPECT_NE(main.find("client_max_body_size \"1m; } server { listen 1\";\n"), std::string::npos);

  config::Site s;
  s.name = "n\n}";
  s.domain = "a";
  auto site = siteConfText("/r", cfg, s);
  EXPECT_NE(site.find("    # 网站: n }\n"), std::string::npos);
}

}  // namespace
}  // namespace vq::gen
