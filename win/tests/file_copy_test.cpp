// Copies and moves onto what already stands at the destination, which the
// C++ library of this build cannot do (its copy_file fails with "File
// exists" even when told to overwrite).

#include <gtest/gtest.h>

#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/file_copy.h"
#include "platform/path_text.h"
#include "support.h"

namespace vq::server {

namespace fs = std::filesystem;
namespace {

class CopyOntoExisting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::makeDirs(from_ / "sub"));
    ASSERT_TRUE(platform::makeDirs(to_ / "sub"));
    ASSERT_TRUE(platform::writeFileAtomic(from_ / "a.txt", "new a", fs::perms(0644)));
    ASSERT_TRUE(platform::writeFileAtomic(from_ / "sub" / platform::pathFromUtf8("说明.txt"),
                                          "new 说明", fs::perms(0644)));
    ASSERT_TRUE(
        platform::writeFileAtomic(to_ / "a.txt", "old a, longer than the new", fs::perms(0644)));
    ASSERT_TRUE(platform::writeFileAtomic(to_ / "sub" / platform::pathFromUtf8("说明.txt"), "old",
                                          fs::perms(0644)));
    ASSERT_TRUE(platform::writeFileAtomic(to_ / "sub" / "kept.txt", "kept", fs::perms(0644)));
  }

  std::string text(const fs::path& p) {
    auto t = platform::readFile(p);
    return t ? *t : "<" + t.error().message + ">";
  }

  // The destination after from_ went into it: replaced files, kept files.
  void expectMerged() {
    EXPECT_EQ(text(to_ / "a.txt"), "new a");
    EXPECT_EQ(text(to_ / "sub" / platform::pathFromUtf8("说明.txt")), "new 说明");
    EXPECT_EQ(text(to_ / "sub" / "kept.txt"), "kept");
  }

  wintest::TempDir dir_;
  fs::path from_ = dir_.path() / "from";
  fs::path to_ = dir_.path() / "to";
};

TEST_F(CopyOntoExisting, AFileReplacesAFileEvenAReadOnlyOne) {
  auto st = fileops::copyRecursive(from_ / "a.txt", to_ / "a.txt");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(text(to_ / "a.txt"), "new a");

  // A read-only copy (mode without write bits) is replaced the next time.
  st = platform::copyRegularFile(from_ / "a.txt", to_ / "ro.txt", fs::perms(0444));
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_TRUE(platform::writeFileAtomic(from_ / "a.txt", "newer a", fs::perms(0644)));
  st = platform::copyRegularFile(from_ / "a.txt", to_ / "ro.txt", fs::perms(0644));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(text(to_ / "ro.txt"), "newer a");

  auto missing = platform::copyRegularFile(from_ / "none.txt", to_ / "a.txt", fs::perms(0644));
  EXPECT_FALSE(missing);
  auto folder = platform::copyRegularFile(from_ / "sub", to_ / "a.txt", fs::perms(0644));
  EXPECT_FALSE(folder);
  EXPECT_EQ(text(to_ / "a.txt"), "new a");
}

TEST_F(CopyOntoExisting, AFolderIsMergedIntoAFolder) {
  auto st = fileops::copyRecursive(from_, to_);
  ASSERT_TRUE(st) << st.error().message;
  expectMerged();
  EXPECT_EQ(text(from_ / "a.txt"), "new a");
}

TEST_F(CopyOntoExisting, AFolderMovedIntoAFolderIsMergedAndLeavesNothing) {
  for (bool acrossDisks : {false, true}) {
    SCOPED_TRACE(acrossDisks ? "copy and remove" : "rename first");
    if (acrossDisks) SetUp();  // the first round moved from_ away
    fileops::setRenameFailsForTest(acrossDisks);
    auto st = fileops::movePath(from_, to_);
    fileops::setRenameFailsForTest(false);
    ASSERT_TRUE(st) << st.error().message;
    expectMerged();
    EXPECT_FALSE(fs::exists(from_));
  }
}

}  // namespace
}  // namespace vq::server
