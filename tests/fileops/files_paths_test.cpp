#include "fileops/files_paths.h"

#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/os.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::server {
namespace {

using test::TempDir;
using test::writeAll;

std::string readText(const fs::path& p) {
  auto r = readFile(p);
  return r ? *r : "<missing>";
}

bool isLink(const fs::path& p) {
  return fs::is_symlink(fs::symlink_status(p));
}

// ---- fsPath: what the page sends, and what it may reach ----

// POSIX keeps an element of dots or with trailing blanks as a name (the
// cases every system shares are in path_confine_test.cpp).
TEST(FsPath, ElementsOfDotsAndBlanksAreNames) {
  if (platform::isWindows()) {
    GTEST_SKIP() << "Windows drops the dots and blanks at the end of an element "
                    "(win/tests/path_rules_test.cpp reads them as it does)";
  }
  TempDir root;
  for (const char* input : {"...", ".. /x"}) {
    auto got = fsPath(root.path(), input);
    ASSERT_TRUE(got) << input << ": " << got.error().message;
    EXPECT_EQ(relPath(root.path(), *got), input);
  }
}

struct LinkCase {
  const char* input;
  bool followOk;  // allowed when the final link is followed
  bool keepOk;    // allowed when the final link is the object itself
};

TEST(FsPath, SymbolicLinksMayNotLeadOutside) {
  VQ_REQUIRE_SYMLINKS();
  TempDir outside;
  TempDir root;
  const fs::path& r = root.path();
  writeAll(outside.path() / "secret", "s");
  writeAll(r / "data" / "f", "f");
  fs::create_directories(r / "www");
  fs::create_symlink(outside.path(), r / "www" / "out");
  fs::create_symlink("../../" + outside.path().filename().string(), r / "www" / "relout");
  fs::create_symlink(r / "data", r / "www" / "in");
  fs::create_symlink("../data/f", r / "www" / "inrel");
  fs::create_symlink("/nonexistent-vq-outside/new", r / "www" / "dangling");
  fs::create_symlink("loop", r / "www" / "loop");
  fs::create_symlink("l2", r / "www" / "l1");
  fs::create_symlink(outside.path() / "secret", r / "www" / "l2");
  fs::create_symlink("..", r / "www" / "up");
  fs::create_symlink("in/..", r / "www" / "inup");  // data/.. is the root itself

  const LinkCase cases[] = {
      {"www/out", false, true},
      {"www/out/secret", false, false},
      {"www/out/new", false, false},
      {"www/relout", false, true},
      {"www/relout/secret", false, false},
      {"www/in", true, true},
      {"www/in/f", true, true},
      {"www/inrel", true, true},
      {"www/in/../f", true, true},  // lexically www/f: never goes through the link
      {"www/dangling", false, true},
      {"www/loop", false, true},
      {"www/loop/x", false, false},
      {"www/l1", false, true},
      {"www/up", true, true},
      {"www/up/data/f", true, true},
      {"www/up/..", true, true},  // lexically "www"
      {"www/inup/x", true, true},
  };
  for (const auto& c : cases) {
    auto follow = fsPath(r, c.input, FinalLink::kFollow);
    auto keep = fsPath(r, c.input, FinalLink::kKeep);
    EXPECT_EQ(follow.has_value(), c.followOk) << c.input;
    EXPECT_EQ(keep.has_value(), c.keepOk) << c.input;
    if (!follow) {
      EXPECT_EQ(follow.error().message, "非法路径") << c.input;
    }
    if (keep) {
      EXPECT_FALSE(relPath(r, *keep).starts_with("..")) << c.input;
    }
  }
}

TEST(FsPath, RootThatIsItselfALink) {
  VQ_REQUIRE_SYMLINKS();
  TempDir base;
  fs::create_directories(base.path() / "real" / "www");
  fs::create_symlink(base.path() / "real", base.path() / "alias");
  auto got = fsPath(base.path() / "alias", "www");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, base.path() / "alias" / "www");
  EXPECT_FALSE(fsPath(base.path() / "alias", "../real/www"));
}

TEST(RelPath, Table) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;
  } cases[] = {
      {"/r", "/r", "."},         {"/r/", "/r", "."},       {"/r", "/r/a/b", "a/b"},
      {"/r", "/r/a/../b/", "b"}, {"/a", "/b/c", "../b/c"}, {"/r", "/r/..cache", "..cache"},
      {"/r", "rel", ""},         {"rel", "/r", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relPath(c.base, c.target), c.want) << c.base << " " << c.target;
}

