#include "platform/file_place.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "platform/path_text.h"
#include "platform/win32/wide.h"

namespace vq::platform {

// Windows keeps no POSIX owner to carry over, and of the mode only the
// read-only attribute, which a replaced file keeps.
Status placeStagedFile(const fs::path& staged, const fs::path& dest, fs::perms newMode,
                       Durability) {
  const std::wstring to = win::systemPath(dest);
  const DWORD attrs = ::GetFileAttributesW(to.c_str());
  const bool existing = attrs != INVALID_FILE_ATTRIBUTES &&
                        (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  const bool readOnly = existing ? (attrs & FILE_ATTRIBUTE_READONLY) != 0
                                 : (newMode & fs::perms::owner_write) == fs::perms::none;
  if (existing && readOnly) ::SetFileAttributesW(to.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!::MoveFileExW(win::systemPath(staged).c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    if (existing && readOnly) ::SetFileAttributesW(to.c_str(), attrs);
    return fail(platform::win::errorText("rename", platform::win::fromWide(dest.native()), err),
                err == ERROR_NOT_SAME_DEVICE ? std::string(kCrossDevice) : "");
  }
  if (readOnly) {
    const DWORD now = ::GetFileAttributesW(to.c_str());
    if (now != INVALID_FILE_ATTRIBUTES) {
      ::SetFileAttributesW(to.c_str(), now | FILE_ATTRIBUTE_READONLY);
    }
  }
  return ok();
}

namespace {

// The name the folder holds the entry dest finds under, when that is not
// dest's own: Windows takes "a.txt" for an "A.txt" standing there.
std::wstring heldUnderOtherName(const fs::path& dest) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(win::systemPath(dest).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return {};
  ::FindClose(search);
  const std::wstring_view held(found.cFileName);
  return held == dest.filename().native() ? std::wstring() : std::wstring(held);
}

}  // namespace

// By path: the staged file is closed first, as the move needs. A file
// whose name differs from one in the folder in letter case alone would
// replace that one's content under that one's name (two files of an
// archive, "x/A.txt" and "x/a.txt", would leave one): refused, naming both.
Status placeNewFileIn(NewFile& staged, const platform::Folder& from, const fs::path& stagedName,
                      const platform::Folder& to, const fs::path& name, fs::perms newMode,
                      Durability durability) {
  const fs::path dest = to.path() / name;
  if (platform::entryKind(dest) == platform::EntryKind::kLink) {
    return fail(platform::win::errorText("open", pathToUtf8(dest), ERROR_CANT_ACCESS_FILE),
                std::string(kLinkStands));
  }
  if (const std::wstring held = heldUnderOtherName(dest); !held.empty()) {
    return fail(fmt::format("{} 与已有的 {} 在 Windows 上是同一个名称（不区分大小写），未写入",
                            pathToUtf8(name), win::fromWide(held)),
                std::string(kExists));
  }
  if (auto closed = staged.close(newMode); !closed) return closed;
  return placeStagedFile(from.path() / stagedName, dest, newMode, durability);
}

Status writeNewFileIn(const platform::Folder& to, const fs::path& name, std::string_view data,
                      fs::perms newMode) {
  auto file = NewFile::createIn(to, name);
  if (!file) return fail(file.error());
  Status st = file->write(data);
  if (st) st = file->close(newMode);
  if (!st) {
    (void)file->close();  // the failure above is the one to report
    (void)to.removeEntry(name, EntryKind::kFile);
  }
  return st;
}

// The move above writes through already; Windows has no sync of a whole
// volume short of administrator rights.
Status syncFileSystemOf(const fs::path&) {
  return ok();
}

}  // namespace vq::platform
