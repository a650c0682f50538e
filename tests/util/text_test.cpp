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
      {"\xc2\xa0y\xc2\xa0", "\xc2\xa0y\xc2\xa0"},  // no-break space is not ASCII space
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
