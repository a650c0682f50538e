/*
 * Exercises path confinement, the path arithmetic beneath it, and moving, copying and removing
 * trees, all but the arithmetic on real temporary folders. The confinement tests turn what a page
 * sends into a path under a root, then measure it back with the relative-path function, so the two
 * check each other. The tree tests build a source and a destination, run one operation and read
 * the disk afterwards, on refusal too, since a refused call must leave its source whole. Moves
 * have two roads, a rename and a copy followed by removal; a process-wide switch forces the
 * second, and the fixture turns it off again after each test.
 */
#include "fileops/files_paths.h"

#include <functional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "fileops/beneath.h"
#include "platform/file.h"
#include "platform/os.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::fileops {
namespace {

using vq::test::TempDir;
using vq::test::writeAll;

// Folds a failed read into a marker text, so a lost file shows up as an ordinary mismatch in
// EXPECT_EQ and the checks after it still run.
std::string readText(const std::filesystem::path& p) {
  auto r = platform::readFile(p);
  return r ? *r : "<missing>";
}

// symlink_status looks at the entry itself, so a link whose target is missing still counts as a
// link; a status that follows would report the target instead.
bool isLink(const std::filesystem::path& p) {
  return std::filesystem::is_symlink(std::filesystem::symlink_status(p));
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
  // In ".. /x" the first element is two dots and a blank, a plain name and not the parent folder.
  // Getting the same text back from relPath shows that nothing was trimmed or climbed on the way.
  for (const char* input : {"...", ".. /x"}) {
    auto got = fileops::fsPath(root.path(), input);
    ASSERT_TRUE(got) << input << ": " << got.error().message;
    EXPECT_EQ(fileops::relPath(root.path(), *got), input);
  }
}

// The two answers can differ only for the last element. A link that leads out may be handled as an
// object, to delete or rename it, so "www/out" is false, true; "www/out/secret" has to pass
// through the link and is false in both.
struct LinkCase {
  const char* input;
  bool followOk;  // allowed when the final link is followed
  bool keepOk;    // allowed when the final link is the object itself
};

TEST(FsPath, SymbolicLinksMayNotLeadOutside) {
  VQ_REQUIRE_SYMLINKS();
  TempDir outside;
  TempDir root;
  const std::filesystem::path& r = root.path();
  writeAll(outside.path() / "secret", "s");
  writeAll(r / "data" / "f", "f");
  std::filesystem::create_directories(r / "www");
  std::filesystem::create_symlink(outside.path(), r / "www" / "out");
  // Relative to www, the first ".." is the root and the second the root's parent, so the link
  // comes down again into the other temporary folder when both stand side by side. It covers an
  // escape by a relative target, where the link above uses an absolute one.
  std::filesystem::create_symlink("../../" + outside.path().filename().string(),
                                  r / "www" / "relout");
  std::filesystem::create_symlink(r / "data", r / "www" / "in");
  std::filesystem::create_symlink("../data/f", r / "www" / "inrel");
  // The target does not exist, yet following is still refused: a write through the link would
  // create the file out there, so where the link leads counts, not whether anything is there.
  std::filesystem::create_symlink("/nonexistent-vq-outside/new", r / "www" / "dangling");
  // A link to itself has no end to resolve. Following it must come back as a refusal rather than
  // spin, while the link as an object lies plainly in www and is allowed.
  std::filesystem::create_symlink("loop", r / "www" / "loop");
  // Two hops: l1 leads to l2, still inside www, and only l2 leads out. A check that looked at the
  // first target alone would let this pass.
  std::filesystem::create_symlink("l2", r / "www" / "l1");
  std::filesystem::create_symlink(outside.path() / "secret", r / "www" / "l2");
  // The target is read from the folder that holds the link, so www/up is the root itself and
  // www/up/data/f is data/f. Climbing is allowed as long as it stops at the root.
  std::filesystem::create_symlink("..", r / "www" / "up");
  std::filesystem::create_symlink("in/..", r / "www" / "inup");  // data/.. is the root itself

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
  // Each row is asked both ways, so a change to one mode that leaks into the other shows up at
  // once.
  for (const auto& c : cases) {
    auto follow = fileops::fsPath(r, c.input, fileops::FinalLink::kFollow);
    auto keep = fileops::fsPath(r, c.input, fileops::FinalLink::kKeep);
    EXPECT_EQ(follow.has_value(), c.followOk) << c.input;
    EXPECT_EQ(keep.has_value(), c.keepOk) << c.input;
    if (!follow) {
      EXPECT_EQ(follow.error().message, "非法路径") << c.input;
    }
    if (keep) {
      // An accepted path must still lie under the root by its text. The plain prefix test would
      // also catch a name such as "..cache"; no row here has one.
      EXPECT_FALSE(fileops::relPath(r, *keep).starts_with("..")) << c.input;
    }
  }
}

TEST(FsPath, RootThatIsItselfALink) {
  VQ_REQUIRE_SYMLINKS();
  TempDir base;
  std::filesystem::create_directories(base.path() / "real" / "www");
  std::filesystem::create_symlink(base.path() / "real", base.path() / "alias");
  // The root may be reached by a link of its own: resolving www gives real/www, so the root has to
  // be resolved as well before the two are compared. The answer keeps the caller's spelling,
  // alias/www, not the resolved one.
  auto got = fileops::fsPath(base.path() / "alias", "www");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, base.path() / "alias" / "www");
  // On disk this is the very folder accepted above, but its text climbs out of the root, and that
  // is enough to refuse it.
  EXPECT_FALSE(fileops::fsPath(base.path() / "alias", "../real/www"));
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
  // Both sides are cleaned before comparing: "/r/a/../b/" becomes "/r/b", which from "/r" is "b".
  // A relative path against an absolute one has no answer and gives the empty string, which
  // callers must not mistake for ".", the base itself.
  for (const auto& c : cases)
    EXPECT_EQ(fileops::relPath(c.base, c.target), c.want) << c.base << " " << c.target;
}

