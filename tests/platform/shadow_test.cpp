/*
 * Runs replaceHash over a small shadow text held in memory and compares the whole returned text,
 * so a change to a neighbouring line fails as surely as a wrong hash. Refusals come back as an
 * error instead of text.
 */
#include "platform/posix/shadow.h"

#include <gtest/gtest.h>

namespace vq::platform::shadow {
namespace {

// The longer name vqtest12 stands before vqtest1, so a lookup by prefix would stop at the wrong
// line.
constexpr std::string_view kFile =
    "root:*:20228:0:99999:7:::\n"
    "vqtest12:!:20000:0:99999:7:::\n"
    "vqtest1:$y$old:20000:0:99999:7:::\n"
    "short:x\n"
    "nofinal:!:1:::::";

struct Case {
  const char* what;
  std::string_view text;
  std::string_view user;
  std::string want;  // empty: refused
};

TEST(ShadowText, ReplacesOnlyTheNamedAccount) {
  const Case cases[] = {
      {"an account whose name is another's prefix is left alone", kFile, "vqtest1",
       "root:*:20228:0:99999:7:::\n"
       "vqtest12:!:20000:0:99999:7:::\n"
       "vqtest1:$y$new:20500:0:99999:7:::\n"
       "short:x\n"
       "nofinal:!:1:::::"},
      {"a line with two fields keeps two", kFile, "short",
       "root:*:20228:0:99999:7:::\n"
       "vqtest12:!:20000:0:99999:7:::\n"
       "vqtest1:$y$old:20000:0:99999:7:::\n"
       "short:$y$new\n"
       "nofinal:!:1:::::"},
      {"the last line without a line end stays without", kFile, "nofinal",
       "root:*:20228:0:99999:7:::\n"
       "vqtest12:!:20000:0:99999:7:::\n"
       "vqtest1:$y$old:20000:0:99999:7:::\n"
       "short:x\n"
       "nofinal:$y$new:20500:::::"},
      {"no such account", kFile, "vqtest", ""},
      {"a prefix of a name is no account", kFile, "roo", ""},
      {"an empty name", kFile, "", ""},
      {"an empty file", "", "root", ""},
  };
  for (const auto& c : cases) {
    // Field two takes the hash and field three the day 20500, but a line with only two fields gets
    // no day.
    auto got = replaceHash(c.text, c.user, "$y$new", 20500);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
  EXPECT_TRUE(replaceHash(kFile, "nobody", "$y$new", 1).error().is(kNoEntry));
}

// A colon separates fields and a newline separates accounts. Root exists in the text, so the
// refusal comes from the hash.
TEST(ShadowText, RefusesAHashThatWouldSplitTheLine) {
  EXPECT_FALSE(replaceHash(kFile, "root", "a:b", 1));
  EXPECT_FALSE(replaceHash(kFile, "root", "a\nb", 1));
}

}  // namespace
}  // namespace vq::platform::shadow
