// The web firewall's patterns matched by PCRE2 with Nginx's options (~*:
// case-insensitive): each matches exactly what the plain form of the
// pattern matches, and a long query costs steps in proportion to its
// length, counted (PCRE2 calls back at every item it tries) rather than
// timed.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gen/waf_rules.h"

namespace vq::gen {
namespace {

// A pattern compiled as Nginx's ~* compiles it; with counted set, PCRE2
// calls back before each item it tries, and those calls are the steps.
class Regex {
 public:
  explicit Regex(const std::string& pattern, bool counted = false) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    re_ =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_CASELESS | (counted ? PCRE2_AUTO_CALLOUT : 0), &code, &offset, nullptr);
    ctx_ = pcre2_match_context_create(nullptr);
    pcre2_set_callout(ctx_, &Regex::step, this);
  }
  ~Regex() {
    pcre2_match_context_free(ctx_);
    pcre2_code_free(re_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  bool compiled() const { return re_ != nullptr; }

  // 1 on a match, 0 on none, PCRE2_ERROR_CALLOUT when more than limit steps
  // were needed.
  int match(const std::string& text, uint64_t limit = UINT64_MAX) {
    steps_ = 0;
    limit_ = limit;
    auto* data = pcre2_match_data_create_from_pattern(re_, nullptr);
    const int rc =
        pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, ctx_);
    pcre2_match_data_free(data);
    return rc >= 0 ? 1 : rc == PCRE2_ERROR_NOMATCH ? 0 : rc;
  }

 private:
  static int step(pcre2_callout_block*, void* self) {
    auto* r = static_cast<Regex*>(self);
    return ++r->steps_ > r->limit_ ? PCRE2_ERROR_CALLOUT : 0;
  }

  pcre2_code* re_ = nullptr;
  pcre2_match_context* ctx_ = nullptr;
  uint64_t steps_ = 0;
  uint64_t limit_ = UINT64_MAX;
};

// The pattern as written before: each side encoded, a plain ".*" between.
std::string plainForm(std::string_view pattern) {
  const size_t gap = pattern.find(".*");
  if (gap == std::string_view::npos) return wafEncodedPattern(pattern);
  return wafEncodedPattern(pattern.substr(0, gap)) + ".*" +
         wafEncodedPattern(pattern.substr(gap + 2));
}

std::string repeated(std::string_view piece, size_t bytes) {
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

const char* const kWildcardPatterns[] = {"union.*select", "select.*from"};

TEST(WafPatternSteps, WildcardPatternsMatchWhatThePlainFormMatches) {
  const std::vector<std::string> texts = {
      "q=union+select+1",
      "q=UNION%20ALL%20SELECT",
      "q=%75nion%2Bselect",
      "q=%2575nion+%2573elect",
      "q=union",
      "q=select",
      "q=select+union",
      "q=union+union+select",
      "q=selectunion",
      "q=unionselect",
      "q=uniounion+select",
      "q=%75%6e%69%6f%6e+%73%65%6c%65%63%74",
      "q=select+a+from+b",
      "q=from+select",
      "q=sel%65ct+x+fr%6Fm",
      "a=union\nb=select",
      "a=union\nb=union+select",
      "a=select\nunion+select",
      "q=union+station&r=selection",
      "q=%%75nion+select",
      "q=%25%75nion+select",
      "q=u%6eio%6e+%53ELECT",
      "",
      "union select",
      repeated("union", 2048),
      repeated("union", 2048) + "select",
      repeated("select", 2048) + "from",
      repeated("%75nion", 2048),
  };
  for (const char* pattern : kWildcardPatterns) {
    Regex now(wafEncodedPattern(pattern));
    Regex plain(plainForm(pattern));
    ASSERT_TRUE(now.compiled()) << wafEncodedPattern(pattern);
    ASSERT_TRUE(plain.compiled());
    for (const auto& text : texts) {
      EXPECT_EQ(now.match(text), plain.match(text)) << pattern << " on " << text.substr(0, 60);
    }
  }
}

TEST(WafPatternSteps, ALongQueryCostsStepsInProportionToItsLength) {
  // Per byte of the query, far below what the plain form spends on it.
  constexpr uint64_t kStepsPerByte = 400;
  const std::vector<std::string> queries = {
      "q=" + repeated("union", 8192),   "q=" + repeated("union+", 8192),
      "q=" + repeated("%75nion", 8192), "q=" + repeated("select", 8192),
      "q=" + repeated("%2525", 8192),   "q=" + repeated("a", 8192),
  };
  for (const std::string& whole : {wafSqlArgsRegex(), wafCookieRegex(), wafXssArgsRegex()}) {
    Regex re(whole, true);
    ASSERT_TRUE(re.compiled());
    for (const auto& q : queries) {
      const uint64_t limit = q.size() * kStepsPerByte;
      EXPECT_EQ(re.match(q, limit), 0) << q.substr(0, 20) << " x" << q.size();
    }
  }
  // The fixture shows the fault: the plain form needs more than the limit.
  Regex plain(plainForm("union.*select"), true);
  const std::string q = "q=" + repeated("union", 8192);
  EXPECT_EQ(plain.match(q, q.size() * kStepsPerByte), PCRE2_ERROR_CALLOUT);
}

}  // namespace
}  // namespace vq::gen