// A bare text prefix would take "/rx" for something inside "/r", and a bare test for leading dots
// would throw out "..cache". The base "/" already ends in its separator, so a comparison that adds
// another one would miss "/etc".
TEST(PathWithin, ComparesWholeElements) {
  EXPECT_TRUE(fileops::pathWithin("/r", "/r"));
  EXPECT_TRUE(fileops::pathWithin("/r/", "/r/a"));
  EXPECT_TRUE(fileops::pathWithin("/r", "/r/..cache"));
  EXPECT_FALSE(fileops::pathWithin("/r", "/rx"));
  EXPECT_FALSE(fileops::pathWithin("/r/a", "/r"));
  EXPECT_FALSE(fileops::pathWithin("/r", "/r/../x"));
  EXPECT_TRUE(fileops::pathWithin("/", "/etc"));
}

// ---- moving and copying on a real tree ----

class MoveCopy : public ::testing::Test {
 protected:
  // The switch outlives the fixture object, so a test that left it on would push later ones onto
  // the copy road. TearDown also runs when an ASSERT ends the test early.
  void TearDown() override { fileops::setRenameFailsForTest(false); }
  TempDir dir;
  // rel must be relative: joining an absolute path drops the temporary folder and would aim the
  // operation at the real system.
  std::filesystem::path at(std::string_view rel) const { return dir.path() / rel; }
};

TEST_F(MoveCopy, MoveFileReplacesFileAtDestination) {
  writeAll(at("a.txt"), "new");
  writeAll(at("b.txt"), "old");
  ASSERT_TRUE(fileops::movePath(at("a.txt"), at("b.txt")));
  EXPECT_EQ(readText(at("b.txt")), "new");
  EXPECT_FALSE(std::filesystem::exists(at("a.txt")));
}

TEST_F(MoveCopy, MoveOntoItselfIsRefused) {
  writeAll(at("d/a.txt"), "x");
  // Four spellings of one file. If one slipped through on the copy road, the removal that follows
  // the copy would take away the only file.
  for (auto dst : {"d/a.txt", "d/./a.txt", "d//a.txt", "d/../d/a.txt"}) {
    auto st = fileops::movePath(at("d/a.txt"), at(dst));
    ASSERT_FALSE(st) << dst;
    EXPECT_EQ(st.error().message, "源与目标相同");
  }
  // The trailing slash adds an empty last element, so the two paths differ as objects although
  // they name one folder.
  auto st = fileops::movePath(at("d"), dir.path() / "d/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "源与目标相同");
  EXPECT_EQ(readText(at("d/a.txt")), "x");
}

TEST_F(MoveCopy, MoveFolderIntoItsOwnSubfolderIsRefused) {
  writeAll(at("d/a.txt"), "x");
  fileops::setRenameFailsForTest(true);  // the copy road is the one that would loop
  EXPECT_FALSE(fileops::movePath(at("d"), at("d/sub")));
  EXPECT_FALSE(fileops::copyRecursive(at("d"), at("d/sub/deeper")));
  // The refusal has to come before any folder is made, otherwise a failed call would leave an
  // empty d/sub inside the source.
  EXPECT_FALSE(std::filesystem::exists(at("d/sub")));
  EXPECT_EQ(readText(at("d/a.txt")), "x");
  auto self = fileops::copyRecursive(at("d"), at("d/"));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message, "不能覆盖自身");
  // A sibling whose name merely starts the same is fine.
  EXPECT_TRUE(fileops::movePath(at("d"), at("d2")));
}

