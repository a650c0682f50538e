#include "platform/file_copy.h"

#include <system_error>

#include "platform/file.h"
#include "platform/file_place.h"
#include "platform/links.h"
#include "platform/path_text.h"
#include "platform/win32/wide.h"

namespace vq::platform {

namespace {

// The attributes that make CopyFileW refuse to replace a file.
constexpr DWORD kBlocksReplace = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;

}  // namespace

Status copyRegularFile(const fs::path& src, const fs::path& dst, fs::perms mode) {
  // The C++ library of the Windows build fails to overwrite an existing
  // file and does not see junctions: the system's own calls do both.
  const std::wstring from = win::systemPath(src);
  const std::wstring to = win::systemPath(dst);
  if (::GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return fail(win::errorText("open", pathToUtf8(src), ::GetLastError()));
  }
  if (entryKind(src) != EntryKind::kFile) {
    return failf("open {}: not a regular file", pathToUtf8(src));
  }
  const EntryKind there = entryKind(dst);
  if (there == EntryKind::kLink) {
    if (auto removed = removeLink(dst); !removed) return removed;
  }
  if (there != EntryKind::kFile) {
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) {
      const DWORD err = ::GetLastError();
      ::DeleteFileW(to.c_str());  // the part of a copy of its own
      return fail(win::errorText("copy", pathToUtf8(dst), err));
    }
  } else {
    // Staged beside the file it replaces and moved over it only when whole:
    // a copy that fails (a full disk) leaves that file as it was.
    const std::wstring staged = win::systemPath(dst.parent_path() / pathFromUtf8(newStagingName()));
    if (!::CopyFileW(from.c_str(), staged.c_str(), TRUE)) {
      const DWORD err = ::GetLastError();
      ::SetFileAttributesW(staged.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(staged.c_str());
      return fail(win::errorText("copy", pathToUtf8(dst), err));
    }
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    const bool blocked =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & kBlocksReplace) != 0;
    if (blocked) ::SetFileAttributesW(to.c_str(), attributes & ~kBlocksReplace);
    if (!::MoveFileExW(staged.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      const DWORD err = ::GetLastError();
      if (blocked) ::SetFileAttributesW(to.c_str(), attributes);
      ::SetFileAttributesW(staged.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(staged.c_str());
      return fail(win::errorText("copy", pathToUtf8(dst), err));
    }
  }
  // Windows keeps only the read-only attribute of the bits.
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    const bool readOnly = (mode & fs::perms::owner_write) == fs::perms::none;
    ::SetFileAttributesW(to.c_str(), readOnly ? attributes | FILE_ATTRIBUTE_READONLY
                                              : attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  return ok();
}

Status copyNewFileIn(const Folder& from, const fs::path& name, const Folder& to) {
  const fs::path src = from.path() / name;
  const fs::path dst = to.path() / name;
  if (entryExists(dst)) {
    return fail(win::errorText("open", pathToUtf8(dst), ERROR_FILE_EXISTS), std::string(kExists));
  }
  const DWORD attributes = ::GetFileAttributesW(win::systemPath(src).c_str());
  const bool readOnly =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  return copyRegularFile(src, dst, readOnly ? fs::perms(0444) : fs::perms(0644));
}

Status copyFileIn(const Folder& from, const fs::path& name, const Folder& to) {
  const fs::path src = from.path() / name;
  const fs::path dst = to.path() / name;
  std::error_code ec;
  if (entryExists(dst) && fs::equivalent(src, dst, ec)) {
    return fail(win::errorText("open", pathToUtf8(dst), ERROR_FILE_EXISTS), std::string(kSameFile));
  }
  fs::perms bits = fs::symlink_status(src, ec).permissions() & fs::perms::all;
  if (bits == fs::perms::none) bits = fs::perms(0644);
  return copyRegularFile(src, dst, bits);
}

}  // namespace vq::platform
