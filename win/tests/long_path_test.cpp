// Paths past MAX_PATH (260) and names that differ only in letter case,
// through the platform layer's file calls and the walks built on them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/file_copy.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "platform/path_text.h"
#include "platform/win32/wide.h"
#include "support.h"

namespace vq {

namespace fs = std::filesystem;
namespace {

using platform::EntryKind;
using wintest::TempDir;

// Sorted by character value, so callers can compare with a fixed list whatever order the folder is
// read in. Names keep the letter case they have on disk. A listing that fails is recorded as a
// test failure and gives an empty list.
std::vector<std::wstring> names(const fs::path& dir) {
  std::vector<std::wstring> out;
  auto listed = platform::Folder::listPath(dir);
  EXPECT_TRUE(listed) << listed.error().message;
  if (listed) {
    for (const auto& e : *listed) out.push_back(e.name.wstring());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LongPathWin, EveryFileCallReachesPastMaxPath) {
  TempDir dir;
  const fs::path top = dir.path() / L"长";
  fs::path deep = top;
  // Each pass adds 41 characters, a separator and 40 letters. From a top of 63 characters, six
  // passes give 309 and the seventh gives 350, which ends the loop. Each single name stays far
  // below the 255 characters a file system allows for one element.
  for (wchar_t letter = L'a'; deep.native().size() < 320; ++letter) {
    deep /= std::wstring(40, letter);
  }
  ASSERT_TRUE(platform::makeDirs(deep));
  EXPECT_EQ(platform::entryKind(deep), EntryKind::kDir);
  // Windows does not resolve ".." itself in a path of the "\\?\" form, so a long path that climbs
  // and comes back must still be found.
  EXPECT_EQ(platform::entryKind(deep / L".." / deep.filename()), EntryKind::kDir);

  const fs::path file = deep / L"说明.txt";
  ASSERT_TRUE(platform::writeFileAtomic(file, "deep", fs::perms(0644)));
  ASSERT_TRUE(platform::appendFile(file, "er", fs::perms(0644)));
  EXPECT_EQ(*platform::readFile(file), "deeper");
  auto info = platform::entryInfo(file);
  ASSERT_TRUE(info) << info.error().message;
  // Four bytes of "deep" and two of the appended "er".
  EXPECT_EQ(info->size, 6u);

  auto made = platform::NewFile::create(deep / L"new.bin");
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(made->write("new"));
  ASSERT_TRUE(made->close());
  ASSERT_TRUE(platform::copyRegularFile(file, deep / L"copy.txt", fs::perms(0644)));
  ASSERT_TRUE(platform::renameEntry(deep / L"copy.txt", deep / L"moved.txt"));
  // The order is that of the sort: m, n, then the Chinese name. copy.txt must be gone, as it was
  // renamed and not copied again.
  EXPECT_EQ(names(deep), (std::vector<std::wstring>{L"moved.txt", L"new.bin", L"说明.txt"}));

  // The walks over such a tree: a copy, then the removal of both.
  const fs::path copied = dir.path() / L"副本";
  ASSERT_TRUE(fileops::copyRecursive(top, copied));
  // The part of deep below top, the chain of 40-letter folders, is put under the copy to reach the
  // same place there.
  const fs::path copiedDeep = copied / fs::path(deep).lexically_relative(top);
  EXPECT_EQ(*platform::readFile(copiedDeep / L"moved.txt"), "deeper");
  EXPECT_EQ(*platform::readFile(copiedDeep / L"new.bin"), "new");
  for (const fs::path& tree : {top, copied}) {
    ASSERT_TRUE(fileops::removeTree(tree));
    EXPECT_EQ(platform::entryKind(tree), EntryKind::kMissing);
  }
  // Nothing may be left beside the two trees either, such as a temporary file of the walks.
  EXPECT_TRUE(names(dir.path()).empty());
}

// Windows reads a name in other letter case as the entry itself.
TEST(LongPathWin, RenameToOtherLetterCaseOnly) {
  // The third row is the control, a rename to a name that differs in more than case.
  struct Case {
    std::wstring from, to;
    bool folder;
  };
  const Case cases[] = {
      {L"Case", L"case", true},
      {L"Read.ME", L"read.me", false},
      {L"plain.txt", L"other.txt", false},
      {L"ABC.txt", L"abc.TXT", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path from = dir.path() / c.from;
    if (c.folder) {
      // The inner folder shows later that the renamed folder kept its contents.
      ASSERT_TRUE(platform::makeDirs(from / L"inside"));
    } else {
      ASSERT_TRUE(platform::writeFileAtomic(from, "kept", fs::perms(0644)));
    }
    auto renamed = platform::renameEntry(from, dir.path() / c.to);
    ASSERT_TRUE(renamed) << renamed.error().message;
    // Only the listing can tell that the rename took place: opening the new name would succeed
    // even with the old letters still on disk, since lookups ignore case.
    EXPECT_EQ(names(dir.path()), std::vector<std::wstring>{c.to});
    if (c.folder) {
      EXPECT_EQ(names(dir.path() / c.to), std::vector<std::wstring>{L"inside"});
    } else {
      EXPECT_EQ(*platform::readFile(dir.path() / c.to), "kept");
    }
  }
}

// The C++ library reports Windows' own codes and the C runtime's errno
// values alike, whose numbers collide: each is told in its own words.
TEST(LongPathWin, SystemErrorsInTheirOwnWords) {
  TempDir dir;
  const fs::path held = dir.path() / L"held.txt";
  ASSERT_TRUE(platform::writeFileAtomic(held, "x", fs::perms(0644)));
  // Share mode 0 refuses every other opening of the file while h is open, so removals fail with a
  // sharing violation. h stays in scope to the end of the test, which the last removal relies on.
  platform::win::Handle h(::CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(h.valid());
  std::error_code inUse;
  fs::remove(held, inUse);
  ASSERT_TRUE(inUse);

  struct Row {
    std::error_code ec;
    std::string notShown;  // the POSIX text of the same number
  };
  const std::string shown = platform::sysErrorText("remove", held, inUse);
  EXPECT_EQ(shown.find("Broken pipe"), std::string::npos) << shown;
  // ERROR_SHARING_VIOLATION is 32, and errno 32 is EPIPE; ERROR_ACCESS_DENIED is 5, which is EIO;
  // ERROR_NOT_SAME_DEVICE is 17, which is EEXIST. The category alone tells the two readings apart.
  const Row rows[] = {
      {{ERROR_SHARING_VIOLATION, std::system_category()}, "Broken pipe"},
      {{ERROR_ACCESS_DENIED, std::system_category()}, "Input/output error"},
      {{ERROR_NOT_SAME_DEVICE, std::system_category()}, "File exists"},
  };
  for (const auto& r : rows) {
    const std::string text = platform::sysErrorText("remove", held, r.ec);
    EXPECT_EQ(text.find(r.notShown), std::string::npos) << text;
    EXPECT_EQ(text, platform::win::errorText("remove", platform::pathToUtf8(held),
                                             static_cast<DWORD>(r.ec.value())));
  }
  // The opposite direction: this code belongs to the generic category, so 17 does mean "File
  // exists" here.
  EXPECT_EQ(platform::sysErrorText("rename", held, std::make_error_code(std::errc::file_exists)),
            "rename " + platform::pathToUtf8(held) + ": File exists");
  // The removal through the platform layer says the same.
  auto removed = platform::removeEntry(held);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message.find("Broken pipe"), std::string::npos)
      << removed.error().message;
}

}  // namespace
}  // namespace vq