TEST_F(MoveCopy, MoveFolderIntoItsOwnSubfolderThroughALinkIsRefused) {
  VQ_REQUIRE_SYMLINKS();
  writeAll(at("d/a.txt"), "x");
  fileops::setRenameFailsForTest(true);
  // back/sub has no text in common with d, but on disk it is d/sub. Since sub does not exist yet,
  // the check must resolve the part of the destination that does.
  std::filesystem::create_symlink(at("d"), at("back"));
  EXPECT_FALSE(fileops::copyRecursive(at("d"), at("back/sub")));
  EXPECT_FALSE(fileops::movePath(at("d"), at("back/sub")));
  EXPECT_FALSE(std::filesystem::exists(at("d/sub")));
  EXPECT_EQ(readText(at("d/a.txt")), "x");
}

// Whatever the road (rename, forced copy, another file system), a folder
// that stands at the destination is merged into and the source goes away.
void checkMergeIntoExistingFolder(const std::filesystem::path& srcBase,
                                  const std::filesystem::path& dstBase) {
  writeAll(srcBase / "site/index.php", "new index");
  writeAll(srcBase / "site/sub/a.txt", "a");
  // A merge that only made folders on the way to files would lose this one.
  std::filesystem::create_directories(srcBase / "site/emptysub");
  // The mode must arrive with the content, even though index.php replaces a file that had a mode
  // of its own.
  std::filesystem::permissions(srcBase / "site/index.php",
                               static_cast<std::filesystem::perms>(0640));
  writeAll(dstBase / "site/index.php", "old index");
  writeAll(dstBase / "site/keep.txt", "keep");
  // A failed ASSERT in a helper returns from the helper only; the calling test goes on with
  // whatever follows.
  ASSERT_TRUE(fileops::movePath(srcBase / "site", dstBase / "site"));
  EXPECT_FALSE(std::filesystem::exists(srcBase / "site"));
  EXPECT_EQ(readText(dstBase / "site/index.php"), "new index");
  EXPECT_EQ(readText(dstBase / "site/sub/a.txt"), "a");
  EXPECT_EQ(readText(dstBase / "site/keep.txt"), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(dstBase / "site/emptysub"));
  EXPECT_TRUE(test::hasMode(dstBase / "site/index.php", std::filesystem::perms(0640)));
}

TEST_F(MoveCopy, MoveFolderOntoExistingFolderMerges) {
  // The switch is off here, but a rename cannot replace a folder that has content, so the move has
  // to fall back to merging by itself.
  checkMergeIntoExistingFolder(at("src"), at("dst"));
}

TEST_F(MoveCopy, MoveFolderOntoEmptyFolderMergesToo) {
  writeAll(at("src/site/a.txt"), "a");
  // POSIX lets a rename replace an empty folder, so this case may take the short road where the
  // one above cannot; the outcome must be the same.
  std::filesystem::create_directories(at("dst/site"));
  ASSERT_TRUE(fileops::movePath(at("src/site"), at("dst/site")));
  EXPECT_EQ(readText(at("dst/site/a.txt")), "a");
  EXPECT_FALSE(std::filesystem::exists(at("src/site")));
}

TEST_F(MoveCopy, CopyAndRemoveRoadMergesIntoExistingFolder) {
  fileops::setRenameFailsForTest(true);
  checkMergeIntoExistingFolder(at("src"), at("dst"));
  writeAll(at("f.txt"), "f");
  // The folder "moved" does not exist yet: the move makes the missing parent of its destination.
  ASSERT_TRUE(fileops::movePath(at("f.txt"), at("moved/f.txt")));
  EXPECT_EQ(readText(at("moved/f.txt")), "f");
  EXPECT_FALSE(std::filesystem::exists(at("f.txt")));
}

