#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file.h"
#include "platform/file_place.h"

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
// file (kNotRegular: a pipe, a socket or a device, which a tree's copy
// passes over). Non-blocking only for the open: a FIFO would wait there for
// a writer; a regular file's reads ignore the flag, so it stays.
Status openSource(int dir, const fs::path& name, const fs::path& path, Fd& in, struct stat& st) {
  in.fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in.fd < 0) {
    // A socket cannot be opened at all.
    const int err = errno;
    return fail(sysErrorText("open", path, err), err == ENXIO ? std::string(kNotRegular) : "");
  }
  if (::fstat(in.fd, &st) != 0) return fail(sysErrorText("stat", path, errno));
  // A FIFO or a device would block the copy or never end it.
  if (!S_ISREG(st.st_mode))
    return fail(sysErrorText("open", path, EINVAL), std::string(kNotRegular));
  return ok();
}

Status writeAll(int out, const char* buf, std::size_t n, off_t at, const fs::path& dst) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::pwrite(out, buf + done, n - done, at + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysErrorText("write", dst, errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return ok();
}

// The bytes [at, end) of in to the same place of out: in the kernel where
// it can, else through a buffer.
Status copyRange(int in, int out, off_t at, off_t end, const fs::path& src, const fs::path& dst) {
  bool kernel = true;
  while (at < end) {
    if (kernel) {
      off_t from = at, to = at;
      const ssize_t n =
          ::copy_file_range(in, &from, out, &to, static_cast<std::size_t>(end - at), 0);
      if (n > 0) {
        at += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS)
        return fail(sysErrorText("write", dst, errno));
      kernel = false;  // the end, or a file system that cannot: the buffer
    }
    char buf[65536];
    const ssize_t n =
        ::pread(in, buf, static_cast<std::size_t>(std::min<off_t>(end - at, sizeof buf)), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErrorText("read", src, errno));
    }
    if (n == 0) return ok();  // cut short meanwhile
    if (auto st = writeAll(out, buf, static_cast<std::size_t>(n), at, dst); !st) return st;
    at += n;
  }
  return ok();
}

// The bytes of in to out, which is empty: the size the source had when
// opened, only its regions of data, so a sparse file stays sparse (its
// holes are never written out as zeros); the size set at the end gives the
// holes after the last data. A file that gives its size as 0 (those of
// /proc) is read to its end.
Status copyBytes(int in, int out, off_t size, const fs::path& src, const fs::path& dst) {
  if (size == 0) return copyRange(in, out, 0, INT64_MAX, src, dst);
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) {
      data = at;  // a file system that cannot say: all of it is data
    }
    if (data >= size) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    if (auto st = copyRange(in, out, data, hole, src, dst); !st) return st;
    at = hole;
  }
  if (::ftruncate(out, size) != 0) return fail(sysErrorText("write", dst, errno));
  return ok();
}

