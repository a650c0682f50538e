#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq {
namespace {

TEST(Text, TrimSpaceAndLowerAscii) {
  struct Case {
    std::string in, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b\t", "a b"},
      {"\nx\n", "x"},
      // Unicode's white space too: no-break, full-width (typed with a
      // Chinese input method), line separator, NEL, em space.
      {"\u00a0y\u00a0", "y"},
      {"\u3000admin\u3000", "admin"},
      {"\u2028\u0085 a\u2003", "a"},
      {"中 文", "中 文"},
      {"a\u200b", "a\u200b"},    // a zero-width space is not white space
      {"\xe3\x80", "\xe3\x80"},  // a cut-off full-width space is no character at all
      {"\x80\u3000", "\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.trimmed) << "[" << c.in << "]";
  EXPECT_EQ(lowerAscii("MbString.DLL 中文 Ä"), "mbstring.dll 中文 Ä");
  EXPECT_TRUE(equalFoldAscii("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalFoldAscii("Expect", "Expect "));
  EXPECT_FALSE(equalFoldAscii("Ä", "ä"));  // only ASCII letters fold
}

TEST(Text, SplitFileLines) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string in;
    Lines want;
  } cases[] = {
      {"", {""}},
      {"\n\n", {""}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\nb\n\n\n", {"a", "", "b"}},
      {"a\r\nb", {"a\r", "b"}},  // CR stays: the callers trim what they read
  };
  for (const auto& c : cases) EXPECT_EQ(splitFileLines(c.in), c.want) << "[" << c.in << "]";
}

}  // namespace
}  // namespace vq