TEST_F(MoveCopy, MoveAcrossFileSystems) {
  std::error_code ec;
  // With an error code the question gives false instead of throwing where /dev/shm is absent, as
  // it is outside Linux.
  if (!std::filesystem::is_directory("/dev/shm", ec))
    GTEST_SKIP() << "no second file system at /dev/shm";
  TempDir other("vq-paths", "/dev/shm");
  // The rename that movePath tries first must fail for the case to hold
  // (Wine, for one, moves a file across file systems itself).
  writeAll(at("probe"), "p");
  std::filesystem::rename(at("probe"), other.path() / "probe", ec);
  if (ec != std::errc::cross_device_link) {
    GTEST_SKIP() << "a rename into /dev/shm does not fail as one across file "
                    "systems here ("
                 << (ec ? ec.message() : "it moved the file") << ")";
  }
  // The failed rename left the probe where it was; it is cleared so that dir holds only what the
  // cases make.
  std::filesystem::remove(at("probe"), ec);
  checkMergeIntoExistingFolder(other.path(), dir.path());
  // A fresh destination, and a link that travels as a link.
  writeAll(other.path() / "tree/x.txt", "x");
  // The target need not exist, as only the link's own text is compared afterwards. A move that
  // followed the link would leave a regular file, or nothing, in its place.
  std::filesystem::create_symlink("/etc/hostname", other.path() / "tree/link");
  ASSERT_TRUE(fileops::movePath(other.path() / "tree", at("tree")));
  EXPECT_EQ(readText(at("tree/x.txt")), "x");
  EXPECT_TRUE(isLink(at("tree/link")));
  EXPECT_EQ(std::filesystem::read_symlink(at("tree/link")), "/etc/hostname");
  EXPECT_FALSE(std::filesystem::exists(other.path() / "tree"));
}

TEST_F(MoveCopy, MoveOfALinkMovesTheLinkNotItsTarget) {
  VQ_REQUIRE_SYMLINKS();
  writeAll(at("target/t.txt"), "t");
  std::filesystem::create_symlink(at("target"), at("link"));
  // The rounds are chained: the first renames link to moved, the second copies moved to moved2 and
  // removes it. The second therefore depends on what the first left behind.
  for (bool forced : {false, true}) {
    fileops::setRenameFailsForTest(forced);
    std::filesystem::path from = forced ? at("moved") : at("link");
    std::filesystem::path to = forced ? at("moved2") : at("moved");
    ASSERT_TRUE(fileops::movePath(from, to)) << forced;
    EXPECT_TRUE(isLink(to));
    EXPECT_EQ(readText(at("target/t.txt")), "t");
  }
}

TEST_F(MoveCopy, MoveFileOntoFolderFailsAndKeepsBoth) {
  writeAll(at("a.txt"), "a");
  writeAll(at("d/inner.txt"), "i");
  // The failure must come before the source is removed; a folder is not replaced by a file, nor is
  // the file put inside it.
  EXPECT_FALSE(fileops::movePath(at("a.txt"), at("d")));
  EXPECT_EQ(readText(at("a.txt")), "a");
  EXPECT_EQ(readText(at("d/inner.txt")), "i");
}

TEST_F(MoveCopy, CopyKeepsPermissionBitsAndMakesFolders0755) {
  writeAll(at("s/run.sh"), "#!/bin/sh");
  writeAll(at("s/none"), "n");
  writeAll(at("s/deep/inner/f"), "f");
  std::filesystem::permissions(at("s/run.sh"), static_cast<std::filesystem::perms>(0750));
  // A file without any permission bits is the exception to keeping the mode: its copy gets 0644,
  // while run.sh keeps its 0750.
  std::filesystem::permissions(at("s/none"), std::filesystem::perms::none);
  std::filesystem::permissions(at("s/deep"), static_cast<std::filesystem::perms>(0700));
  ASSERT_TRUE(fileops::copyRecursive(at("s"), at("d")));
  EXPECT_TRUE(test::hasMode(at("d/run.sh"), std::filesystem::perms(0750)));
  // Windows keeps no file without read bits: clearing them all leaves it
  // read-only, as its copy is too.
  EXPECT_TRUE(
      test::hasMode(at("d/none"), std::filesystem::perms(platform::isWindows() ? 0444 : 0644)));
  // Folders do not carry their mode over as files do: 0700 at the source becomes 0755 in the copy.
  EXPECT_TRUE(test::hasMode(at("d/deep"), std::filesystem::perms(0755)));
  EXPECT_TRUE(test::hasMode(at("d"), std::filesystem::perms(0755)));
  EXPECT_EQ(readText(at("d/deep/inner/f")), "f");
  EXPECT_EQ(readText(at("s/deep/inner/f")), "f");  // the source stays
}

