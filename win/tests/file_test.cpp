/*
 * Exercises the file, path-text and operating-system helpers against the disk and the running
 * program. The file tests write into a TempDir through the platform calls, then look at the
 * outcome through readFile or a directory listing, so that contents and names are both checked.
 * The last test covers the program's own path and the fixed names the platform reports.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/path_text.h"
#include "support.h"

namespace vq {

namespace fs = std::filesystem;
namespace {

using wintest::TempDir;

TEST(FileWin, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path p = dir.path() / "config.json";
  ASSERT_TRUE(platform::writeFileAtomic(p, "first", fs::perms(0644)));
  ASSERT_TRUE(platform::writeFileAtomic(p, "second, longer", fs::perms(0600)));
  EXPECT_EQ(*platform::readFile(p), "second, longer");
  // A single entry proves that neither write left its temporary file beside config.json.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  // A missing folder fails and creates nothing.
  EXPECT_FALSE(platform::writeFileAtomic(dir.path() / "no" / "x.txt", "x", fs::perms(0644)));
}

TEST(FileWin, UnicodeNames) {
  TempDir dir;
  fs::path p = dir.path() / fs::path(u8"网站 目录") / fs::path(u8"首页.html");
  // The parent has to exist first, since writeFileAtomic fails on a missing folder.
  ASSERT_TRUE(platform::makeDirs(p.parent_path()));
  ASSERT_TRUE(platform::writeFileAtomic(p, "<h1>你好</h1>", fs::perms(0644)));
  EXPECT_EQ(*platform::readFile(p), "<h1>你好</h1>");
  bool found = false;
  for (auto& e : fs::directory_iterator(p.parent_path())) {
    // The escapes spell 首页 as UTF-16 units, so the name on disk is checked without a narrow
    // conversion.
    found |= e.path().filename().wstring() == L"\u9996\u9875.html";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(p.filename().u8string(), u8"首页.html");
}

// The panel's texts are UTF-8, while std::filesystem reads a narrow string in
// the C runtime's code page (msvcrt knows no UTF-8): paths and texts meet only
// through pathFromUtf8 and pathToUtf8, which hold on every runtime.
TEST(FileWin, NarrowPathsAreUtf8) {
  const fs::path p = platform::pathFromUtf8("首页 目录/首页.html");
  EXPECT_EQ(p.filename().wstring(), L"\u9996\u9875.html");
  EXPECT_EQ(platform::pathToUtf8(p), "首页 目录/首页.html");
  EXPECT_EQ(platform::pathToUtf8(p.filename()), "首页.html");
  TempDir dir;
  const fs::path file = dir.path() / platform::pathFromUtf8("网站.txt");
  ASSERT_TRUE(platform::writeFileAtomic(file, "x", fs::perms(0644)));
  bool found = false;
  for (auto& e : fs::directory_iterator(dir.path()))
    found |= platform::pathToUtf8(e.path().filename()) == "网站.txt";
  EXPECT_TRUE(found);
  // Invalid UTF-8 and a lone surrogate become U+FFFD instead of throwing.
  EXPECT_EQ(platform::pathFromUtf8("a\xff.txt").wstring(), L"a\ufffd.txt");
  // 0xD800 is the first half of a surrogate pair with its second half absent; EF BF BD is U+FFFD
  // in UTF-8.
  EXPECT_EQ(platform::pathToUtf8(fs::path(std::wstring(L"b\xd800.txt"))), "b\xef\xbf\xbd.txt");
}

TEST(FileWin, ReadErrorsAndAppend) {
  TempDir dir;
  auto missing = platform::readFile(dir.path() / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(platform::kNotFound));
  auto folder = platform::readFile(dir.path());
  ASSERT_FALSE(folder);
  // Reading a folder fails too, but with another error, so kNotFound keeps meaning that nothing is
  // there.
  EXPECT_FALSE(folder.error().is(platform::kNotFound));
  fs::path log = dir.path() / "a.log";
  ASSERT_TRUE(platform::appendFile(log, "one\n", fs::perms(0644)));
  ASSERT_TRUE(platform::appendFile(log, "two\n", fs::perms(0644)));
  EXPECT_EQ(*platform::readFile(log), "one\ntwo\n");
  ASSERT_TRUE(platform::makeDirs(dir.path() / "a" / "b"));
  // Making folders that already exist counts as success.
  EXPECT_TRUE(platform::makeDirs(dir.path() / "a" / "b"));
  // Here a.log is a regular file, so no folder can be made beneath it.
  EXPECT_FALSE(platform::makeDirs(log / "sub"));
}

TEST(OsWin, ExecutablePathAndNames) {
  auto exe = platform::executablePath();
  // Has to be an ASSERT, as the lines below dereference exe.
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*exe));
  EXPECT_EQ(exe->extension(), ".exe");
  EXPECT_EQ(platform::osName(), "windows");
  EXPECT_EQ(platform::archName(), "amd64");
  EXPECT_EQ(platform::programName("php-cgi"), "php-cgi.exe");
  EXPECT_EQ(platform::pathListSeparator(), ';');
}

}  // namespace
}  // namespace vq
