#include "platform/file_place.h"

#include "platform/file.h"
#include "platform/win32/wide.h"

namespace vq {

// Windows keeps no POSIX owner to carry over, and of the mode only the
// read-only attribute, which a replaced file keeps.
Status placeStagedFile(const fs::path& staged, const fs::path& dest, fs::perms newMode,
                       Durability) {
  const DWORD attrs = ::GetFileAttributesW(dest.c_str());
  const bool existing = attrs != INVALID_FILE_ATTRIBUTES &&
                        (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  const bool readOnly = existing ? (attrs & FILE_ATTRIBUTE_READONLY) != 0
                                 : (newMode & fs::perms::owner_write) == fs::perms::none;
  if (existing && readOnly) ::SetFileAttributesW(dest.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!::MoveFileExW(staged.c_str(), dest.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    if (existing && readOnly) ::SetFileAttributesW(dest.c_str(), attrs);
    return fail(platform::win::errorText("rename", platform::win::fromWide(dest.native()), err),
                err == ERROR_NOT_SAME_DEVICE ? std::string(kCrossDevice) : "");
  }
  if (readOnly) {
    const DWORD now = ::GetFileAttributesW(dest.c_str());
    if (now != INVALID_FILE_ATTRIBUTES) {
      ::SetFileAttributesW(dest.c_str(), now | FILE_ATTRIBUTE_READONLY);
    }
  }
  return ok();
}

// The move above writes through already; Windows has no sync of a whole
// volume short of administrator rights.
Status syncFileSystemOf(const fs::path&) {
  return ok();
}

}  // namespace vq
