#include "platform/file_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/file.h"
#include "platform/folder.h"

namespace vq::platform {

namespace {

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Asked once: an extraction places thousands of files.
bool runsAsRoot() {
  static const bool root = ::geteuid() == 0;
  return root;
}

// Where a staged file goes: its name relative to a folder (AT_FDCWD with
// whole paths), and the paths that messages give.
struct Spot {
  int dir;
  const char* name;
  const fs::path& path;
};

Status copyInto(int from, const struct stat& fromSt, const Spot& dest, Durability durability) {
  // The existing file is opened itself, never through a link that took its
  // place meanwhile; what it held stays allocated until it is overwritten,
  // so no more room is needed than for the larger of the two.
  Fd out{::openat(dest.dir, dest.name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (out.fd < 0) return fail(sysErrorText("open", dest.path, errno));
  char buf[1 << 16];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErrorText("read", dest.path, errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(out.fd, buf + done, static_cast<size_t>(n - done), at + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysErrorText("write", dest.path, errno));
      }
      done += w;
    }
    at += n;
  }
  if (at != fromSt.st_size) return fail(sysErrorText("read", dest.path, EIO));
  if (::ftruncate(out.fd, at) != 0 || (durability == Durability::kSynced && ::fsync(out.fd) != 0)) {
    return fail(sysErrorText("write", dest.path, errno));
  }
  return ok();
}

// The staged file, open as fd (readable or not), put at dest (see
// placeStagedFile). The owner of dest's folder is asked only for a new
// file placed by root.
template <class FolderOwner>
Status placeOpen(int fd, bool readable, const Spot& staged, const Spot& dest,
                 const struct stat* cur, fs::perms newMode, Durability durability,
                 FolderOwner folderOwner) {
  const bool existing = cur && S_ISREG(cur->st_mode);
  if (existing && cur->st_nlink > 1) {
    // A staged file open for writing only is read through a descriptor of
    // its own.
    Fd own{readable ? -1 : ::openat(staged.dir, staged.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    const int in = readable ? fd : own.fd;
    struct stat inSt {};
    if (in < 0 || ::fstat(in, &inSt) != 0) return fail(sysErrorText("open", staged.path, errno));
    if (auto st = copyInto(in, inSt, dest, durability); !st) return st;
    ::unlinkat(staged.dir, staged.name, 0);
    return ok();
  }

  mode_t mode = static_cast<mode_t>(newMode & fs::perms::all);
  std::optional<struct stat> owner;
  if (existing) {
    mode = cur->st_mode & 07777;
    owner = *cur;
  } else if (runsAsRoot()) {
    owner = folderOwner();
  }
  // The owner first: a change of owner clears the set-user and set-group
  // bits, which the mode then puts back.
  if ((owner && ::fchown(fd, owner->st_uid, owner->st_gid) != 0) || ::fchmod(fd, mode) != 0 ||
      (durability == Durability::kSynced && ::fsync(fd) != 0)) {
    return fail(sysErrorText("write", staged.path, errno));
  }
  if (::renameat(staged.dir, staged.name, dest.dir, dest.name) != 0) {
    const int err = errno;
    return fail(sysErrorText("rename", dest.path, err),
                err == EXDEV ? std::string(kCrossDevice) : "");
  }
  return ok();
}

}  // namespace

Status placeStagedFile(const fs::path& staged, const fs::path& dest, fs::perms newMode,
                       Durability durability) {
  // Everything is done through the staged file's own descriptor: a site's
  // user owns the folder and could put a link in its place by name.
  Fd in{::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return fail(sysErrorText("open", staged, errno));
  struct stat inSt {};
  if (::fstat(in.fd, &inSt) != 0) return fail(sysErrorText("stat", staged, errno));
  if (!S_ISREG(inSt.st_mode)) return fail(sysErrorText("open", staged, EINVAL));

  struct stat cur {};
  const bool found = ::lstat(dest.c_str(), &cur) == 0;
  return placeOpen(
      in.fd, true, Spot{AT_FDCWD, staged.c_str(), staged}, Spot{AT_FDCWD, dest.c_str(), dest},
      found ? &cur : nullptr, newMode, durability, [&]() -> std::optional<struct stat> {
        struct stat dir {};
        if (::stat(dest.parent_path().c_str(), &dir) != 0) return std::nullopt;
        return dir;
      });
}

Status placeNewFileIn(NewFile& staged, const platform::Folder& from, const fs::path& stagedName,
                      const platform::Folder& to, const fs::path& name, fs::perms newMode,
                      Durability durability) {
  const fs::path dest = to.path() / name;
  const int fromDir = static_cast<int>(from.handle());
  const int toDir = static_cast<int>(to.handle());
  // Handed over: closed here, on every road.
  Fd fd{static_cast<int>(staged.release())};
  if (fd.fd < 0) return fail(sysErrorText("write", dest, EBADF));
  const Spot stagedSpot{fromDir, stagedName.c_str(), staged.path()};
  // Most names are new: made as a new file and moved there only if nothing
  // stands there meanwhile, without asking first; whatever stands there
  // is looked at only then.
  const mode_t mode = static_cast<mode_t>(newMode & fs::perms::all);
  const auto& owner = to.owner();
  const bool reown = runsAsRoot() && (owner.user != 0 || owner.group != from.owner().made);
  if ((reown && ::fchown(fd.fd, owner.user, owner.group) != 0) || ::fchmod(fd.fd, mode) != 0 ||
      (durability == Durability::kSynced && ::fsync(fd.fd) != 0)) {
    return fail(sysErrorText("write", staged.path(), errno));
  }
  if (::renameat2(fromDir, stagedName.c_str(), toDir, name.c_str(), RENAME_NOREPLACE) == 0) {
    return ok();
  }
  if (const int err = errno; err != EEXIST && err != EINVAL && err != ENOSYS) {
    return fail(sysErrorText("rename", dest, err), err == EXDEV ? std::string(kCrossDevice) : "");
  }
  struct stat cur {};
  const bool found = ::fstatat(toDir, name.c_str(), &cur, AT_SYMLINK_NOFOLLOW) == 0;
  if (found && S_ISLNK(cur.st_mode)) {
    return fail(sysErrorText("open", dest, ELOOP), std::string(kLinkStands));
  }
  return placeOpen(
      fd.fd, false, stagedSpot, Spot{toDir, name.c_str(), dest}, found ? &cur : nullptr, newMode,
      durability, [&]() -> std::optional<struct stat> {
        struct stat dir {};
        dir.st_uid = to.owner().user;
        dir.st_gid = to.owner().group;
        return dir;
      });
}

Status writeNewFileIn(const platform::Folder& to, const fs::path& name, std::string_view data,
                      fs::perms newMode) {
  const int dir = static_cast<int>(to.handle());
  // O_EXCL fails on any entry of the name and never follows a link.
  Fd fd{::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) {
    const int err = errno;
    return fail(sysErrorText("open", to.path() / name, err),
                err == EEXIST ? std::string(kExists) : "");
  }
  auto undo = [&](const char* what, int err) -> Status {
    ::unlinkat(dir, name.c_str(), 0);
    return fail(sysErrorText(what, to.path() / name, err));
  };
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return undo("write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Made here, the file has the group this folder gives: the owner is
  // changed only where that is not the folder's own.
  const auto& owner = to.owner();
  const bool reown = runsAsRoot() && (owner.user != 0 || owner.group != owner.made);
  if ((reown && ::fchown(fd.fd, owner.user, owner.group) != 0) ||
      ::fchmod(fd.fd, static_cast<mode_t>(newMode & fs::perms::all)) != 0) {
    return undo("write", errno);
  }
  const int closing = std::exchange(fd.fd, -1);
  if (::close(closing) != 0) return undo("close", errno);
  return ok();
}

Status syncFileSystemOf(const fs::path& path) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) return fail(sysErrorText("open", path, errno));
  if (::syncfs(fd.fd) != 0) return fail(sysErrorText("sync", path, errno));
  return ok();
}

}  // namespace vq::platform
