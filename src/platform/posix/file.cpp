/*
 * Reads, writes, creates and describes files through POSIX calls, turning errno into a Status or
 * Result whose message names the operation and the path. Whole-file replacement goes through a
 * temporary file that is renamed over the target, while appending and NewFile write to the file
 * under its own name. A NewFile starts with mode 0600, takes any number of writes, and gets its
 * final permissions only when closed. Failures a caller may want to tell apart (not found, exists,
 * cross-device) carry a kind beside the text.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/folder.h"

namespace vq::platform {

std::string sysErrorText(std::string_view op, const fs::path& path, int err) {
  return fmt::format("{} {}: {}", op, path.string(), std::strerror(err));
}

std::string sysErrorText(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return sysErrorText(op, path, ec.value());
}

Status renameEntry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Copied at once, because building the message may itself change errno.
    const int err = errno;
    return fail(sysErrorText("rename", to, err), err == EXDEV ? std::string(kCrossDevice) : "");
  }
  return ok();
}

namespace {

// One write may take only part of the data: if 4 of 10 bytes go out, the remaining 6 are offered
// again. An interrupted call is repeated with nothing dropped. On failure the bytes already
// written stay in the file, so cleaning up is left to the caller.
Status writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErrorText("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

struct Owner {
  uid_t uid;
  gid_t gid;
};

// The owner is set before the rename, so the file never shows under its
// name with an owner it did not have.
Status writeAtomic(const fs::path& path, std::string_view data, mode_t mode,
                   std::optional<Owner> owner) {
  fs::path tmp = atomicTempPath(path);
  // O_EXCL refuses a temporary name already taken, and 0600 keeps the content from other accounts
  // until the owner and final mode are set.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysErrorText("open", tmp, errno));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (auto st = writeAll(fd, data, tmp); !st) {
    ::close(fd);
    cleanup();
    return st;
  }
  // The order matters: a change of owner can clear the set-user and set-group bits, so a mode such
  // as 04755 must be applied after it. The sync comes before the rename, so the name is not moved
  // to content that has yet to reach the disk.
  if ((owner && ::fchown(fd, owner->uid, owner->gid) != 0) || ::fchmod(fd, mode) != 0 ||
      ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    cleanup();
    return fail(sysErrorText("write", tmp, err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    cleanup();
    return fail(sysErrorText("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    cleanup();
    return fail(sysErrorText("rename", path, err));
  }
  return ok();
}

}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode) {
  return writeAtomic(path, data, static_cast<mode_t>(mode), std::nullopt);
}

// Needs an existing file, since its mode and owner are carried over to the new content; a missing
// one fails at stat and is not created.
Status replaceFileAtomic(const fs::path& path, std::string_view data) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysErrorText("stat", path, errno));
  return writeAtomic(path, data, st.st_mode & 07777, Owner{st.st_uid, st.st_gid});
}

Result<std::string> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return fail(sysErrorText("open", path, err), err == ENOENT ? std::string(kNotFound) : "");
  }
  struct stat st {};
  // Opening a folder for reading succeeds on POSIX, so it is turned away here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(sysErrorText("read", path, EISDIR));
  }
  std::string out;
  char buf[65536];
  // Reads until read returns 0 instead of trusting the reported size, which is 0 for files such as
  // those of /proc. A file of 100,000 bytes can arrive as 65,536, then 34,464, then the 0 that
  // ends the loop.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sysErrorText("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The mode counts only when the file is created, and the umask still reduces it: 0666 under umask
// 022 gives 0644. A failed append can leave part of the data at the end.
Status appendFile(const fs::path& path, std::string_view data, fs::perms mode) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(sysErrorText("open", path, errno));
  auto st = writeAll(fd, data, path);
  ::close(fd);
  return st;
}

Status makeDirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", path.string(), ec.message()));
  // This test follows links, so a link leading to a folder is accepted.
  if (!fs::is_directory(path, ec)) return fail(sysErrorText("mkdir", path, ENOTDIR));
  return ok();
}

// Only the last folder is set to 0700; parents created on the way keep their default mode. Unlike
// makeDirs, it refuses a link as the last element, and the mode is changed through the descriptor,
// so it reaches the very folder that was opened.
Status makePrivateDirs(const fs::path& path) {
  if (auto st = makeDirs(path); !st) return st;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysErrorText("open", path, errno));
  const int done = ::fchmod(fd, 0700);
  const int err = errno;
  ::close(fd);
  if (done != 0) return fail(sysErrorText("chmod", path, err));
  return ok();
}

// A missing file counts as success. O_NONBLOCK keeps the open from waiting on a FIFO, and anything
// but a regular file is left as it is. The mode changes only if group or others hold some bit:
// 0640 becomes 0600, while 0400 stays 0400.
Status restrictFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ok() : fail(sysErrorText("open", path, errno));
  struct stat st {};
  int done = ::fstat(fd, &st);
  if (done == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) done = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (done != 0) return fail(sysErrorText("chmod", path, err));
  return ok();
}

namespace {

EntryInfo infoOfStat(const struct stat& st) {
  EntryInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.isLink = S_ISLNK(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.perms = static_cast<fs::perms>(st.st_mode & 07777);
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.changeTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  return info;
}

}  // namespace

// Looks the name up relative to the open folder, so the answer holds even if the folder's path has
// since come to mean another one; path_ serves only the message. A link is described itself, not
// followed.
Result<EntryInfo> Folder::infoOf(const fs::path& name) const {
  struct stat st {};
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    return fail(sysErrorText("lstat", path_ / name, err),
                err == ENOENT ? std::string(kNotFound) : "");
  }
  return infoOfStat(st);
}

namespace {

// lstat describes a link itself, stat what it leads to.
Result<EntryInfo> infoBy(int (*call)(const char*, struct stat*), std::string_view op,
                         const fs::path& path) {
  struct stat st {};
  if (call(path.c_str(), &st) != 0) {
    int err = errno;
    return fail(sysErrorText(op, path, err), err == ENOENT ? std::string(kNotFound) : "");
  }
  return infoOfStat(st);
}

}  // namespace

Result<EntryInfo> entryInfo(const fs::path& path) {
  return infoBy(::lstat, "lstat", path);
}

// For a link whose target is gone this fails with kNotFound, where entryInfo still describes the
// link.
Result<EntryInfo> targetInfo(const fs::path& path) {
  return infoBy(::stat, "stat", path);
}

namespace {

// O_EXCL fails on any entry of the name, a link included.
Result<int> createNew(int dir, const fs::path& name, const fs::path& path) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return fail(sysErrorText("open", path, err), err == EEXIST ? std::string(kExists) : "");
  }
  return fd;
}

}  // namespace

Result<NewFile> NewFile::create(const fs::path& path) {
  auto fd = createNew(AT_FDCWD, path, path);
  if (!fd) return fail(fd.error());
  return NewFile(*fd, path);
}

Result<NewFile> NewFile::createIn(const platform::Folder& folder, const fs::path& name) {
  fs::path path = folder.path() / name;
  auto fd = createNew(static_cast<int>(folder.handle()), name, path);
  if (!fd) return fail(fd.error());
  return NewFile(*fd, std::move(path));
}

Status NewFile::write(std::string_view data) {
  if (handle_ == kClosed) return fail(sysErrorText("write", path_, EBADF));
  return writeAll(static_cast<int>(handle_), data, path_);
}

// The handle is given up before anything can fail, so the descriptor is closed once and a second
// call answers ok, even after a failed first one. The mask keeps only the nine permission bits:
// 04755 is applied as 0755. The umask plays no part, as fchmod ignores it.
Status NewFile::close(fs::perms mode) {
  if (handle_ == kClosed) return ok();
  const int fd = static_cast<int>(std::exchange(handle_, kClosed));
  if (::fchmod(fd, static_cast<mode_t>(mode & fs::perms::all)) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sysErrorText("chmod", path_, err));
  }
  if (::close(fd) != 0) return fail(sysErrorText("close", path_, errno));
  return ok();
}

// Has no way to report an error, so a caller that must know whether the close succeeded uses close
// instead.
void NewFile::closeHandle(std::intptr_t handle) noexcept {
  if (handle != kClosed) ::close(static_cast<int>(handle));
}

}  // namespace vq::platform
