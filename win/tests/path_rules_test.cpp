#include <gtest/gtest.h>

#include "fileops/files_paths.h"
#include "platform/path_rules.h"
#include "support.h"

namespace vq::platform {

namespace fs = std::filesystem;
namespace {

// Elements as the platform's calls open them: trailing dots and blanks stay
// (the "\\?\" form keeps them), an element of dots and blanks alone is
// taken for the parent, and no element at all stays none.
TEST(PathRulesWin, ElementsAsTheSystemReadsThem) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},       {".", "."},         {"..", ".."},       {"...", ".."},
      {". .", ".."},  {"   ", ".."},      {"www.", "www."},   {"www. . ", "www. . "},
      {"a.b", "a.b"}, {" 目录", " 目录"}, {"目录 ", "目录 "}, {"..cache", "..cache"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(systemPathElement(in), want) << in;
}

TEST(PathRulesWin, ElementsCompareWithoutLetterCase) {
  EXPECT_TRUE(samePathElement(L"WWW", L"www"));
  EXPECT_TRUE(samePathElement(L"Ä目录", L"ä目录"));
  EXPECT_FALSE(samePathElement(L"www", L"www2"));
  EXPECT_TRUE(fileops::pathWithin(LR"(C:\VQ 根目录)", LR"(c:\vq 根目录\www)"));
  EXPECT_FALSE(fileops::pathWithin(LR"(C:\vq)", LR"(C:\vqx)"));
}

// What the system would open decides, not the text: a name of dots climbs,
// a name that ends in dots or blanks is that name.
TEST(PathRulesWin, PageTextsThatWindowsReadsOtherwise) {
  wintest::TempDir base;
  const fs::path root = base.path() / L"vq 根目录";
  fs::create_directories(root);
  struct Case {
    std::string in;
    const char* rel;  // nullptr: refused
  } cases[] = {
      {"www./site. ", "www./site."},
      {"中文目录 /子目录..", "中文目录 /子目录.."},
      {"a//b/", "a/b"},
      {"...", nullptr},
      {".. /x", nullptr},
      {"www/... /x", "x"},
      {"www/.../..", nullptr},
  };
  for (const auto& c : cases) {
    auto got = fileops::fsPath(root, c.in);
    if (!c.rel) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(fileops::relPath(root, *got), c.rel) << c.in;
  }
}

}  // namespace
}  // namespace vq::platform
