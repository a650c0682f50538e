// The confinement of page paths that holds on every system: no symbolic
// links and no POSIX calls, so that it runs under Wine too, on a root of
// plain letters and on one with a blank and Chinese letters.

#include <string>

#include <gtest/gtest.h>

#include "fileops/files_paths.h"
#include "platform/path_text.h"
#include "support/temp_dir.h"

namespace vq::fileops {
namespace {

using vq::test::TempDir;

struct PageCase {
  std::string input;
  const char* rel;  // the answer relative to the root; nullptr: "非法路径"
};

class Confine : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    root_ = base_.path() / platform::pathFromUtf8(GetParam());
    std::filesystem::create_directories(root_);
  }
  TempDir base_;
  std::filesystem::path root_;
};

// Test names take letters, digits and '_' only.
INSTANTIATE_TEST_SUITE_P(Roots, Confine, ::testing::Values("plain", "vq 根目录"),
                         [](const auto& info) {
                           return std::string(info.param) == "plain" ? "Plain" : "BlankAndChinese";
                         });

TEST_P(Confine, PageTextsLexically) {
  const std::string back = "../" + platform::pathToUtf8(root_.filename()) + "/x";
  const PageCase cases[] = {
      {"", "."},
      {"/", "."},
      {"\\", "."},
      {"   ", "."},
      {"www/site", "www/site"},
      {"/www\\site", "www/site"},
      {"\\www\\site\\", "www/site"},
      {"  www/site \t", "www/site"},
      {"//etc/passwd", "etc/passwd"},  // only the first "/" is dropped, the rest stays inside
      {"a/./b//c", "a/b/c"},
      {"网站\\首页.php", "网站/首页.php"},
      {"中文目录 1/说明.txt", "中文目录 1/说明.txt"},
      {"www/../x", "x"},
      {"..cache", "..cache"},
      {"..cache/../x", "x"},
      {"a/..b", "a/..b"},
      // Percent escapes were decoded once by the HTTP layer; no second time.
      {"%2e%2e%2fetc", "%2e%2e%2fetc"},
      {"..%2f..%2fetc", "..%2f..%2fetc"},
      {"..%5c..%5cetc", "..%5c..%5cetc"},
      {back, "x"},  // leaves and comes back by the root's own name
      {"..", nullptr},
      {"../x", nullptr},
      {"/..", nullptr},
      {"..\\x", nullptr},
      {"\\..\\..\\etc", nullptr},
      {"www/../../x", nullptr},
      {"www\\..\\..\\x", nullptr},
      {"a/b/../../../etc/passwd", nullptr},
  };
  for (const auto& c : cases) {
    auto got = fileops::fsPath(root_, c.input);
    if (c.rel == nullptr) {
      ASSERT_FALSE(got) << c.input << " -> " << platform::pathToUtf8(*got);
      EXPECT_EQ(got.error().message, "非法路径") << c.input;
    } else {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message;
      EXPECT_EQ(fileops::relPath(root_, *got), c.rel) << c.input;
      EXPECT_TRUE(got->is_absolute()) << c.input;
    }
  }
}

// Folders and files that exist on disk resolve as the text says, the root
// itself included.
TEST_P(Confine, ExistingFoldersAndTheRootItself) {
  std::filesystem::create_directories(root_ / platform::pathFromUtf8("中文目录") /
                                      platform::pathFromUtf8("子目录"));
  const PageCase cases[] = {
      {"", "."},
      {"/", "."},
      {"中文目录", "中文目录"},
      {"/中文目录/子目录/", "中文目录/子目录"},
      {"中文目录/子目录/新.txt", "中文目录/子目录/新.txt"},
  };
  for (const auto& [input, rel] : cases) {
    for (fileops::FinalLink f : {FinalLink::kFollow, FinalLink::kKeep}) {
      auto got = fileops::fsPath(root_, input, f);
      ASSERT_TRUE(got) << input << ": " << got.error().message;
      EXPECT_EQ(platform::pathToUtf8(*got),
                platform::pathToUtf8(fileops::cleanPath(root_ / platform::pathFromUtf8(rel))));
      auto real = fileops::resolvePath(*got, f);
      ASSERT_TRUE(real) << input << ": " << real.error().message;
      EXPECT_TRUE(fileops::pathWithin(root_, *real))
          << input << " -> " << platform::pathToUtf8(*real);
    }
  }
}

TEST_P(Confine, RefusesAnEmbeddedNul) {
  auto got = fileops::fsPath(root_, std::string_view("x\0/../../etc", 12));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "非法路径");
}

TEST_P(Confine, RootGivenWithTrailingSeparatorOrDots) {
  auto a = fileops::fsPath(platform::pathFromUtf8(platform::pathToUtf8(root_) + "/"), "www");
  auto b = fileops::fsPath(root_ / "sub" / "..", "www");
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*a, root_ / "www");
  EXPECT_EQ(*b, root_ / "www");
}

TEST_P(Confine, RelPathAndPathWithinOnRealRoots) {
  const std::filesystem::path r = root_;
  EXPECT_EQ(fileops::relPath(r, r), ".");
  EXPECT_EQ(fileops::relPath(platform::pathFromUtf8(platform::pathToUtf8(r) + "/"), r), ".");
  EXPECT_EQ(fileops::relPath(r, r / "a" / "b"), "a/b");
  EXPECT_EQ(fileops::relPath(r, r / "a" / ".." / "b"), "b");
  EXPECT_EQ(fileops::relPath(r, r / "..cache"), "..cache");
  EXPECT_TRUE(fileops::pathWithin(r, r));
  EXPECT_TRUE(fileops::pathWithin(r, r / "a"));
  EXPECT_TRUE(fileops::pathWithin(r, r / "..cache"));
  EXPECT_FALSE(fileops::pathWithin(r, platform::pathFromUtf8(platform::pathToUtf8(r) + "x")));
  EXPECT_FALSE(fileops::pathWithin(r / "a", r));
  EXPECT_FALSE(fileops::pathWithin(r, r / ".." / "x"));
}

}  // namespace
}  // namespace vq::fileops