// A file with more than one name keeps being the same file for all of
// them: the copy goes into it in place. The room for the new length is
// taken first, so a full disk fails the copy before a byte of it changes.
Status copyInPlace(int in, const struct stat& st, int dir, const char* name, const fs::path& dst,
                   const fs::path& src, mode_t bits) {
  Fd out{::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (out.fd < 0) return fail(sysErrorText("open", dst, errno));
  if (st.st_size > 0 && ::fallocate(out.fd, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 &&
      errno != EOPNOTSUPP) {
    return fail(sysErrorText("write", dst, errno));
  }
  if (::ftruncate(out.fd, 0) != 0) return fail(sysErrorText("truncate", dst, errno));
  if (::fchmod(out.fd, bits) != 0) return fail(sysErrorText("chmod", dst, errno));
  return copyBytes(in, out.fd, st.st_size, src, dst);
}

// The source (open as in, a regular file described by st) copied to name in
// the folder dir with the permission bits bits. Staged beside it under a
// short name and renamed over whatever stands there, so a copy that fails
// (a full disk) leaves the file it was to replace as it was and removes its
// own part; a file replaced keeps its owner and group, a link standing
// there is replaced, never written through. A pipe, socket or device
// standing there fails at once, as does a folder; the source under both
// names fails with the kind kSameFile.
Status copyOver(int in, const struct stat& st, int dir, const fs::path& name, const fs::path& dst,
                const fs::path& src, mode_t bits) {
  struct stat cur {};
  const bool found = ::fstatat(dir, name.c_str(), &cur, AT_SYMLINK_NOFOLLOW) == 0;
  if (found && S_ISDIR(cur.st_mode)) return fail(sysErrorText("open", dst, EISDIR));
  if (found && !S_ISREG(cur.st_mode) && !S_ISLNK(cur.st_mode))
    return fail(sysErrorText("open", dst, EINVAL));
  const bool replaces = found && S_ISREG(cur.st_mode);
  if (replaces && cur.st_dev == st.st_dev && cur.st_ino == st.st_ino)
    return fail(sysErrorText("open", dst, EEXIST), std::string(kSameFile));
  if (replaces && cur.st_nlink > 1) return copyInPlace(in, st, dir, name.c_str(), dst, src, bits);

  std::string staged;
  Fd out;
  for (int attempt = 0; attempt < 8 && out.fd < 0; ++attempt) {
    staged = newStagingName();
    out.fd =
        ::openat(dir, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0 && errno != EEXIST) return fail(sysErrorText("open", dst, errno));
  }
  if (out.fd < 0) return fail(sysErrorText("open", dst, EEXIST));
  Status done = copyBytes(in, out.fd, st.st_size, src, dst);
  // The owner first: a change of owner clears the set-user and set-group
  // bits, which the mode then puts back.
  if (done && replaces && ::geteuid() == 0 && ::fchown(out.fd, cur.st_uid, cur.st_gid) != 0)
    done = fail(sysErrorText("chown", dst, errno));
  if (done && ::fchmod(out.fd, bits) != 0) done = fail(sysErrorText("chmod", dst, errno));
  if (done && ::renameat(dir, staged.c_str(), dir, name.c_str()) != 0)
    done = fail(sysErrorText("rename", dst, errno));
  if (!done) ::unlinkat(dir, staged.c_str(), 0);
  return done;
}

mode_t copiedBits(mode_t sourceMode) {
  const mode_t bits = sourceMode & 0777;
  return bits == 0 ? 0644 : bits;
}

}  // namespace

Status copyRegularFile(const fs::path& src, const fs::path& dst, fs::perms mode) {
  Fd in;
  struct stat st {};
  if (auto opened = openSource(AT_FDCWD, src, src, in, st); !opened) return opened;
  // The folder as the caller confined it; the file itself relative to it.
  const fs::path folder = dst.has_parent_path() ? dst.parent_path() : fs::path(".");
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return fail(sysErrorText("open", folder, errno));
  auto bits = static_cast<mode_t>(mode & fs::perms::mask) & 0777;
  return copyOver(in.fd, st, dir.fd, dst.filename(), dst, src, bits);
}

Status copyNewFileIn(const Folder& from, const fs::path& name, const Folder& to) {
  const fs::path src = from.path() / name;
  const fs::path dst = to.path() / name;
  const int toDir = static_cast<int>(to.handle());
  Fd in;
  struct stat st {};
  if (auto opened = openSource(static_cast<int>(from.handle()), name, src, in, st); !opened) {
    return opened;
  }
  // O_EXCL: nothing stands there, not even a link.
  Fd out{::openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) {
    const int err = errno;
    return fail(sysErrorText("open", dst, err), err == EEXIST ? std::string(kExists) : "");
  }
  // Exactly the bits, whatever the umask.
  Status done = ::fchmod(out.fd, copiedBits(st.st_mode)) == 0
                    ? copyBytes(in.fd, out.fd, st.st_size, src, dst)
                    : fail(sysErrorText("chmod", dst, errno));
  // The file is this copy's own: a failed one takes its part away.
  if (!done) ::unlinkat(toDir, name.c_str(), 0);
  return done;
}

Status copyFileIn(const Folder& from, const fs::path& name, const Folder& to) {
  const fs::path src = from.path() / name;
  const fs::path dst = to.path() / name;
  Fd in;
  struct stat st {};
  if (auto opened = openSource(static_cast<int>(from.handle()), name, src, in, st); !opened) {
    return opened;
  }
  return copyOver(in.fd, st, static_cast<int>(to.handle()), name, dst, src, copiedBits(st.st_mode));
}

}  // namespace vq::platform
