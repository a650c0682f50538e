// The firewall's query and cookie rules against Debian's nginx: every
// pattern is refused as sent, percent-encoded, in mixed letter case and
// encoded twice, and ordinary queries and cookies still pass.
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

// The pattern instances a client would send: a blank where the rule has a
// wildcard between words.
const char* const kQueryAttacks[] = {
    "union all select",
    "select a from",
    "information_schema",
    "sleep(5)",
    "benchmark(9,md5(1))",
    "updatexml(1,2)",
    "extractvalue(1,2)",
    "<script>x",
    "javascript:x",
    "onerror=x",
    "onload=x",
    "eval(x)",
    "alert(1)",
};
const char* const kCookieAttacks[] = {
    "union all select", "select a from", "information_schema", "sleep(5)", "benchmark(9,md5(1))",
    "<script>x",        "javascript:x",  "onerror=x",          "onload=x", "eval(x)",
    "../etc",
};

std::string hexByte(unsigned char c, bool upper) {
  return upper ? fmt::format("%{:02X}", c) : fmt::format("%{:02x}", c);
}

// What a browser sends: letters and digits as they are, a blank as '+',
// everything else encoded.
std::string formEncoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      out += hexByte(c, true);
  }
  return out;
}

// Every byte encoded, the letters too, with lower-case digits.
std::string fullyEncoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += hexByte(c, false);
  return out;
}

// Letters in alternating case, the rest encoded with mixed-case digits.
std::string mixedCase(std::string_view s) {
  std::string out;
  bool up = false;
  for (unsigned char c : s) {
    up = !up;
    if (std::isalpha(c))
      out.push_back(static_cast<char>(up ? std::toupper(c) : c));
    else if (c == ' ')
      out += "%20";
    else
      out += hexByte(c, up);
  }
  return out;
}

// Encoded, and the '%' of each escape encoded again.
std::string doubleEncoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c))
      out.push_back(static_cast<char>(c));
    else
      out += "%25" + fmt::format("{:02X}", c);
  }
  return out;
}

struct Form {
  const char* name;
  std::string (*make)(std::string_view);
};
const Form kForms[] = {
    // As typed, but a blank as '+': a request line has no room for blanks.
    {"plain",
     [](std::string_view s) {
       std::string out(s);
       for (char& ch : out)
         if (ch == ' ') ch = '+';
       return out;
     }},
    {"encoded", formEncoded},
    {"fully encoded", fullyEncoded},
    {"mixed case", mixedCase},
    {"double encoded", doubleEncoded},
};

// Ordinary traffic that must pass.
const char* const kOrdinaryQueries[] = {
    "q=hello+world",
    "q=select",
    "q=Select+a+colour",
    "q=union+station",
    "q=from+here+to+there",
    "q=script+writing",
    "q=%E4%B8%AD%E6%96%87%E6%90%9C%E7%B4%A2",  // 中文搜索
    "q=%3Cb%3Ebold%3C%2Fb%3E",
    "q=C%2B%2B+tutorial",
    "email=a%40example.com&page=2&sort=desc",
    "q=evaluation+%28draft%29",
    "redirect=%2Fhome%2Findex.html",
};
const char* const kOrdinaryCookies[] = {
    "lang=zh-CN; theme=dark",
    "q=%E4%B8%AD%E6%96%87",
    "session=abc123; path=selection",
};

class WafEncoded : public WithComponents {
 protected:
  void configure(vq::config::Config& c) override { c.waf.enabled = true; }

  test::HttpResponse fetch(const std::string& target, const std::string& cookie = {}) {
    test::HttpRequest req;
    req.target = target;
    req.headers = {{"Host", "enc.test"}, {"User-Agent", "Mozilla/5.0"}};
    if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
    req.timeout = 10s;
    return test::sendRequest(static_cast<uint16_t>(sitePort), req);
  }
  std::string errorLog() { return readAll(configCopy().logsDir(root) / "nginx-error.log"); }

  int sitePort = 0;
};

TEST_F(WafEncoded, EncodedPatternsAreRefusedAndOrdinaryQueriesPass) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  sitePort = otherFreePort();
  auto c = client();
  auto res = c.post("/api/services/nginx/start", "");
  ASSERT_EQ(res.status, 200) << res.body << "\n" << readAll(mgr->logFile("nginx"));
  // Each reload is through once only workers started since the change are
  // left: the checks below must not meet an old one.
  auto mark = nginxMark();
  res = c.post("/api/sites",
               R"({"name":"enc","domain":"enc.test","port":)" + std::to_string(sitePort) + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(nginxWorkersSince(mark)) << readAll(mgr->logFile("nginx"));
  const std::string id = res.json()["site"]["id"];
  mark = nginxMark();
  res = c.put("/api/waf/defend", R"({"id":")" + id + R"(","defend":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(nginxWorkersSince(mark)) << readAll(mgr->logFile("nginx"));
  ASSERT_EQ(fetch("/?q=%3Cscript%3E").status, 403) << errorLog();

  for (const char* attack : kQueryAttacks) {
    for (const auto& form : kForms) {
      std::string sent = form.make(attack);
      EXPECT_EQ(fetch("/?q=" + sent + "&page=1").status, 403) << form.name << ": ?q=" << sent;
    }
  }
  for (const char* attack : kCookieAttacks) {
    for (const auto& form : kForms) {
      std::string sent = form.make(attack);
      EXPECT_EQ(fetch("/", "pref=" + sent).status, 403) << form.name << ": cookie " << sent;
    }
  }
  for (const char* query : kOrdinaryQueries)
    EXPECT_EQ(fetch(std::string("/?") + query).status, 200) << query << "\n" << errorLog();
  for (const char* cookie : kOrdinaryCookies) EXPECT_EQ(fetch("/", cookie).status, 200) << cookie;
}

}  // namespace
}  // namespace vq::server::stacktest
