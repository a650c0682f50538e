#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/folder.h"
#include "platform/links.h"
#include "platform/path_rules.h"
#include "platform/win32/wide.h"

namespace vq::platform {

namespace win = platform::win;

std::string sysErrorText(std::string_view op, const fs::path& path, int err) {
  return fmt::format("{} {}: {}", op, win::fromWide(path.native()), std::strerror(err));
}

// The library's Win32 calls report GetLastError's code in the system
// category, its C runtime calls errno in the generic one: the same number
// means other things in the two ("Broken pipe" is errno 32, a file in use
// is Windows' error 32).
std::string sysErrorText(std::string_view op, const fs::path& path, const std::error_code& ec) {
  if (ec.category() == std::system_category()) {
    return win::errorText(op, win::fromWide(path.native()), static_cast<DWORD>(ec.value()));
  }
  return sysErrorText(op, path, ec.value());
}

namespace {

std::string pathText(const fs::path& p) {
  return win::fromWide(p.native());
}

Status writeAll(HANDLE h, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return fail(win::errorText("write", pathText(path), ::GetLastError()));
    }
    data.remove_prefix(written);
  }
  return ok();
}

bool notFound(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// Another program (a virus scanner, an indexer, a component reading its
// configuration) may hold the destination open for a moment without
// allowing it to be replaced; such a hold is waited out briefly.
bool transientHold(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
         err == ERROR_LOCK_VIOLATION;
}

}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode) {
  fs::path tmp = atomicTempPath(path);
  win::Handle h(::CreateFileW(win::systemPath(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win::errorText("open", pathText(tmp), ::GetLastError()));
  auto cleanup = [&] { ::DeleteFileW(win::systemPath(tmp).c_str()); };
  if (auto st = writeAll(h.get(), data, tmp); !st) {
    h.reset();
    cleanup();
    return st;
  }
  if (!::FlushFileBuffers(h.get())) {
    DWORD err = ::GetLastError();
    h.reset();
    cleanup();
    return fail(win::errorText("write", pathText(tmp), err));
  }
  h.reset();
  DWORD err = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::MoveFileExW(win::systemPath(tmp).c_str(), win::systemPath(path).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // Windows keeps only the read-only attribute of the permission bits.
      if ((mode & fs::perms::owner_write) == fs::perms::none) {
        ::SetFileAttributesW(win::systemPath(path).c_str(), FILE_ATTRIBUTE_READONLY);
      }
      return ok();
    }
    err = ::GetLastError();
    if (!transientHold(err)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
  }
  cleanup();
  return fail(win::errorText("rename", pathText(path), err));
}

// Windows keeps no owner to carry over, and of the mode only the
// read-only attribute.
Status replaceFileAtomic(const fs::path& path, std::string_view data) {
  DWORD attrs = ::GetFileAttributesW(win::systemPath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return fail(win::errorText("stat", pathText(path), ::GetLastError()));
  const bool readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  return writeFileAtomic(path, data, readOnly ? fs::perms(0444) : fs::perms(0644));
}

Result<std::string> readFile(const fs::path& path) {
  win::Handle h(::CreateFileW(win::systemPath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD err = ::GetLastError();
    DWORD attrs = ::GetFileAttributesW(win::systemPath(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return fail(sysErrorText("read", path, EISDIR));
    }
    return fail(win::errorText("open", pathText(path), err),
                notFound(err) ? std::string(kNotFound) : "");
  }
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return fail(win::errorText("read", pathText(path), ::GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status appendFile(const fs::path& path, std::string_view data, fs::perms) {
  win::Handle h(::CreateFileW(win::systemPath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win::errorText("open", pathText(path), ::GetLastError()));
  return writeAll(h.get(), data, path);
}

// By the system's own calls: the C++ library's go through the C runtime,
// which stops at MAX_PATH.
Status makeDirs(const fs::path& path) {
  const std::wstring dir = win::systemPath(path);
  const auto isDir = [&] {
    const DWORD attrs = ::GetFileAttributesW(dir.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  if (isDir()) return ok();
  if (entryExists(path)) return fail(sysErrorText("mkdir", path, ENOTDIR));
  if (const fs::path parent = path.parent_path(); !parent.empty() && parent != path) {
    if (auto made = makeDirs(parent); !made) return made;
  }
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Made meanwhile by another request.
    if (err == ERROR_ALREADY_EXISTS && isDir()) return ok();
    return fail(win::errorText("mkdir", pathText(path), err));
  }
  return ok();
}

// A folder's access is its ACL's, which it inherits from the root's.
Status makePrivateDirs(const fs::path& path) {
  return makeDirs(path);
}

Status restrictFile(const fs::path&) {
  return ok();
}

Status renameEntry(const fs::path& from, const fs::path& to) {
  const std::wstring source = win::systemPath(from);
  const std::wstring dest = win::systemPath(to);
  const bool caseOnly = from.filename() != to.filename() &&
                        samePathElement(from.filename(), to.filename()) &&
                        samePathElement(from.parent_path(), to.parent_path());
  if (!caseOnly) {
    if (!::MoveFileExW(source.c_str(), dest.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      const DWORD err = ::GetLastError();
      return fail(win::errorText("rename", pathText(to), err),
                  err == ERROR_NOT_SAME_DEVICE ? std::string(kCrossDevice) : "");
    }
    return ok();
  }
  // The system finds the new name taken by the entry itself. The name
  // aside is none that a sweep of temporaries takes.
  fs::path asidePath = from;
  asidePath += L".case-" + std::to_wstring(::GetTickCount64()) + L"-" +
               std::to_wstring(::GetCurrentThreadId());
  const std::wstring aside = win::systemPath(asidePath);
  if (!::MoveFileExW(source.c_str(), aside.c_str(), 0)) {
    return fail(win::errorText("rename", pathText(to), ::GetLastError()));
  }
  if (!::MoveFileExW(aside.c_str(), dest.c_str(), 0)) {
    const DWORD err = ::GetLastError();
    ::MoveFileExW(aside.c_str(), source.c_str(), 0);
    return fail(win::errorText("rename", pathText(to), err));
  }
  return ok();
}

namespace {

EntryInfo infoOf(platform::EntryKind kind, DWORD attributes, DWORD sizeHigh, DWORD sizeLow,
                 FILETIME lastWrite) {
  EntryInfo info;
  info.isLink = kind == platform::EntryKind::kLink;
  info.isDir = kind == platform::EntryKind::kDir;
  info.isRegular = kind == platform::EntryKind::kFile;
  info.size = static_cast<std::uint64_t>(sizeHigh) << 32 | sizeLow;
  if (info.isDir) {
    info.perms = fs::perms(0777);
  } else {
    info.perms = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? fs::perms(0444) : fs::perms(0666);
  }
  // FILETIME counts 100 ns steps since 1601.
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(lastWrite.dwHighDateTime) << 32 | lastWrite.dwLowDateTime;
  constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;
  const auto since1970 = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kEpochTicks));
  info.modTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
  info.changeTime = info.modTime;
  return info;
}

}  // namespace

Result<EntryInfo> entryInfo(const fs::path& path) {
  // The attributes of a link (a reparse point) are the link's own.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win::systemPath(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD err = ::GetLastError();
    return fail(win::errorText("stat", pathText(path), err),
                notFound(err) ? std::string(kNotFound) : "");
  }
  // Only a reparse point needs its tag: a cloud placeholder is the file it
  // stands for, a symbolic link or a junction is a link.
  const platform::EntryKind kind = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                                       ? platform::entryKind(path)
                                       : platform::kindOfAttributes(data.dwFileAttributes, 0);
  return infoOf(kind, data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                data.ftLastWriteTime);
}

Result<EntryInfo> targetInfo(const fs::path& path) {
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT: the system follows every
  // link to the entry it reaches. Folders need backup semantics.
  win::Handle h(::CreateFileW(win::systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION data{};
  if (!h.valid() || !::GetFileInformationByHandle(h.get(), &data)) {
    const DWORD err = ::GetLastError();
    return fail(win::errorText("stat", pathText(path), err),
                notFound(err) ? std::string(kNotFound) : "");
  }
  return infoOf(
      platform::kindOfAttributes(data.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0),
      data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

Result<NewFile> NewFile::create(const fs::path& path) {
  // CREATE_NEW fails on any entry of that name, a link included.
  HANDLE h = ::CreateFileW(win::systemPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    const bool taken = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    return fail(win::errorText("open", pathText(path), err), taken ? std::string(kExists) : "");
  }
  return NewFile(reinterpret_cast<std::intptr_t>(h), path);
}

Result<NewFile> NewFile::createIn(const platform::Folder& folder, const fs::path& name) {
  return create(folder.path() / name);
}

Status NewFile::write(std::string_view data) {
  if (handle_ == kClosed)
    return fail(win::errorText("write", pathText(path_), ERROR_INVALID_HANDLE));
  return writeAll(reinterpret_cast<HANDLE>(handle_), data, path_);
}

Status NewFile::close(fs::perms mode) {
  if (handle_ == kClosed) return ok();
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, kClosed));
  if (!::CloseHandle(h)) return fail(win::errorText("close", pathText(path_), ::GetLastError()));
  // Windows keeps only the read-only attribute of the permission bits.
  if ((mode & fs::perms::owner_write) == fs::perms::none) {
    ::SetFileAttributesW(win::systemPath(path_).c_str(), FILE_ATTRIBUTE_READONLY);
  }
  return ok();
}

void NewFile::closeHandle(std::intptr_t handle) noexcept {
  if (handle != kClosed) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace vq::platform