TEST_F(MoveCopy, CopyOverwritesFilesAndMergesFolders) {
  writeAll(at("s/a.txt"), "new");
  // The old text is longer on purpose: writing "new" over it without cutting the file would leave
  // "new-and-longer".
  writeAll(at("d/a.txt"), "old-and-longer");
  writeAll(at("d/b.txt"), "b");
  ASSERT_TRUE(fileops::copyRecursive(at("s"), at("d")));
  EXPECT_EQ(readText(at("d/a.txt")), "new");
  EXPECT_EQ(readText(at("d/b.txt")), "b");
}

// A link standing where a copied file goes is replaced by the file; where
// it led stays as it was.
TEST_F(MoveCopy, CopyReplacesALinkAtTheDestination) {
  writeAll(at("s/a.txt"), "new");
  writeAll(at("elsewhere.txt"), "kept");
  std::filesystem::create_directories(at("d"));
  std::error_code ec;
  std::filesystem::create_symlink(at("elsewhere.txt"), at("d/a.txt"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  ASSERT_TRUE(fileops::copyRecursive(at("s"), at("d")));
  // Reading d/a.txt follows links, so a copy written through the link would give "new" as well.
  // Only this check and the one on elsewhere.txt tell the two apart.
  EXPECT_FALSE(std::filesystem::is_symlink(at("d/a.txt")));
  EXPECT_EQ(readText(at("d/a.txt")), "new");
  EXPECT_EQ(readText(at("elsewhere.txt")), "kept");
}

// Every destination names d/a.txt itself.
void expectCopyOntoItselfRefused(const std::filesystem::path& dir,
                                 std::initializer_list<const char*> dsts) {
  for (auto dst : dsts) {
    auto st = fileops::copyRecursive(dir / "d/a.txt", dir / dst);
    ASSERT_FALSE(st) << dst;
    EXPECT_EQ(st.error().message, "不能覆盖自身") << dst;
    // Opening the destination for writing empties it, and here it is the source too, so a check
    // made after that would come too late.
    EXPECT_EQ(readText(dir / "d/a.txt"), "content") << dst;
  }
}

TEST_F(MoveCopy, CopyOntoItselfIsRefusedAndLeavesTheFileWhole) {
  writeAll(at("d/a.txt"), "content");
  // A hard link is the same file under an unrelated name with no link to resolve, so comparing
  // paths cannot detect it; the files' identity has to be compared.
  std::filesystem::create_hard_link(at("d/a.txt"), at("hard.txt"));
  expectCopyOntoItselfRefused(dir.path(), {"d/a.txt", "d/../d/a.txt", "hard.txt"});
}

TEST_F(MoveCopy, CopyOntoItselfThroughAFolderLinkIsRefused) {
  VQ_REQUIRE_SYMLINKS();
  writeAll(at("d/a.txt"), "content");
  std::filesystem::create_symlink(at("d"), at("alias"));
  expectCopyOntoItselfRefused(dir.path(), {"alias/a.txt"});
}

TEST_F(MoveCopy, CopyRecreatesLinksAndNeverReadsThroughThem) {
  VQ_REQUIRE_SYMLINKS();
  TempDir outside;
  writeAll(outside.path() / "secret", "secret");
  writeAll(at("s/a.txt"), "a");
  std::filesystem::create_symlink(outside.path() / "secret", at("s/leak"));
  // Following this one would pull the whole outside folder into the copy, not just one file.
  std::filesystem::create_symlink(outside.path(), at("s/leakdir"));
  ASSERT_TRUE(fileops::copyRecursive(at("s"), at("d")));
  EXPECT_TRUE(isLink(at("d/leak")));
  EXPECT_TRUE(isLink(at("d/leakdir")));
  EXPECT_EQ(std::filesystem::read_symlink(at("d/leak")), outside.path() / "secret");
  // A link copied on its own stays a link as well.
  ASSERT_TRUE(fileops::copyRecursive(at("s/leak"), at("single")));
  EXPECT_TRUE(isLink(at("single")));
}

TEST_F(MoveCopy, CopyNeverWritesThroughALinkAtTheDestination) {
  VQ_REQUIRE_SYMLINKS();
  TempDir outside;
  writeAll(outside.path() / "victim", "victim");
  writeAll(at("s/a.txt"), "a");
  writeAll(at("s/sub/b.txt"), "b");
  std::filesystem::create_directories(at("d"));
  std::filesystem::create_symlink(outside.path() / "victim", at("d/a.txt"));
  std::filesystem::create_symlink(outside.path(), at("d/sub"));
  auto st = fileops::copyRecursive(at("s"), at("d"));
  // A failed copy does not mean nothing was done: a.txt is still expected in place below, so
  // callers cannot treat an error as an untouched destination.
  EXPECT_FALSE(st);  // the folder link is not merged into
  EXPECT_EQ(readText(outside.path() / "victim"), "victim");
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "b.txt"));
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
  std::filesystem::create_symlink(outside.path() / "keep", at("t/sub/dirlink"));
  std::filesystem::create_symlink(outside.path() / "keep/inner.txt", at("t/filelink"));
  std::filesystem::create_symlink(outside.path() / "keep", at("toplink"));
  // A full tree, a link given as the path itself, and a path whose parent does not exist. The last
  // counts as success, since what was to go is already gone.
  for (const char* p : {"t", "toplink", "missing/none"}) {
    auto removed = fileops::removeTree(at(p));
    EXPECT_TRUE(removed) << p << ": " << removed.error().message;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at(p)))) << p;
  }
  EXPECT_EQ(readText(outside.path() / "keep/inner.txt"), "keep");
}