TEST(PathWithin, ComparesWholeElements) {
  EXPECT_TRUE(pathWithin("/r", "/r"));
  EXPECT_TRUE(pathWithin("/r/", "/r/a"));
  EXPECT_TRUE(pathWithin("/r", "/r/..cache"));
  EXPECT_FALSE(pathWithin("/r", "/rx"));
  EXPECT_FALSE(pathWithin("/r/a", "/r"));
  EXPECT_FALSE(pathWithin("/r", "/r/../x"));
  EXPECT_TRUE(pathWithin("/", "/etc"));
}

// ---- moving and copying on a real tree ----

class MoveCopy : public ::testing::Test {
 protected:
  void TearDown() override { setRenameFailsForTest(false); }
  TempDir dir;
  fs::path at(std::string_view rel) const { return dir.path() / rel; }
};

TEST_F(MoveCopy, MoveFileReplacesFileAtDestination) {
  writeAll(at("a.txt"), "new");
  writeAll(at("b.txt"), "old");
  ASSERT_TRUE(movePath(at("a.txt"), at("b.txt")));
  EXPECT_EQ(readText(at("b.txt")), "new");
  EXPECT_FALSE(fs::exists(at("a.txt")));
}

TEST_F(MoveCopy, MoveOntoItselfIsRefused) {
  writeAll(at("d/a.txt"), "x");
  for (auto dst : {"d/a.txt", "d/./a.txt", "d//a.txt", "d/../d/a.txt"}) {
    auto st = movePath(at("d/a.txt"), at(dst));
    ASSERT_FALSE(st) << dst;
    EXPECT_EQ(st.error().message, "源与目标相同");
  }
  auto st = movePath(at("d"), dir.path() / "d/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "源与目标相同");
  EXPECT_EQ(readText(at("d/a.txt")), "x");
}

TEST_F(MoveCopy, MoveFolderIntoItsOwnSubfolderIsRefused) {
  writeAll(at("d/a.txt"), "x");
  setRenameFailsForTest(true);  // the copy road is the one that would loop
  EXPECT_FALSE(movePath(at("d"), at("d/sub")));
  EXPECT_FALSE(copyRecursive(at("d"), at("d/sub/deeper")));
  EXPECT_FALSE(fs::exists(at("d/sub")));
  EXPECT_EQ(readText(at("d/a.txt")), "x");
  auto self = copyRecursive(at("d"), at("d/"));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message, "不能覆盖自身");
  // A sibling whose name merely starts the same is fine.
  EXPECT_TRUE(movePath(at("d"), at("d2")));
}

TEST_F(MoveCopy, MoveFolderIntoItsOwnSubfolderThroughALinkIsRefused) {
  VQ_REQUIRE_SYMLINKS();
  writeAll(at("d/a.txt"), "x");
  setRenameFailsForTest(true);
  fs::create_symlink(at("d"), at("back"));
  EXPECT_FALSE(copyRecursive(at("d"), at("back/sub")));
  EXPECT_FALSE(movePath(at("d"), at("back/sub")));
  EXPECT_FALSE(fs::exists(at("d/sub")));
  EXPECT_EQ(readText(at("d/a.txt")), "x");
}

