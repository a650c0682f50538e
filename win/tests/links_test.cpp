#include <gtest/gtest.h>

#include "archive/extract.h"
#include "archive/zip_pack.h"
#include "fileops/files_paths.h"
#include "fileops/recycle.h"
#include "platform/file.h"
#include "platform/links.h"
#include "platform/path_text.h"
#include "support.h"

namespace vq::server {

namespace fs = std::filesystem;
namespace {

using platform::EntryKind;

// Makes a link to a folder at link, leading to target (a relative path in
// '/' form). CreateSymbolicLinkW needs a right most accounts lack, and
// Wine's reports success without making anything; under Wine a Unix link
// made by the Unix ln (Wine starts Unix programs too) is presented as a
// reparse point, which is what the panel has to see. False when neither
// gives a link.
// Asked of the system directly, so that a fault of the platform layer's
// own answer fails the cases instead of skipping them.
bool isReparsePoint(const fs::path& p) {
  const DWORD attributes = ::GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool makeFolderLink(const fs::path& link, const std::string& target) {
  std::wstring wideTarget = platform::pathFromUtf8(target).make_preferred().native();
  ::CreateSymbolicLinkW(link.c_str(), wideTarget.c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* without the right */);
  if (isReparsePoint(link)) return true;
  const wchar_t* ln = L"Z:\\bin\\ln";
  if (::GetFileAttributesW(ln) == INVALID_FILE_ATTRIBUTES) return false;
  std::wstring cmd =
      L"ln -s " + platform::pathFromUtf8(target).native() + L" " + link.filename().native();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = link.parent_path().native();
  if (!::CreateProcessW(ln, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si,
                        &pi)) {
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // Wine signals the handle of a Unix program before it has run: wait for
  // the link itself.
  return wintest::eventually([&] { return isReparsePoint(link); });
}

// A root whose folder "out" (a link) leads to a folder beside the root,
// and whose folder "in" (a link) leads to a folder inside it.
class LinksWin : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / platform::pathFromUtf8("vq 根目录");
    outside_ = dir_.path() / "secret";
    ASSERT_TRUE(platform::makeDirs(root_ / "www" / "site"));
    ASSERT_TRUE(platform::makeDirs(outside_));
    ASSERT_TRUE(platform::writeFileAtomic(outside_ / "key.txt", "secret", fs::perms(0644)));
    if (!makeFolderLink(root_ / "out", "../secret") || !makeFolderLink(root_ / "in", "www/site")) {
      GTEST_SKIP() << "this system makes no link here";
    }
  }
  void TearDown() override {
    // Before the folder's own removal, which would follow the links.
    static_cast<void>(fileops::removeTree(dir_.path()));
  }
  wintest::TempDir dir_;
  fs::path root_;
  fs::path outside_;
};

TEST_F(LinksWin, TheSystemCallsSeeTheLinks) {
  EXPECT_EQ(platform::entryKind(root_ / "out"), EntryKind::kLink);
  EXPECT_EQ(platform::entryKind(root_ / "www"), EntryKind::kDir);
  auto info = platform::entryInfo(root_ / "out");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->isLink);
  EXPECT_FALSE(info->isDir);
  auto target = platform::linkTarget(root_ / "out");
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_TRUE(fileops::pathWithin(outside_, *target) && fileops::pathWithin(*target, outside_))
      << platform::pathToUtf8(*target);
  auto real = fileops::resolvePath(root_ / "out" / "key.txt", fileops::FinalLink::kFollow);
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_TRUE(fileops::pathWithin(outside_, *real)) << platform::pathToUtf8(*real);
}

// Listing, reading and writing name their path with the final link
// followed; renaming and deleting the link itself with it kept.
TEST_F(LinksWin, PagePathsThroughALinkOutOfTheRootAreRefused) {
  struct Case {
    const char* page;
    fileops::FinalLink finalLink;
    bool allowed;
  } cases[] = {
      {"out", fileops::FinalLink::kFollow, false},
      {"out/key.txt", fileops::FinalLink::kFollow, false},
      {"out/new.txt", fileops::FinalLink::kFollow, false},
      {"OUT\\key.txt", fileops::FinalLink::kFollow, false},
      {"out/sub/../key.txt", fileops::FinalLink::kKeep, false},
      {"out/key.txt", fileops::FinalLink::kKeep, false},
      {"out", fileops::FinalLink::kKeep, true},
      {"in", fileops::FinalLink::kFollow, true},
      {"in/page.php", fileops::FinalLink::kFollow, true},
      {"www/site", fileops::FinalLink::kFollow, true},
  };
  for (const auto& c : cases) {
    auto got = fileops::fsPath(root_, c.page, c.finalLink);
    EXPECT_EQ(got.has_value(), c.allowed) << c.page;
    if (!got) {
      EXPECT_EQ(got.error().message, "非法路径") << c.page;
    }
  }
}

TEST_F(LinksWin, ExtractionRefusesToWriteThroughALink) {
  const fs::path src = dir_.path() / "src";
  ASSERT_TRUE(platform::makeDirs(src / "out"));
  ASSERT_TRUE(platform::writeFileAtomic(src / "out" / "evil.txt", "evil", fs::perms(0644)));
  const fs::path zip = dir_.path() / "evil.zip";
  auto packer = archive::ZipPacker::create(zip);
  ASSERT_TRUE(packer) << packer.error().message;
  ASSERT_TRUE(packer->addTree(src / "out"));
  ASSERT_TRUE(packer->finish());

  auto n = archive::extractArchive(archive::ArchiveKind::kZip, zip, root_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "压缩包内包含非法路径: out/");
  EXPECT_EQ(platform::entryKind(outside_ / "evil.txt"), EntryKind::kMissing);
}

TEST_F(LinksWin, PackingLeavesTheLinksOut) {
  ASSERT_TRUE(
      platform::writeFileAtomic(root_ / "www" / "site" / "index.html", "hi", fs::perms(0644)));
  const fs::path zip = dir_.path() / "root.zip";
  {
    auto packer = archive::ZipPacker::create(zip);
    ASSERT_TRUE(packer) << packer.error().message;
    ASSERT_TRUE(packer->addTree(root_));
    ASSERT_TRUE(packer->finish());
  }

  const fs::path back = dir_.path() / "back";
  ASSERT_TRUE(platform::makeDirs(back));
  auto n = archive::extractArchive(archive::ArchiveKind::kZip, zip, back);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);  // www/site/index.html only: neither "out" nor "in" went in
  const fs::path top = back / platform::pathFromUtf8("vq 根目录");
  EXPECT_EQ(platform::entryKind(top / "www" / "site" / "index.html"), EntryKind::kFile);
  EXPECT_EQ(platform::entryKind(top / "out"), EntryKind::kMissing);
  EXPECT_EQ(platform::entryKind(top / "in"), EntryKind::kMissing);
}

