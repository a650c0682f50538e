#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"

namespace vq::platform {

namespace {

// Closes the descriptor when the copy leaves, on every road.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the source, refusing a link and anything that is not a regular
// file. Non-blocking only for the open: a FIFO would wait there for a
// writer; a regular file's reads ignore the flag, so it stays.
Status openSource(int dir, const fs::path& name, const fs::path& path, Fd& in, struct stat& st) {
  in.fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in.fd < 0) return fail(sysErrorText("open", path, errno));
  if (::fstat(in.fd, &st) != 0) return fail(sysErrorText("stat", path, errno));
  // A FIFO or a device would block the copy or never end it.
  if (!S_ISREG(st.st_mode)) return fail(sysErrorText("open", path, EINVAL));
  return ok();
}

// The bytes of in to out: the size the source had when opened, in the
// kernel where it can (one call for a small file); the rest, or all where it
// cannot, through a buffer until the end of the file. A file that gives its
// size as 0 (those of /proc) is read to its end.
Status copyBytes(int in, int out, off_t size, const fs::path& src, const fs::path& dst) {
  const bool sized = size > 0;
  while (size > 0) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a file system that cannot: the loop below
    size -= n;
  }
  if (sized && size <= 0) return ok();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErrorText("read", src, errno));
    }
    if (n == 0) return ok();
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysErrorText("write", dst, errno));
      }
      done += w;
    }
  }
}

}  // namespace

Status copyRegularFile(const fs::path& src, const fs::path& dst, fs::perms mode) {
  Fd in;
  struct stat st {};
  if (auto opened = openSource(AT_FDCWD, src, src, in, st); !opened) return opened;

  auto bits = static_cast<mode_t>(mode & fs::perms::mask) & 0777;
  constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  Fd out{::open(dst.c_str(), kCreate, 0600)};
  // A link standing at dst is replaced, never written through.
  if (struct stat dstStat{}; out.fd < 0 && errno == ELOOP && ::lstat(dst.c_str(), &dstStat) == 0 &&
                             S_ISLNK(dstStat.st_mode)) {
    if (::unlink(dst.c_str()) != 0) return fail(sysErrorText("remove", dst, errno));
    out.fd = ::open(dst.c_str(), kCreate, 0600);
  }
  if (out.fd < 0) return fail(sysErrorText("open", dst, errno));
  if (::fchmod(out.fd, bits) != 0) return fail(sysErrorText("chmod", dst, errno));
  return copyBytes(in.fd, out.fd, st.st_size, src, dst);
}

Status copyNewFileIn(const Folder& from, const fs::path& name, const Folder& to) {
  const fs::path src = from.path() / name;
  const fs::path dst = to.path() / name;
  Fd in;
  struct stat st {};
  if (auto opened = openSource(static_cast<int>(from.handle()), name, src, in, st); !opened) {
    return opened;
  }
  mode_t bits = st.st_mode & 07777;
  if (bits == 0) bits = 0644;
  bits &= 0777;
  // O_EXCL: nothing stands there, not even a link.
  Fd out{::openat(static_cast<int>(to.handle()), name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) {
    const int err = errno;
    return fail(sysErrorText("open", dst, err), err == EEXIST ? std::string(kExists) : "");
  }
  // Exactly the bits, whatever the umask.
  if (::fchmod(out.fd, bits) != 0) return fail(sysErrorText("chmod", dst, errno));
  return copyBytes(in.fd, out.fd, st.st_size, src, dst);
}

Status copyFileIn(const Folder& from, const fs::path& name, const Folder& to) {
  const fs::path src = from.path() / name;
  const fs::path dst = to.path() / name;
  const int toDir = static_cast<int>(to.handle());
  Fd in;
  struct stat st {};
  if (auto opened = openSource(static_cast<int>(from.handle()), name, src, in, st); !opened) {
    return opened;
  }
  mode_t bits = st.st_mode & 0777;
  if (bits == 0) bits = 0644;
  // Not truncated before it is known to be another file than the source.
  // O_NONBLOCK: a pipe planted under the name fails the open instead of
  // waiting for a reader.
  constexpr int kOpen = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  Fd out{::openat(toDir, name.c_str(), kOpen, 0600)};
  if (struct stat there{}; out.fd < 0 && errno == ELOOP &&
                           ::fstatat(toDir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(there.st_mode)) {
    if (::unlinkat(toDir, name.c_str(), 0) != 0) return fail(sysErrorText("remove", dst, errno));
    out.fd = ::openat(toDir, name.c_str(), kOpen | O_EXCL, 0600);
  }
  if (out.fd < 0) return fail(sysErrorText("open", dst, errno));
  struct stat target {};
  if (::fstat(out.fd, &target) != 0) return fail(sysErrorText("stat", dst, errno));
  if (!S_ISREG(target.st_mode)) return fail(sysErrorText("open", dst, EINVAL));
  if (target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
    return fail(sysErrorText("open", dst, EEXIST), std::string(kSameFile));
  }
  if (::ftruncate(out.fd, 0) != 0) return fail(sysErrorText("truncate", dst, errno));
  if (::fchmod(out.fd, bits) != 0) return fail(sysErrorText("chmod", dst, errno));
  return copyBytes(in.fd, out.fd, st.st_size, src, dst);
}

}  // namespace vq::platform
