// How entries are classified and where Windows' final paths point, in the
// pure parts that hold on every system (this file runs under Wine too).

#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/links.h"
#include "platform/path_text.h"
#include "support/temp_dir.h"

namespace vq::platform {
namespace {

TEST(Links, ReparseTagsOfLinksAndOfEverythingElse) {
  constexpr std::uint32_t kDir = 0x10, kArchive = 0x20, kReparse = 0x400;
  struct Case {
    std::uint32_t attributes;
    std::uint32_t tag;
    EntryKind want;
  } cases[] = {
      {kArchive, 0, EntryKind::kFile},
      {kDir, 0, EntryKind::kDir},
      // A tag without the reparse attribute is left over from a search: ignored.
      {kDir, 0xA0000003, EntryKind::kDir},
      {kArchive | kReparse, 0xA000000C, EntryKind::kLink},  // symbolic link to a file
      {kDir | kReparse, 0xA000000C, EntryKind::kLink},      // symbolic link to a folder
      {kDir | kReparse, 0xA0000003, EntryKind::kLink},      // junction (mount point)
      {kDir | kReparse, 0, EntryKind::kLink},               // Wine's Unix link to a folder
      {kArchive | kReparse, 0x9000001A, EntryKind::kFile},  // cloud placeholder
      {kDir | kReparse, 0x9000601A, EntryKind::kDir},       // cloud placeholder folder
      {kArchive | kReparse, 0x80000013, EntryKind::kFile},  // deduplicated file
      {kArchive | kReparse, 0x8000001B, EntryKind::kFile},  // app execution alias
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kindOfAttributes(c.attributes, c.tag), c.want)
        << std::hex << c.attributes << " tag " << c.tag;
  }
}

TEST(Links, FinalPathsInThePanelsSpelling) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"(\\?\C:\vq 根目录\www)", R"(C:\vq 根目录\www)"},
      {R"(\\?\d:\)", R"(d:\)"},
      {R"(\\?\UNC\host\share\www)", R"(\\host\share\www)"},
      // No drive letter to give: the volume's own name is kept, and a path
      // that names no volume at all cannot be taken for one inside a root.
      {R"(\\?\Volume{1b3e6a52-0000-0000-0000-100000000000}\www)",
       R"(\\?\Volume{1b3e6a52-0000-0000-0000-100000000000}\www)"},
      {R"(\\?\)", R"(\\?\)"},
      {R"(\\?\1:\x)", R"(\\?\1:\x)"},
      {R"(C:\already\plain)", R"(C:\already\plain)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(withoutFinalPathPrefix(in), want) << in;
}

TEST(Links, KindsOfPlainEntries) {
  test::TempDir dir;
  const auto folder = dir.path() / pathFromUtf8("中文 目录");
  ASSERT_TRUE(makeDirs(folder));
  ASSERT_TRUE(writeFileAtomic(folder / "f.txt", "x", std::filesystem::perms(0644)));
  EXPECT_EQ(entryKind(folder), EntryKind::kDir);
  EXPECT_EQ(entryKind(folder / "f.txt"), EntryKind::kFile);
  EXPECT_EQ(entryKind(folder / "none"), EntryKind::kMissing);
  EXPECT_EQ(entryKind(folder / "none" / "deeper"), EntryKind::kMissing);
  EXPECT_FALSE(linkTarget(folder / "none"));
}

TEST(Links, ALinkIsSeenNotFollowed) {
  test::TempDir dir;
  const auto folder = dir.path() / "folder";
  const auto link = dir.path() / "link";
  ASSERT_TRUE(makeDirs(folder));
  std::error_code ec;
  std::filesystem::create_directory_symlink(folder, link, ec);
  if (ec || entryKind(link) == EntryKind::kMissing) {
    GTEST_SKIP() << "no symbolic link can be made here";
  }
  EXPECT_EQ(entryKind(link), EntryKind::kLink);
  auto info = entryInfo(link);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->isLink);
  EXPECT_FALSE(info->isDir);
  auto target = linkTarget(link);
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_TRUE(std::filesystem::equivalent(*target, folder)) << pathToUtf8(*target);
}

}  // namespace
}  // namespace vq::platform