// Deleting, copying and sizing a folder that holds the link never reach
// through it. (Wine cannot remove a Unix link to a folder at all, so only
// what stays outside is asserted of the removals.)
TEST_F(LinksWin, TreeOperationsTakeTheLinkItself) {
  ASSERT_TRUE(platform::makeDirs(root_ / "holder"));
  ASSERT_TRUE(makeFolderLink(root_ / "holder" / "out", "../../secret"));
  ASSERT_TRUE(platform::writeFileAtomic(root_ / "holder" / "a.txt", "abc", fs::perms(0644)));

  // A link the system cannot make fails the copy; it is never followed.
  static_cast<void>(fileops::copyRecursive(root_ / "holder", root_ / "copy"));
  EXPECT_NE(platform::entryKind(root_ / "copy" / "out"), EntryKind::kDir);
  EXPECT_EQ(platform::entryKind(root_ / "copy" / "out" / "key.txt"), EntryKind::kMissing);

  auto id = fileops::moveToRecycle(root_, root_ / "holder", "holder", "files");
  ASSERT_TRUE(id) << id.error().message;
  auto page = fileops::listRecycle(root_, 1, 20);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].size, 3);  // a.txt alone, not what the link leads to
  fileops::purgeRecycle(root_, {*id});
  EXPECT_EQ(*platform::readFile(outside_ / "key.txt"), "secret");

  static_cast<void>(fileops::removeTree(root_ / "out"));
  EXPECT_EQ(*platform::readFile(outside_ / "key.txt"), "secret");
}

// A folder moved or copied onto the link is never merged into where it leads.
TEST_F(LinksWin, MovesAndCopiesOntoALinkStayOutOfItsTarget) {
  ASSERT_TRUE(platform::makeDirs(root_ / "moving"));
  ASSERT_TRUE(platform::writeFileAtomic(root_ / "moving" / "m.txt", "m", fs::perms(0644)));
  static_cast<void>(fileops::copyRecursive(root_ / "moving", root_ / "out"));
  EXPECT_EQ(platform::entryKind(outside_ / "m.txt"), EntryKind::kMissing);
  fileops::setRenameFailsForTest(true);  // the copy-and-remove road of a move across disks
  static_cast<void>(fileops::movePath(root_ / "moving", root_ / "out"));
  fileops::setRenameFailsForTest(false);
  static_cast<void>(fileops::movePath(root_ / "moving", root_ / "out"));
  EXPECT_EQ(platform::entryKind(outside_ / "m.txt"), EntryKind::kMissing);
  EXPECT_EQ(*platform::readFile(outside_ / "key.txt"), "secret");
}

}  // namespace
}  // namespace vq::server
