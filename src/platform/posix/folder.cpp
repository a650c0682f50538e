#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace vq::platform {

namespace {

EntryKind kindOfMode(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return S_ISDIR(mode) ? EntryKind::kDir : EntryKind::kFile;
}

}  // namespace

Result<Folder> Folder::openAt(std::intptr_t dir, const fs::path& name, fs::path path) {
  const int at = dir == kClosed ? AT_FDCWD : static_cast<int>(dir);
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysErrorText("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sysErrorText("stat", path, err));
  }
  const gid_t made = (st.st_mode & S_ISGID) != 0 ? st.st_gid : ::getegid();
  return Folder(fd, std::move(path), Owner{.user = st.st_uid, .group = st.st_gid, .made = made});
}

void Folder::closeHandle(std::intptr_t handle) noexcept {
  if (handle != kClosed) ::close(static_cast<int>(handle));
}

EntryKind Folder::kindOf(const fs::path& name) const {
  struct stat st {};
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return EntryKind::kMissing;
  }
  return kindOfMode(st.st_mode);
}

Result<std::vector<Folder::Entry>> Folder::list() const {
  // The stream takes a descriptor of its own: this one stays for the
  // calls relative to the folder.
  const int fd = ::openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysErrorText("open", path_, errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return fail(sysErrorText("open", path_, err));
  }
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    EntryKind kind;
    switch (e->d_type) {
      case DT_DIR:
        kind = EntryKind::kDir;
        break;
      case DT_LNK:
        kind = EntryKind::kLink;
        break;
      case DT_UNKNOWN:  // the file system does not say: ask
        kind = kindOf(e->d_name);
        if (kind == EntryKind::kMissing) continue;  // gone meanwhile
        break;
      default:
        kind = EntryKind::kFile;
    }
    out.push_back({fs::path(e->d_name), kind});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(sysErrorText("read", path_, err));
  return out;
}

Result<std::vector<Folder::Entry>> Folder::listPath(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysErrorText("open", path, errno));
  return Folder(fd, path, Owner{}).list();
}

}  // namespace vq::platform
