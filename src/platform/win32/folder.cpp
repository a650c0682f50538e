#include "platform/folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/win32/wide.h"

namespace vq::platform {

// Windows works by path: the folder is its path, checked when opened.
Result<Folder> Folder::openAt(std::intptr_t, const fs::path&, fs::path path) {
  switch (entryKind(path)) {
    case EntryKind::kDir:
      return Folder(kClosed, std::move(path), Owner{});
    case EntryKind::kMissing:
      return fail(fmt::format("open {}: No such file or directory", pathToUtf8(path)),
                  std::string(kNotFound));
    case EntryKind::kLink:
      return fail(fmt::format("open {}: Too many levels of symbolic links", pathToUtf8(path)),
                  std::string(kLinkOnWay));
    case EntryKind::kFile:
      break;
  }
  return failf("open {}: Not a directory", pathToUtf8(path));
}

// No handle is held.
void Folder::closeHandle(std::intptr_t) noexcept {}

Result<Folder> Folder::openTrusted(const fs::path& path) {
  return openAt(kClosed, path, path);
}

// Each element is looked at before it is taken: a junction or a symbolic
// link on the way is refused as on POSIX.
Result<Folder> Folder::reachBelow(const fs::path& rel, Missing missing) const {
  return walkBelow(rel, missing);
}

// There is only the walk.
void Folder::setWholePathCallForTest(bool) {}

Status Folder::renameEntry(const fs::path& name, const Folder& to, const fs::path& toName) const {
  return platform::renameEntry(path_ / name, to.path_ / toName);
}

EntryKind Folder::kindOf(const fs::path& name) const {
  return entryKind(path_ / name);
}

Result<EntryInfo> Folder::infoOf(const fs::path& name) const {
  return entryInfo(path_ / name);
}

// A search of the folder's entries by the system's own call: the C++
// library's iterator goes through the C runtime's, which cannot open a
// folder past MAX_PATH.
Result<std::vector<Folder::Entry>> Folder::list() const {
  const std::wstring pattern = win::systemPath(path_ / L"*");
  std::vector<Entry> out;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A drive's root folder has no "." to find when empty.
    if (err == ERROR_FILE_NOT_FOUND) return out;
    return fail(win::errorText("open", pathToUtf8(path_), err));
  }
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    // A search reports the tag of a reparse point in dwReserved0.
    const DWORD tag =
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? found.dwReserved0 : 0;
    out.push_back({fs::path(name), kindOfAttributes(found.dwFileAttributes, tag)});
  } while (::FindNextFileW(search, &found));
  const DWORD err = ::GetLastError();
  ::FindClose(search);
  if (err != ERROR_NO_MORE_FILES) return fail(win::errorText("read", pathToUtf8(path_), err));
  return out;
}

Status Folder::makeChild(const fs::path& name, fs::perms) const {
  std::error_code ec;
  fs::create_directory(fs::path(win::systemPath(path_ / name)), ec);
  if (ec && !entryExists(path_ / name)) {
    return failf("mkdir {}: {}", pathToUtf8(path_ / name), ec.message());
  }
  return ok();
}

Result<fs::path> Folder::linkTargetOf(const fs::path& name) const {
  return linkTarget(path_ / name);
}

Status Folder::makeLink(const fs::path& name, const fs::path& target) const {
  std::error_code ec;
  fs::create_symlink(target, fs::path(win::systemPath(path_ / name)), ec);
  if (ec) return failf("symlink {}: {}", pathToUtf8(path_ / name), ec.message());
  return ok();
}

// By path, as the rest: a junction or link is removed as itself.
Status Folder::removeEntry(const fs::path& name, EntryKind kind) const {
  const fs::path path = path_ / name;
  const EntryKind now = entryKind(path);
  if (now == EntryKind::kLink || kind == EntryKind::kLink) {
    if (now != kind) return failf("remove {}: Not a directory", pathToUtf8(path));
    return removeLink(path);
  }
  if ((now == EntryKind::kDir) != (kind == EntryKind::kDir)) {
    return failf("remove {}: {}", pathToUtf8(path),
                 kind == EntryKind::kDir ? "Not a directory" : "Is a directory");
  }
  const DWORD err = win::removeClearingReadOnly(win::systemPath(path), kind == EntryKind::kDir);
  if (err != ERROR_SUCCESS) return fail(win::errorText("remove", pathToUtf8(path), err));
  return ok();
}

Result<FileReader> FileReader::openIn(const Folder& folder, const fs::path& name) {
  FileReader r;
  r.path_ = folder.path() / name;
  if (entryKind(r.path_) != EntryKind::kFile) {
    return fail(fmt::format("open {}: Not a regular file", pathToUtf8(r.path_)),
                std::string(kNotRegular));
  }
  auto info = entryInfo(r.path_);
  if (!info) return fail(info.error());
  std::FILE* f = ::_wfopen(win::systemPath(r.path_).c_str(), L"rb");
  if (!f) return failf("open {}: {}", pathToUtf8(r.path_), std::strerror(errno));
  r.handle_ = reinterpret_cast<std::intptr_t>(f);
  r.size_ = info->size;
  r.mode_ = info->perms;
  r.modTime_ = info->modTime;
  r.changeTime_ = info->changeTime;
  return r;
}

Result<std::size_t> FileReader::read(char* buf, std::size_t n) {
  std::FILE* f = reinterpret_cast<std::FILE*>(handle_);
  const std::size_t got = std::fread(buf, 1, n, f);
  if (got == 0 && std::ferror(f)) return failf("read {}: I/O error", pathToUtf8(path_));
  return got;
}

Status FileReader::seek(std::uint64_t offset) {
  if (::_fseeki64(reinterpret_cast<std::FILE*>(handle_), static_cast<__int64>(offset), SEEK_SET) !=
      0) {
    return failf("seek {}: {}", pathToUtf8(path_), std::strerror(errno));
  }
  return ok();
}

void FileReader::closeHandle(std::intptr_t handle) noexcept {
  if (handle != kClosed) std::fclose(reinterpret_cast<std::FILE*>(handle));
}

Result<std::vector<Folder::Entry>> Folder::listPath(const fs::path& path) {
  // Through a link to a folder too, which carries the folder attribute.
  const DWORD attributes = ::GetFileAttributesW(win::systemPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail(win::errorText("open", pathToUtf8(path), ::GetLastError()));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return failf("open {}: Not a directory", pathToUtf8(path));
  }
  return Folder(kClosed, path, Owner{}).list();
}

}  // namespace vq::platform
