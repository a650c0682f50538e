#include "gen/waf_rules.h"

#include <fmt/format.h>

#include <initializer_list>

namespace vq::gen {

namespace {

constexpr std::string_view kWildcard = ".*";
constexpr std::string_view kRegexSpecial = "\\^$.|?*+()[]{}";

// One character, sent as itself or percent-encoded (also twice or more:
// %253C is %3C once decoded).
std::string encodedChar(char c) {
  std::string plain;
  if (c == ' ') {
    plain = "\\s|\\+";
  } else {
    if (kRegexSpecial.find(c) != std::string_view::npos) plain.push_back('\\');
    plain.push_back(c);
  }
  return fmt::format("(?:{}|%(?:25)*{:02x})", plain, static_cast<unsigned char>(c));
}

std::string alternatives(std::initializer_list<std::string_view> patterns) {
  std::string out;
  for (auto p : patterns) {
    if (!out.empty()) out.push_back('|');
    out += wafEncodedPattern(p);
  }
  return out;
}

}  // namespace

std::string wafEncodedPattern(std::string_view pattern) {
  std::string out;
  const size_t gap = pattern.find(kWildcard);
  if (gap != std::string_view::npos && gap > 0) {
    // "a.*b" tried at every "a" scans the rest of the line for "b" each
    // time: quadratic in a query of many "a"s. The first "a" of a line is
    // enough (a "b" after a later one is after it too), so the match starts
    // at a line's start, skips what cannot begin "a" without giving it
    // back, and tries that one "a".
    const std::string head = wafEncodedPattern(pattern.substr(0, gap));
    out = fmt::format("(?m:^)(?>(?:(?!{0}).)*){0}", head);
    pattern.remove_prefix(gap);
  }
  while (!pattern.empty()) {
    if (pattern.starts_with(kWildcard)) {
      out += kWildcard;
      pattern.remove_prefix(kWildcard.size());
      continue;
    }
    out += encodedChar(pattern.front());
    pattern.remove_prefix(1);
  }
  return out;
}

std::string wafSqlArgsRegex() {
  return alternatives({"union.*select", "select.*from", "information_schema", "sleep(",
                       "benchmark(", "updatexml(", "extractvalue("});
}

std::string wafXssArgsRegex() {
  return alternatives({"<script", "javascript:", "onerror=", "onload=", "eval(", "alert("});
}

std::string wafCookieRegex() {
  return alternatives({"union.*select", "select.*from", "information_schema", "sleep(",
                       "benchmark(", "<script", "javascript:", "onerror=", "onload=", "eval(",
                       "../"});
}

}  // namespace vq::gen