// A pipe has no content to copy: passed over and named, neither hanging
// the copy nor failing the rest of the folder.
TEST_F(MoveCopy, CopyOfAFifoPassesItOverInsteadOfHanging) {
  VQ_REQUIRE_FIFOS();
  std::filesystem::create_directories(at("s"));
  ASSERT_TRUE(test::makeFifo(at("s/fifo")));
  writeAll(at("s/z.txt"), "z");
  fileops::SpecialEntries skipped;
  auto copied = fileops::copyRecursive(at("s"), at("d"), &skipped);
  ASSERT_TRUE(copied) << copied.error().message;
  // Skipped entries are named from the copied folder's own name, with no absolute path, and the
  // copy still succeeds; the list is how a caller learns that something was passed over.
  EXPECT_EQ(skipped, fileops::SpecialEntries{"s/fifo"});
  EXPECT_EQ(readText(at("d/z.txt")), "z");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at("d/fifo"))));
}

// A move that has to copy (another file system) leaves a pipe where it
// was, with the folders that hold it, and names it; the files go. The
// same by paths and from a held root.
TEST_F(MoveCopy, MoveByCopyLeavesAPipeBehindWithItsFolders) {
  VQ_REQUIRE_FIFOS();
  using Move = std::function<Status(const std::filesystem::path&, const std::filesystem::path&,
                                    SpecialEntries*)>;
  // Adapters give both functions one signature, so the same steps and checks run on each; the
  // second also takes the root that its paths must stay under.
  const std::pair<const char*, Move> moves[] = {
      {"by paths", [](const auto& s, const auto& d, auto* k) { return movePath(s, d, k); }},
      {"from the root",
       [this](const auto& s, const auto& d, auto* k) { return moveBeneath(dir.path(), s, d, k); }},
  };
  fileops::setRenameFailsForTest(true);
  for (const auto& [how, move] : moves) {
    SCOPED_TRACE(how);
    // The pipe of the round before is still in s/run by design, so both trees are cleared before
    // it is made again.
    std::filesystem::remove_all(at("s"));
    std::filesystem::remove_all(at("d"));
    writeAll(at("s/a.txt"), "a");
    writeAll(at("s/run/b.txt"), "b");
    ASSERT_TRUE(test::makeFifo(at("s/run/fifo")));
    fileops::SpecialEntries skipped;
    auto moved = move(at("s"), at("d/s"), &skipped);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(skipped, fileops::SpecialEntries{"s/run/fifo"});
    EXPECT_EQ(readText(at("d/s/a.txt")), "a");
    EXPECT_EQ(readText(at("d/s/run/b.txt")), "b");
    // Files leave the source although the pipe stays, so a successful move may still leave s and
    // s/run standing; a caller that expects the source to be gone has to look at skipped.
    EXPECT_FALSE(std::filesystem::exists(at("s/a.txt")));
    EXPECT_FALSE(std::filesystem::exists(at("s/run/b.txt")));
    EXPECT_TRUE(std::filesystem::is_fifo(at("s/run/fifo")));
  }
}

}  // namespace
}  // namespace vq::fileops
