#include "platform/links.h"

#include <string>

#include "platform/path_text.h"
#include "platform/win32/wide.h"

namespace vq::platform {

namespace fs = std::filesystem;

EntryKind entryKind(const fs::path& path) {
  // The attributes of a reparse point are its own, never its target's.
  const DWORD attributes = ::GetFileAttributesW(win::systemPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::kMissing;
  DWORD tag = 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A directory search reports the tag of a reparse point in dwReserved0.
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(win::systemPath(path).c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      tag = found.dwReserved0;
      ::FindClose(search);
    }
  }
  return kindOfAttributes(attributes, tag);
}

Result<fs::path> linkTarget(const fs::path& path) {
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so the system follows the
  // link (and any link on its way) to the entry it finally reaches; no
  // access right is asked for, only the name. Folders need backup semantics.
  win::Handle h(::CreateFileW(win::systemPath(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(win::errorText("readlink", pathToUtf8(path), ::GetLastError()));
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(h.get(), name.data(), static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(win::errorText("readlink", pathToUtf8(path), ::GetLastError()));
    // Too small a buffer: n is the size needed, with the terminating NUL.
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n);
  }
  return pathFromUtf8(withoutFinalPathPrefix(win::fromWide(name)));
}

Status removeEntry(const fs::path& path) {
  // A link to a folder carries the folder attribute, also when it leads
  // nowhere; the C++ library looks at the target and misses those.
  const DWORD attributes = ::GetFileAttributesW(win::systemPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ok();
  const DWORD err = win::removeClearingReadOnly(win::systemPath(path),
                                                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  if (err != ERROR_SUCCESS) return fail(win::errorText("remove", pathToUtf8(path), err));
  return ok();
}

namespace win {

DWORD removeClearingReadOnly(const std::wstring& path, bool folder) {
  auto remove = [&] {
    return (folder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str()))
               ? ERROR_SUCCESS
               : ::GetLastError();
  };
  const DWORD err = remove();
  if (err != ERROR_ACCESS_DENIED) return err;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0)
    return err;
  ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  const DWORD again = remove();
  if (again != ERROR_SUCCESS) ::SetFileAttributesW(path.c_str(), attributes);
  return again;
}

}  // namespace win

}  // namespace vq::platform