// Whatever the road (rename, forced copy, another file system), a folder
// that stands at the destination is merged into and the source goes away.
void checkMergeIntoExistingFolder(const fs::path& srcBase, const fs::path& dstBase) {
  writeAll(srcBase / "site/index.php", "new index");
  writeAll(srcBase / "site/sub/a.txt", "a");
  fs::create_directories(srcBase / "site/emptysub");
  fs::permissions(srcBase / "site/index.php", static_cast<fs::perms>(0640));
  writeAll(dstBase / "site/index.php", "old index");
  writeAll(dstBase / "site/keep.txt", "keep");
  ASSERT_TRUE(movePath(srcBase / "site", dstBase / "site"));
  EXPECT_FALSE(fs::exists(srcBase / "site"));
  EXPECT_EQ(readText(dstBase / "site/index.php"), "new index");
  EXPECT_EQ(readText(dstBase / "site/sub/a.txt"), "a");
  EXPECT_EQ(readText(dstBase / "site/keep.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(dstBase / "site/emptysub"));
  EXPECT_TRUE(test::hasMode(dstBase / "site/index.php", fs::perms(0640)));
}

TEST_F(MoveCopy, MoveFolderOntoExistingFolderMerges) {
  checkMergeIntoExistingFolder(at("src"), at("dst"));
}

TEST_F(MoveCopy, MoveFolderOntoEmptyFolderMergesToo) {
  writeAll(at("src/site/a.txt"), "a");
  fs::create_directories(at("dst/site"));
  ASSERT_TRUE(movePath(at("src/site"), at("dst/site")));
  EXPECT_EQ(readText(at("dst/site/a.txt")), "a");
  EXPECT_FALSE(fs::exists(at("src/site")));
}

TEST_F(MoveCopy, CopyAndRemoveRoadMergesIntoExistingFolder) {
  setRenameFailsForTest(true);
  checkMergeIntoExistingFolder(at("src"), at("dst"));
  writeAll(at("f.txt"), "f");
  ASSERT_TRUE(movePath(at("f.txt"), at("moved/f.txt")));
  EXPECT_EQ(readText(at("moved/f.txt")), "f");
  EXPECT_FALSE(fs::exists(at("f.txt")));
}

TEST_F(MoveCopy, MoveAcrossFileSystems) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no second file system at /dev/shm";
  TempDir other("vq-paths", "/dev/shm");
  // The rename that movePath tries first must fail for the case to hold
  // (Wine, for one, moves a file across file systems itself).
  writeAll(at("probe"), "p");
  fs::rename(at("probe"), other.path() / "probe", ec);
  if (ec != std::errc::cross_device_link) {
    GTEST_SKIP() << "a rename into /dev/shm does not fail as one across file systems here ("
                 << (ec ? ec.message() : "it moved the file") << ")";
  }
  fs::remove(at("probe"), ec);
  checkMergeIntoExistingFolder(other.path(), dir.path());
  // A fresh destination, and a link that travels as a link.
  writeAll(other.path() / "tree/x.txt", "x");
  fs::create_symlink("/etc/hostname", other.path() / "tree/link");
  ASSERT_TRUE(movePath(other.path() / "tree", at("tree")));
  EXPECT_EQ(readText(at("tree/x.txt")), "x");
  EXPECT_TRUE(isLink(at("tree/link")));
  EXPECT_EQ(fs::read_symlink(at("tree/link")), "/etc/hostname");
  EXPECT_FALSE(fs::exists(other.path() / "tree"));
}

TEST_F(MoveCopy, MoveOfALinkMovesTheLinkNotItsTarget) {
  VQ_REQUIRE_SYMLINKS();
  writeAll(at("target/t.txt"), "t");
  fs::create_symlink(at("target"), at("link"));
  for (bool forced : {false, true}) {
    setRenameFailsForTest(forced);
    fs::path from = forced ? at("moved") : at("link");
    fs::path to = forced ? at("moved2") : at("moved");
    ASSERT_TRUE(movePath(from, to)) << forced;
    EXPECT_TRUE(isLink(to));
    EXPECT_EQ(readText(at("target/t.txt")), "t");
  }
}

TEST_F(MoveCopy, MoveFileOntoFolderFailsAndKeepsBoth) {
  writeAll(at("a.txt"), "a");
  writeAll(at("d/inner.txt"), "i");
  EXPECT_FALSE(movePath(at("a.txt"), at("d")));
  EXPECT_EQ(readText(at("a.txt")), "a");
  EXPECT_EQ(readText(at("d/inner.txt")), "i");
}

TEST_F(MoveCopy, CopyKeepsPermissionBitsAndMakesFolders0755) {
  writeAll(at("s/run.sh"), "#!/bin/sh");
  writeAll(at("s/none"), "n");
  writeAll(at("s/deep/inner/f"), "f");
  fs::permissions(at("s/run.sh"), static_cast<fs::perms>(0750));
  fs::permissions(at("s/none"), fs::perms::none);
  fs::permissions(at("s/deep"), static_cast<fs::perms>(0700));
  ASSERT_TRUE(copyRecursive(at("s"), at("d")));
  EXPECT_TRUE(test::hasMode(at("d/run.sh"), fs::perms(0750)));
  // Windows keeps no file without read bits: clearing them all leaves it
  // read-only, as its copy is too.
  EXPECT_TRUE(test::hasMode(at("d/none"), fs::perms(platform::isWindows() ? 0444 : 0644)));
  EXPECT_TRUE(test::hasMode(at("d/deep"), fs::perms(0755)));
  EXPECT_TRUE(test::hasMode(at("d"), fs::perms(0755)));
  EXPECT_EQ(readText(at("d/deep/inner/f")), "f");
  EXPECT_EQ(readText(at("s/deep/inner/f")), "f");  // the source stays
}

TEST_F(MoveCopy, CopyOverwritesFilesAndMergesFolders) {
  writeAll(at("s/a.txt"), "new");
  writeAll(at("d/a.txt"), "old-and-longer");
  writeAll(at("d/b.txt"), "b");
  ASSERT_TRUE(copyRecursive(at("s"), at("d")));
  EXPECT_EQ(readText(at("d/a.txt")), "new");
  EXPECT_EQ(readText(at("d/b.txt")), "b");
}

// A link standing where a copied file goes is replaced by the file; where
// it led stays as it was.
TEST_F(MoveCopy, CopyReplacesALinkAtTheDestination) {
  writeAll(at("s/a.txt"), "new");
  writeAll(at("elsewhere.txt"), "kept");
  fs::create_directories(at("d"));
  std::error_code ec;
  fs::create_symlink(at("elsewhere.txt"), at("d/a.txt"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  ASSERT_TRUE(copyRecursive(at("s"), at("d")));
  EXPECT_FALSE(fs::is_symlink(at("d/a.txt")));
  EXPECT_EQ(readText(at("d/a.txt")), "new");
  EXPECT_EQ(readText(at("elsewhere.txt")), "kept");
}

// Every destination names d/a.txt itself.
void expectCopyOntoItselfRefused(const fs::path& dir, std::initializer_list<const char*> dsts) {
  for (auto dst : dsts) {
    auto st = copyRecursive(dir / "d/a.txt", dir / dst);
    ASSERT_FALSE(st) << dst;
    EXPECT_EQ(st.error().message, "不能覆盖自身") << dst;
    EXPECT_EQ(readText(dir / "d/a.txt"), "content") << dst;
  }
}

TEST_F(MoveCopy, CopyOntoItselfIsRefusedAndLeavesTheFileWhole) {
  writeAll(at("d/a.txt"), "content");
  fs::create_hard_link(at("d/a.txt"), at("hard.txt"));
  expectCopyOntoItselfRefused(dir.path(), {"d/a.txt", "d/../d/a.txt", "hard.txt"});
}

TEST_F(MoveCopy, CopyOntoItselfThroughAFolderLinkIsRefused) {
  VQ_REQUIRE_SYMLINKS();
  writeAll(at("d/a.txt"), "content");
  fs::create_symlink(at("d"), at("alias"));
  expectCopyOntoItselfRefused(dir.path(), {"alias/a.txt"});
}

TEST_F(MoveCopy, CopyRecreatesLinksAndNeverReadsThroughThem) {
  VQ_REQUIRE_SYMLINKS();
  TempDir outside;
  writeAll(outside.path() / "secret", "secret");
  writeAll(at("s/a.txt"), "a");
  fs::create_symlink(outside.path() / "secret", at("s/leak"));
  fs::create_symlink(outside.path(), at("s/leakdir"));
  ASSERT_TRUE(copyRecursive(at("s"), at("d")));
  EXPECT_TRUE(isLink(at("d/leak")));
  EXPECT_TRUE(isLink(at("d/leakdir")));
  EXPECT_EQ(fs::read_symlink(at("d/leak")), outside.path() / "secret");
  // A link copied on its own stays a link as well.
  ASSERT_TRUE(copyRecursive(at("s/leak"), at("single")));
  EXPECT_TRUE(isLink(at("single")));
}

TEST_F(MoveCopy, CopyNeverWritesThroughALinkAtTheDestination) {
  VQ_REQUIRE_SYMLINKS();
  TempDir outside;
  writeAll(outside.path() / "victim", "victim");
  writeAll(at("s/a.txt"), "a");
  writeAll(at("s/sub/b.txt"), "b");
  fs::create_directories(at("d"));
  fs::create_symlink(outside.path() / "victim", at("d/a.txt"));
  fs::create_symlink(outside.path(), at("d/sub"));
  auto st = copyRecursive(at("s"), at("d"));
  EXPECT_FALSE(st);  // the folder link is not merged into
  EXPECT_EQ(readText(outside.path() / "victim"), "victim");
  EXPECT_FALSE(fs::exists(outside.path() / "b.txt"));
  // The file link was replaced by a real file.
  EXPECT_FALSE(isLink(at("d/a.txt")));
  EXPECT_EQ(readText(at("d/a.txt")), "a");
}

TEST_F(MoveCopy, RemoveTreeTakesLinksAwayWithoutReachingThroughThem) {
  VQ_REQUIRE_SYMLINKS();
  TempDir outside;
  writeAll(outside.path() / "keep/inner.txt", "keep");
  writeAll(at("t/a.txt"), "a");
  writeAll(at("t/sub/b.txt"), "b");
  fs::create_symlink(outside.path() / "keep", at("t/sub/dirlink"));
  fs::create_symlink(outside.path() / "keep/inner.txt", at("t/filelink"));
  fs::create_symlink(outside.path() / "keep", at("toplink"));
  for (const char* p : {"t", "toplink", "missing/none"}) {
    auto removed = removeTree(at(p));
    EXPECT_TRUE(removed) << p << ": " << removed.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(at(p)))) << p;
  }
  EXPECT_EQ(readText(outside.path() / "keep/inner.txt"), "keep");
}

TEST_F(MoveCopy, CopyOfAFifoFailsInsteadOfHanging) {
  VQ_REQUIRE_FIFOS();
  fs::create_directories(at("s"));
  ASSERT_TRUE(test::makeFifo(at("s/fifo")));
  EXPECT_FALSE(copyRecursive(at("s"), at("d")));
}

}  // namespace
}  // namespace vq::server
