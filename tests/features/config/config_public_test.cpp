// No answer carries the administrator's password hash or a site's eabHmac,
// and the stored ones survive every save.
#include <string>

#include "config/config_json.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

// The prefix before the colon takes four characters, which the search below drops with substr(4),
// so a reply that leaks just the hex digits fails too.
constexpr std::string_view kHash = "md5:0123456789abcdef0123456789abcdef";
constexpr std::string_view kHmac = "EAB-HMAC-never-in-a-reply";

class PublicConfig : public WithComponents {
 protected:
  // Both secrets are in place before the first request. The key id stands beside the HMAC because
  // replies must still show it.
  void configure(vq::config::Config& c) override {
    c.admin.passwordHash = std::string(kHash);
    vq::config::Site site;
    site.id = "s1";
    site.name = "secure";
    site.domain = "secure.test";
    site.root = (root / "www" / "secure").string();
    site.ssl.eabKid = "kid-1";
    site.ssl.eabHmac = std::string(kHmac);
    c.sites.push_back(site);
  }
};

TEST_F(PublicConfig, NoAnswerCarriesTheHashOrTheHmac) {
  auto c = client();
  const auto cfg = configCopy();
  // Ports are sent back unchanged because a section save without a valid port is refused. The last
  // call is a refused save, so an error reply is searched as well.
  struct Call {
    std::string method, target, body;
    // True where a 200 reply must hold the configuration under "config"; the other replies are
    // only searched as text.
    bool carriesConfig;
  } calls[] = {
      {"GET", "/api/config", "", true},
      {"PUT", "/api/config/theme", R"({"theme":"dark"})", true},
      {"PUT", "/api/config/nginx",
       fmt::format(R"({{"port":{},"clientMaxBodySize":"64m"}})", cfg.nginx.port), true},
      {"PUT", "/api/config/php", fmt::format(R"({{"port":{}}})", cfg.php.port), true},
      {"PUT", "/api/config/mysql",
       fmt::format(R"({{"port":{},"bufferPool":"64M"}})", cfg.mysql.port), true},
      {"PUT", "/api/config/redis",
       fmt::format(R"({{"port":{},"policy":"noeviction"}})", cfg.redis.port), true},
      {"PUT", "/api/config/java", R"({"jdkDir":"jdk8"})", true},
      {"PUT", "/api/config/tomcat", fmt::format(R"({{"port":{}}})", cfg.tomcat.port), true},
      {"PUT", "/api/config/panel", R"({"bind":"127.0.0.1","theme":"light"})", true},
      {"PUT", "/api/config/waf", R"({"enabled":true,"defendSites":["s1"]})", true},
      {"GET", "/api/config/file?name=nginx", "", false},
      {"GET", "/api/services", "", false},
      {"POST", "/api/services/nginx/test", "", false},
      {"PUT", "/api/config/panel", "{}", false},
  };
  for (const auto& k : calls) {
    auto res = c.request(k.method, k.target, k.body);
    // Without a real reply the searches below would pass on an empty body and prove nothing.
    ASSERT_NE(res.status, 0) << k.target;
    if (k.carriesConfig) {
      ASSERT_EQ(res.status, 200) << k.method << " " << k.target << " " << res.body;
      auto j = res.json();
      // The hash keeps its key with an empty value, while eabHmac loses its key altogether.
      EXPECT_EQ(j["config"]["admin"]["passwordHash"], "") << k.target;
      EXPECT_EQ(j["config"]["admin"]["username"], "admin") << k.target;
      auto site = j["config"]["sites"][0];
      EXPECT_FALSE(site["ssl"].contains("eabHmac")) << k.target;
      EXPECT_EQ(site["ssl"]["eabKid"], "kid-1") << k.target;
    }
    // Searching the raw body also finds a secret under an unexpected key or inside quoted file
    // text.
    EXPECT_EQ(res.body.find(kHash.substr(4)), std::string::npos) << k.method << " " << k.target;
    EXPECT_EQ(res.body.find(kHmac), std::string::npos) << k.method << " " << k.target;
  }
  // The stored secrets stay, in memory and in the file.
  EXPECT_EQ(configCopy().admin.passwordHash, kHash);
  EXPECT_EQ(configCopy().sites[0].ssl.eabHmac, kHmac);
  // The waf call named s1 in defendSites, so this shows that a save changed the very site record
  // whose HMAC survived.
  EXPECT_TRUE(configCopy().sites[0].defend);
  const std::string file = readAll(vq::config::configFile(root));
  EXPECT_NE(file.find(kHmac), std::string::npos);
}

}  // namespace
}  // namespace vq::server::stacktest
