// Placing and copying relative to open folders (POSIX): the same terms as
// the path-based calls, links never followed, and what stands at a name
// handed back to the caller rather than replaced.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/file.h"
#include "platform/file_copy.h"
#include "platform/file_place.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "support/temp_dir.h"

namespace vq::platform {
namespace {

using platform::Folder;
using vq::platform::EntryKind;

// Reads with lstat, so a link would report its own mode. The mask drops the file type and keeps
// the permission, set-id and sticky bits: a regular file's 0100640 becomes 0640. A failed lstat
// leaves st zeroed and gives 0.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A failed read comes back as its message in angle brackets, so a comparison with the expected
// content fails and shows the reason.
std::string contentOf(const fs::path& p) {
  auto data = readFile(p);
  return data ? *data : "<" + data.error().message + ">";
}

// Members are initialised in the order declared, and that order matters: top opens the directory
// dir has made, and sub's initialiser creates its folder inside it. On destruction both open
// folders go before dir.
struct Folders {
  test::TempDir dir;
  Folder top = *Folder::open(dir.path());
  Folder sub = [this] {
    fs::create_directory(dir.path() / "sub");
    return *Folder::open(dir.path() / "sub");
  }();
};

// A staged file "stage" in top with content, still open.
NewFile stage(const Folder& top, std::string_view content) {
  auto f = NewFile::createIn(top, "stage");
  EXPECT_TRUE(f) << f.error().message;
  EXPECT_TRUE(f->write(content));
  // f is the wrapper around the result, so the file has to be moved out of it explicitly.
  return std::move(*f);
}

TEST(Folder, OpensFoldersOnlyAndListsKindsWithoutFollowing) {
  Folders f;
  const fs::path top = f.dir.path();
  ASSERT_TRUE(writeFileAtomic(top / "file", "x", fs::perms(0644)));
  // The link leads to a real folder, so the refusals below come from its being a link and not from
  // a missing target.
  fs::create_symlink(top / "sub", top / "link");
  ::mkfifo((top / "fifo").c_str(), 0600);

  EXPECT_FALSE(Folder::open(top / "link")) << "a link to a folder is not opened through";
  EXPECT_FALSE(Folder::open(top / "file"));
  EXPECT_FALSE(f.top.openChild("link"));
  EXPECT_TRUE(f.top.openChild("sub"));

  auto listed = f.top.list();
  ASSERT_TRUE(listed) << listed.error().message;
  // A directory lists its entries in no fixed order; the map sorts them by name for one comparison
  // with want.
  std::map<std::string, EntryKind> kinds;
  for (const auto& e : *listed) kinds[e.name.string()] = e.kind;
  // The fifo is expected as kFile, so that kind alone does not prove a regular file. "sub" is
  // there because Folders made it.
  const std::map<std::string, EntryKind> want = {{"file", EntryKind::kFile},
                                                 {"fifo", EntryKind::kFile},
                                                 {"link", EntryKind::kLink},
                                                 {"sub", EntryKind::kDir}};
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(f.top.kindOf("link"), EntryKind::kLink);
  EXPECT_EQ(f.top.kindOf("missing"), EntryKind::kMissing);
}

TEST(Folder, DescribesAnEntryAsByPathWithoutFollowingALink) {
  Folders f;
  const fs::path top = f.dir.path();
  ASSERT_TRUE(writeFileAtomic(top / "file", "four", fs::perms(0640)));
  fs::create_symlink(top / "file", top / "link");

  // Size tells whether a link was followed: the file has 4 bytes, while a link's own size is the
  // length of the path it holds.
  for (const char* name : {"file", "link", "sub"}) {
    auto held = f.top.infoOf(name);
    auto byPath = entryInfo(top / name);
    ASSERT_TRUE(held) << name << ": " << held.error().message;
    ASSERT_TRUE(byPath) << name;
    EXPECT_EQ(held->isDir, byPath->isDir) << name;
    EXPECT_EQ(held->isLink, byPath->isLink) << name;
    EXPECT_EQ(held->isRegular, byPath->isRegular) << name;
    EXPECT_EQ(held->size, byPath->size) << name;
    EXPECT_EQ(held->perms, byPath->perms) << name;
    EXPECT_EQ(held->changeTime, byPath->changeTime) << name;
  }
  // The loop only shows that the two calls agree, which they would also do if both followed the
  // link. This check settles it.
  EXPECT_TRUE(f.top.infoOf("link")->isLink) << "the link is described, not the file";
  auto missing = f.top.infoOf("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
}

TEST(Folder, PlacesANewFileOrOverAnExistingOneAsByPath) {
  // Each row asks for mode 0640, so the modes 0604 and 0600 of the existing files show whether the
  // old mode was kept or the given one applied.
  struct Case {
    const char* what;
    const char* before;  // content of sub/name beforehand, nullptr for none
    unsigned beforeMode;
    bool hardLink;  // sub/name has a second name, sub/other
    unsigned want;  // mode afterwards
  } cases[] = {
      {"a new name takes the mode given", nullptr, 0, false, 0640},
      {"an existing file keeps its mode", "old", 0604, false, 0604},
      {"a file with two names is written into", "old", 0600, true, 0600},
  };
  for (const auto& c : cases) {
    Folders f;
    const fs::path dest = f.dir.path() / "sub" / "name";
    if (c.before) {
      ASSERT_TRUE(writeFileAtomic(dest, c.before, fs::perms(c.beforeMode))) << c.what;
      // Two names share one inode. Renaming the staged file over sub/name would leave sub/other
      // with "old", so the new content has to be written into the existing inode; the check on
      // sub/other at the end of the loop proves it.
      if (c.hardLink) fs::create_hard_link(dest, f.dir.path() / "sub" / "other");
    }
    NewFile staged = stage(f.top, "new content");
    auto placed =
        placeNewFileIn(staged, f.top, "stage", f.sub, "name", fs::perms(0640), Durability::kLater);
    ASSERT_TRUE(placed) << c.what << ": " << placed.error().message;
    EXPECT_EQ(contentOf(dest), "new content") << c.what;
    EXPECT_EQ(modeOf(dest), c.want) << c.what;
    // The staged name must be gone on both ways of placing, whether the file itself was moved or
    // its content written into another.
    EXPECT_FALSE(fs::exists(f.dir.path() / "stage")) << c.what;
    if (c.hardLink) {
      EXPECT_EQ(contentOf(f.dir.path() / "sub" / "other"), "new content");
    }
  }
}

TEST(Folder, ALinkStandingAtTheNameIsLeftToTheCaller) {
  Folders f;
  // The target exists and has content, so a write that went through the link would show as a
  // changed "kept".
  ASSERT_TRUE(writeFileAtomic(f.dir.path() / "target", "kept", fs::perms(0644)));
  fs::create_symlink(f.dir.path() / "target", f.dir.path() / "sub" / "name");
  NewFile staged = stage(f.top, "new");
  auto placed =
      placeNewFileIn(staged, f.top, "stage", f.sub, "name", fs::perms(0644), Durability::kLater);
  ASSERT_FALSE(placed);
  // The separate kind lets a caller tell a link at the name from other failures and decide itself
  // what to do with it.
  EXPECT_EQ(placed.error().kind, kLinkStands);
  EXPECT_TRUE(fs::is_symlink(f.dir.path() / "sub" / "name"));
  EXPECT_EQ(contentOf(f.dir.path() / "target"), "kept");
  EXPECT_EQ(contentOf(f.dir.path() / "stage"), "new") << "still staged";
}

// A small file made whole at a name: only where nothing stands, whatever
// stands there left as it was and named by the kind kExists.
TEST(Folder, WritesANewFileWholeOnlyWhereNothingStands) {
  // An empty before means that nothing stands at the name and the write must succeed; in the other
  // rows it must fail with kExists.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> before;  // puts something at sub/name
  } cases[] = {
      {"a new name", nullptr},
      {"a file",
       [](const fs::path& p) { ASSERT_TRUE(writeFileAtomic(p, "old", fs::perms(0600))); }},
      {"a link to a file",
       [](const fs::path& p) { fs::create_symlink(p.parent_path().parent_path() / "target", p); }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folders f;
    // Written before c.before runs, so that the row with a link to a file really points at one.
    ASSERT_TRUE(writeFileAtomic(f.dir.path() / "target", "kept", fs::perms(0644)));
    const fs::path dest = f.dir.path() / "sub" / "name";
    if (c.before) c.before(dest);
    // Taken before the call for comparison afterwards. The kind is that of the entry itself, so
    // the dangling link counts as kLink, not kMissing.
    const auto kindBefore = entryKind(dest);
    auto made = writeNewFileIn(f.sub, "name", "whole", fs::perms(0640));
    if (!c.before) {
      ASSERT_TRUE(made) << made.error().message;
      EXPECT_EQ(contentOf(dest), "whole");
      EXPECT_EQ(modeOf(dest), 0640u);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is(kExists)) << made.error().message;
    EXPECT_EQ(entryKind(dest), kindBefore);
    EXPECT_EQ(contentOf(f.dir.path() / "target"), "kept");
    // Only the plain file row gets here, since a link to a file is kLink. For the links, the check
    // on "target" covers the content.
    if (kindBefore == EntryKind::kFile) {
      EXPECT_EQ(contentOf(dest), "old");
    }
  }
}

TEST(Folder, CopiesANewFileAndHandsBackAnyNameTaken) {
  Folders f;
  const fs::path top = f.dir.path();
  ASSERT_TRUE(writeFileAtomic(top / "a", "data a", fs::perms(0750)));
  ASSERT_TRUE(writeFileAtomic(top / "b", "data b", fs::perms(0644)));
  ASSERT_TRUE(writeFileAtomic(top / "sub" / "b", "old b", fs::perms(0600)));
  ASSERT_TRUE(writeFileAtomic(top / "c", "data c", fs::perms(0644)));
  // "elsewhere" does not exist, so a copy that followed this link would create it, which the check
  // further down would notice.
  fs::create_symlink(top / "elsewhere", top / "sub" / "c");
  fs::create_symlink(top / "a", top / "d");
  ::mkfifo((top / "fifo").c_str(), 0600);

  ASSERT_TRUE(platform::copyNewFileIn(f.top, "a", f.sub));
  EXPECT_EQ(contentOf(top / "sub" / "a"), "data a");
  // The copy takes over the source's mode, here with its execute bits.
  EXPECT_EQ(modeOf(top / "sub" / "a"), 0750u);

  for (const char* taken : {"b", "c"}) {
    auto copied = platform::copyNewFileIn(f.top, taken, f.sub);
    ASSERT_FALSE(copied) << taken;
    EXPECT_EQ(copied.error().kind, kExists) << taken;
  }
  EXPECT_EQ(contentOf(top / "sub" / "b"), "old b");
  EXPECT_TRUE(fs::is_symlink(top / "sub" / "c"));
  EXPECT_FALSE(fs::exists(top / "elsewhere"));

  // Here the source is at fault, not the name in sub, so the kind must differ from kExists or a
  // caller would take the name for occupied. An ordinary open of a fifo for reading blocks until a
  // writer comes, so a copy that tried it would hang the test.
  for (const char* notAFile : {"d", "fifo"}) {
    auto copied = platform::copyNewFileIn(f.top, notAFile, f.sub);
    ASSERT_FALSE(copied) << notAFile;
    EXPECT_NE(copied.error().kind, kExists) << notAFile;
    EXPECT_FALSE(fs::exists(top / "sub" / notAFile)) << notAFile;
  }
}

// The way down from a held root, by the kernel's one call and by the walk
// of one element at a time: a link or a file anywhere on the way is refused
// (a link with its kind), a missing folder made with the owner of its parent.
TEST(Folder, ReachesBelowTheRootOnlyThroughRealFolders) {
  for (const bool wholePath : {true, false}) {
    SCOPED_TRACE(wholePath ? "openat2" : "walk");
    // The switch is static and outlives a round, so it is set at the start of each and put back to
    // true after the loop.
    Folder::setWholePathCallForTest(wholePath);
    test::TempDir root;
    test::TempDir outside;
    fs::create_directories(root.path() / "a/b/c");
    fs::create_directories(outside.path() / "b/c");
    // "la" leaves the root by an absolute path, "a/lb" stays inside by a relative one. Both lead
    // to real folders, so following either would succeed; the cases below require a refusal all
    // the same.
    fs::create_directory_symlink(outside.path(), root.path() / "la");
    fs::create_directory_symlink("b", root.path() / "a/lb");
    ::close(::open((root.path() / "a/file").c_str(), O_CREAT | O_WRONLY, 0644));
    struct Case {
      std::string path;
      std::string_view kind;  // empty: reached
    } cases[] = {
        {"", {}},
        {"a/b/c", {}},
        {"a/./b//c", {}},
        {"la/b/c", Folder::kLinkOnWay},
        {"a/lb/c", Folder::kLinkOnWay},
        {"a/missing/x", kNotFound},
    };
    for (const auto& k : cases) {
      auto got = Folder::reach(root.path(), root.path() / k.path);
      // Success is turned into an empty string, so one comparison covers the reached paths and the
      // refused ones with their kinds.
      EXPECT_EQ(got ? std::string() : got.error().kind, k.kind) << k.path;
      // The empty path is left out because joining it to the root adds a trailing separator, which
      // makes the paths compare unequal. For "a/./b//c" the folder's path must read as the root
      // followed by "a/b/c".
      if (got && !k.path.empty()) {
        EXPECT_EQ(got->path(), (root.path() / k.path).lexically_normal()) << k.path;
      }
    }
    EXPECT_FALSE(Folder::reach(root.path(), root.path() / "../x")) << "not below the root";
    EXPECT_FALSE(Folder::reach(root.path(), root.path() / "a/file/x")) << "a file on the way";
    // Made only where no link stands in the way.
    EXPECT_FALSE(Folder::reach(root.path(), root.path() / "la/new", Folder::Missing::kMake));
    // Following "la" would have made the folder outside the root.
    EXPECT_FALSE(fs::exists(outside.path() / "new"));
    // Only root may give a folder away. With "a" owned by 65534, the folders made below it must
    // not simply keep the test's own user; without root the two owners are the same.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((root.path() / "a").c_str(), 65534, 65534), 0);
    }
    // Two levels are missing: n1 takes its owner from "a" and n2 from n1, so checking n2 covers
    // both steps.
    auto made = Folder::reach(root.path(), root.path() / "a/n1/n2", Folder::Missing::kMake);
    ASSERT_TRUE(made) << made.error().message;
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / "a/n1/n2").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? 65534u : ::geteuid()) << "the site's folder's owner";
    auto parent = Folder::reachParent(root.path(), root.path() / "a/b/c");
    ASSERT_TRUE(parent);
    // Finding "c" as an entry shows that the folder returned is a/b, the one that holds the last
    // element.
    EXPECT_EQ(parent->kindOf("c"), EntryKind::kDir);
  }
  Folder::setWholePathCallForTest(true);
}

}  // namespace
}  // namespace vq::platform
