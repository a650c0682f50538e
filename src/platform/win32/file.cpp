#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/folder.h"
#include "platform/links.h"
#include "platform/win32/wide.h"

namespace vq::platform {

namespace win = platform::win;

std::string sysErrorText(std::string_view op, const fs::path& path, int err) {
  return fmt::format("{} {}: {}", op, win::fromWide(path.native()), std::strerror(err));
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
  win::Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win::errorText("open", pathText(tmp), ::GetLastError()));
  auto cleanup = [&] { ::DeleteFileW(tmp.c_str()); };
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
    if (::MoveFileExW(tmp.c_str(), path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // Windows keeps only the read-only attribute of the permission bits.
      if ((mode & fs::perms::owner_write) == fs::perms::none) {
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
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
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return fail(win::errorText("stat", pathText(path), ::GetLastError()));
  const bool readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  return writeFileAtomic(path, data, readOnly ? fs::perms(0444) : fs::perms(0644));
}

Result<std::string> readFile(const fs::path& path) {
  win::Handle h(::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD err = ::GetLastError();
    DWORD attrs = ::GetFileAttributesW(path.c_str());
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
  win::Handle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win::errorText("open", pathText(path), ::GetLastError()));
  return writeAll(h.get(), data, path);
}

Status makeDirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", pathText(path), ec.message()));
  if (!fs::is_directory(path, ec)) return fail(sysErrorText("mkdir", path, ENOTDIR));
  return ok();
}

Result<EntryInfo> entryInfo(const fs::path& path) {
  // The attributes of a link (a reparse point) are the link's own.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    DWORD err = ::GetLastError();
    return fail(win::errorText("stat", pathText(path), err),
                notFound(err) ? std::string(kNotFound) : "");
  }
  EntryInfo info;
  // Only a reparse point needs its tag: a cloud placeholder is the file it
  // stands for, a symbolic link or a junction is a link.
  const platform::EntryKind kind = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                                       ? platform::entryKind(path)
                                       : platform::kindOfAttributes(data.dwFileAttributes, 0);
  info.isLink = kind == platform::EntryKind::kLink;
  info.isDir = kind == platform::EntryKind::kDir;
  info.isFile =
      kind == platform::EntryKind::kFile && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  // As the C++ library reads a Windows file: writable unless read-only.
  info.perms =
      (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? fs::perms(0444) : fs::perms(0666);
  info.size = static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  // FILETIME counts 100 ns steps since 1601.
  const std::uint64_t ticks = static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime)
                                  << 32 |
                              data.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;
  const auto since1970 = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kEpochTicks));
  info.modTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
  info.changeTime = info.modTime;
  return info;
}

Result<NewFile> NewFile::create(const fs::path& path) {
  // CREATE_NEW fails on any entry of that name, a link included.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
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
    ::SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_READONLY);
  }
  return ok();
}

void NewFile::closeHandle(std::intptr_t handle) noexcept {
  if (handle != kClosed) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace vq::platform
