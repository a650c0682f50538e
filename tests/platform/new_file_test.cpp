// What NewFile promises on POSIX beyond the portable cases of
// tests/fileops/staged_file_test.cpp: links are never written through and
// the mode is exactly the one given.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace vq::platform {
namespace {

unsigned modeOf(const fs::path& p) {
  // Zeroed first, so a failed lstat gives mode 0 and not a random value.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(NewFile, NeverOpensThroughALink) {
  test::TempDir dir;
  const fs::path target = dir.path() / "target";
  // Creating through this link would bring "target" into being; the check after the loop shows
  // that it did not.
  fs::create_symlink(target, dir.path() / "dangling");
  ASSERT_TRUE(writeFileAtomic(dir.path() / "file", "keep", fs::perms(0644)));
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  for (const char* name : {"dangling", "link"}) {
    auto f = NewFile::create(dir.path() / name);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().kind, kExists) << name;
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(*readFile(dir.path() / "file"), "keep");
}

TEST(NewFile, PrivateWhileWrittenThenTheModeGiven) {
  test::TempDir dir;
  // Under this umask a plain create with 0644 or 0664 ends up as 0600, so the exact modes below
  // can only come from setting them explicitly. The umask belongs to the whole process and is put
  // back at the end.
  const ::mode_t old = ::umask(077);
  struct Case {
    unsigned mode;
  } cases[] = {{0644}, {0755}, {0600}, {0664}};
  for (const auto& c : cases) {
    // The name is the mode in decimal, "420" for 0644; it only has to differ between cases.
    const fs::path p = dir.path() / std::to_string(c.mode);
    auto f = NewFile::create(p);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(modeOf(p), 0600u);
    ASSERT_TRUE(f->close(fs::perms(c.mode)));
    EXPECT_EQ(modeOf(p), c.mode);
  }
  ::umask(old);
}

}  // namespace
}  // namespace vq::platform
