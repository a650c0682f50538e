#include "platform/file_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/file.h"

namespace vq {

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

Status copyInto(int from, const struct stat& fromSt, const fs::path& dest, Durability durability) {
  // The existing file is opened itself, never through a link that took its
  // place meanwhile; what it held stays allocated until it is overwritten,
  // so no more room is needed than for the larger of the two.
  Fd out{::open(dest.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (out.fd < 0) return fail(sysErrorText("open", dest, errno));
  char buf[1 << 16];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErrorText("read", dest, errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(out.fd, buf + done, static_cast<size_t>(n - done), at + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysErrorText("write", dest, errno));
      }
      done += w;
    }
    at += n;
  }
  if (at != fromSt.st_size) return fail(sysErrorText("read", dest, EIO));
  if (::ftruncate(out.fd, at) != 0 || (durability == Durability::kSynced && ::fsync(out.fd) != 0)) {
    return fail(sysErrorText("write", dest, errno));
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
  const bool existing = ::lstat(dest.c_str(), &cur) == 0 && S_ISREG(cur.st_mode);
  if (existing && cur.st_nlink > 1) {
    if (auto st = copyInto(in.fd, inSt, dest, durability); !st) return st;
    ::unlink(staged.c_str());
    return ok();
  }

  mode_t mode = static_cast<mode_t>(newMode & fs::perms::all);
  std::optional<struct stat> owner;
  if (existing) {
    mode = cur.st_mode & 07777;
    owner = cur;
  } else if (struct stat dir{}; runsAsRoot() && ::stat(dest.parent_path().c_str(), &dir) == 0) {
    owner = dir;
  }
  // The owner first: a change of owner clears the set-user and set-group
  // bits, which the mode then puts back.
  if ((owner && ::fchown(in.fd, owner->st_uid, owner->st_gid) != 0) || ::fchmod(in.fd, mode) != 0 ||
      (durability == Durability::kSynced && ::fsync(in.fd) != 0)) {
    return fail(sysErrorText("write", staged, errno));
  }
  if (::rename(staged.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    return fail(sysErrorText("rename", dest, err), err == EXDEV ? std::string(kCrossDevice) : "");
  }
  return ok();
}

Status syncFileSystemOf(const fs::path& path) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) return fail(sysErrorText("open", path, errno));
  if (::syncfs(fd.fd) != 0) return fail(sysErrorText("sync", path, errno));
  return ok();
}

}  // namespace vq
