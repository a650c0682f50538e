// Staged files on every system (this file runs under Wine too): the
// destination changes only on commit, whole, and nothing is left beside it.

#include "fileops/staged_file.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/path_text.h"
#include "support/temp_dir.h"

namespace vq::fileops {
namespace {

using vq::test::TempDir;

int entriesIn(const std::filesystem::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(StagedFile, CommitReplacesWholeAndDiscardKeepsTheOld) {
  TempDir base;
  const std::filesystem::path dir = base.path() / platform::pathFromUtf8("中文目录 1");
  std::filesystem::create_directories(dir);
  const std::filesystem::path dest = dir / platform::pathFromUtf8("说明.txt");
  ASSERT_TRUE(platform::writeFileAtomic(dest, "old", std::filesystem::perms(0644)));

  // Small pieces gathered and large ones passed through come out in order.
  const std::string big(300 * 1024, 'b');
  const std::string pieces[] = {"a", std::string(70 * 1024, 'c'), big, "d", big, "e"};
  std::string want;
  {
    auto f = fileops::StagedFile::create(dest);
    ASSERT_TRUE(f) << f.error().message;
    for (const auto& p : pieces) {
      ASSERT_TRUE(f->write(p));
      want += p;
    }
    EXPECT_EQ(f->size(), want.size());
    EXPECT_EQ(*platform::readFile(dest), "old");  // nothing shows before the commit
    EXPECT_EQ(entriesIn(dir), 2);
  }
  EXPECT_EQ(*platform::readFile(dest), "old");  // dropped uncommitted
  EXPECT_EQ(entriesIn(dir), 1);

  auto f = fileops::StagedFile::create(dest);
  ASSERT_TRUE(f);
  for (const auto& p : pieces) ASSERT_TRUE(f->write(p));
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(*platform::readFile(dest), want);
  EXPECT_EQ(entriesIn(dir), 1);
  EXPECT_FALSE(f->write("late"));
}

TEST(StagedFile, TempFilesAreNewAndGoAway) {
  TempDir base;
  std::filesystem::path kept;
  {
    auto a = fileops::TempFile::create(base.path(), "vqphp-", ".zip");
    auto b = fileops::TempFile::create(base.path(), "vqphp-", ".zip");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(std::filesystem::exists(a->path()));
    EXPECT_EQ(platform::pathToUtf8(a->path().extension()), ".zip");
    kept = a->path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_FALSE(fileops::TempFile::create(base.path() / "missing", "x", ""));
}

// A name that is taken, by a file or a folder, is never opened again.
TEST(NewFile, RefusesATakenName) {
  TempDir base;
  const std::filesystem::path p = base.path() / platform::pathFromUtf8("新文件.bin");
  auto f = platform::NewFile::create(p);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->write("x"));
  ASSERT_TRUE(f->close());
  EXPECT_TRUE(f->close());  // once closed, closing again is nothing
  for (const std::filesystem::path& taken : {p, base.path()}) {
    auto again = platform::NewFile::create(taken);
    ASSERT_FALSE(again) << platform::pathToUtf8(taken);
    EXPECT_EQ(again.error().kind, platform::kExists) << again.error().message;
  }
  EXPECT_EQ(*platform::readFile(p), "x");
  auto missing = platform::NewFile::create(base.path() / "no" / "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().kind, platform::kExists);
}

}  // namespace
}  // namespace vq::fileops
