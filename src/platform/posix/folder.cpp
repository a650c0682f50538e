/*
 * Works on directories through open descriptors, so that later calls name entries relative to a
 * folder already held instead of resolving the whole path again. A Folder starts from openTrusted,
 * which follows links in its path, or from openAt, which refuses a link as the last name;
 * reachBelow then goes several levels down with one kernel call or hands over to walkBelow. The
 * system calls act on handle_, while the stored path serves messages and joined paths. FileReader
 * opens a regular file inside such a folder and takes size, mode and times from the descriptor it
 * reads.
 */
#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/file_place.h"

namespace vq::platform {

namespace {

std::chrono::system_clock::time_point timeOf(const timespec& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// Sockets, devices and FIFOs count as kFile. A link shows up here only if the mode came from a
// stat that does not follow links.
EntryKind kindOfMode(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return S_ISDIR(mode) ? EntryKind::kDir : EntryKind::kFile;
}

// What a failed open of a folder on the way down met: nothing there, or a
// link (ELOOP; EXDEV for one that leads out of the start).
std::string kindOfOpenError(int err) {
  if (err == ENOENT) return std::string(kNotFound);
  if (err == ELOOP || err == EXDEV) return std::string(Folder::kLinkOnWay);
  return {};
}

}  // namespace

// With kClosed as dir, a relative name is resolved from the current directory. O_NOFOLLOW covers
// just the last component of name, so callers that must not cross links pass one component at a
// time. The path argument is recorded for messages and is not opened.
Result<Folder> Folder::openAt(std::intptr_t dir, const fs::path& name, fs::path path) {
  const int at = dir == kClosed ? AT_FDCWD : static_cast<int>(dir);
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the fstatat below may overwrite errno and the message must report the
    // open.
    const int err = errno;
    // With O_DIRECTORY a link answers ENOTDIR, as a file does. A folder
    // found there now was swapped in after the open met something else.
    struct stat st {};
    const bool link = err == ENOTDIR &&
                      ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode));
    // The text keeps the real errno while the kind is chosen as for ELOOP: a link that answered
    // ENOTDIR gives kLinkOnWay, a plain file in its place gives an empty kind.
    return fail(sysErrorText("open", path, err), kindOfOpenError(link ? ELOOP : err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sysErrorText("stat", path, err));
  }
  // The group that new entries in this folder get: a setgid directory passes its own group on,
  // otherwise the process's group counts. With folder group 50 and process group 1000, made is 50
  // with the bit and 1000 without it.
  const gid_t made = (st.st_mode & S_ISGID) != 0 ? st.st_gid : ::getegid();
  return Folder(fd, std::move(path), Owner{.user = st.st_uid, .group = st.st_gid, .made = made});
}

Result<Folder> Folder::openTrusted(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysErrorText("open", path, errno));
  // Opening "." relative to fd reaches the same directory even if path has been renamed since, and
  // gives the result a descriptor of its own.
  Folder top(fd, path, Owner{});
  // Its owner as openAt records it: what is made in the root is the root's.
  auto again = top.openAt(fd, ".", path);
  return again;
}

namespace {
// Shared by the whole process and read at the start of each reachBelow; while true, openat2 is
// tried first.
std::atomic<bool> wholePathCall{true};
}  // namespace

void Folder::setWholePathCallForTest(bool use) {
  wholePathCall.store(use);
}

// Prefers openat2 and falls back to walkBelow when the call cannot be used or when missing folders
// have to be made.
Result<Folder> Folder::reachBelow(const fs::path& rel, Missing missing) const {
  if (!wholePathCall.load()) return walkBelow(rel, missing);
  // One call resolves the whole way when the kernel has it; it refuses
  // any link and any step out of this folder, atomically.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // An absolute rel or a ".." that climbs out fails with EXDEV, a link with ELOOP; kindOfOpenError
  // maps both to kLinkOnWay.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const fs::path full = path_ / rel;
  const long fd = ::syscall(SYS_openat2, static_cast<int>(handle_), rel.c_str(), &how, sizeof how);
  if (fd >= 0) {
    // This Folder has an empty owner; reopening "." through openAt yields one with the owner and
    // group filled in.
    Folder reached(static_cast<int>(fd), full, Owner{});
    return reached.openAt(static_cast<int>(fd), ".", full);
  }
  const int err = errno;
  // openat2 creates no directories, so making the missing ones is left to the walk. Otherwise
  // ENOENT goes out below as kNotFound.
  if (err == ENOENT && missing == Missing::kMake) return walkBelow(rel, missing);
  // These three errors say nothing final about the path: the kernel lacks the call, a filter such
  // as seccomp may forbid it, or a concurrent rename kept the kernel from checking a "..". Any
  // other error is the answer, and retrying it by walking would only repeat it.
  if (err != ENOSYS && err != EPERM && err != EAGAIN) {
    return fail(sysErrorText("open", full, err), kindOfOpenError(err));
  }
  return walkBelow(rel, missing);
}

// An existing toName is replaced in one step where rename(2) allows it. EXDEV gets its own kind so
// that a caller can tell a move between file systems from other failures.
Status Folder::renameEntry(const fs::path& name, const Folder& to, const fs::path& toName) const {
  if (::renameat(static_cast<int>(handle_), name.c_str(), static_cast<int>(to.handle_),
                 toName.c_str()) != 0) {
    const int err = errno;
    return fail(sysErrorText("rename", path_ / name, err),
                err == EXDEV ? std::string(kCrossDevice) : std::string());
  }
  return ok();
}

void Folder::closeHandle(std::intptr_t handle) noexcept {
  if (handle != kClosed) ::close(static_cast<int>(handle));
}

// Looks at the entry itself, not at what a link points to. Every stat failure is reported as
// kMissing, not just ENOENT.
EntryKind Folder::kindOf(const fs::path& name) const {
  struct stat st {};
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return EntryKind::kMissing;
  }
  return kindOfMode(st.st_mode);
}

// Opening "." again, unlike dup, gives the stream a separate read position, so each call starts at
// the first entry. The entries keep the order readdir delivers.
Result<std::vector<Folder::Entry>> Folder::list() const {
  // The stream takes a descriptor of its own: this one stays for the
  // calls relative to the folder.
  const int fd = ::openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysErrorText("open", path_, errno));
  // On success the stream owns fd and closedir closes it; only the failure branch has to close it
  // directly.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return fail(sysErrorText("open", path_, err));
  }
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each round because kindOf may have left a value behind.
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
  // Taken before closedir can change it. After a read error the entries gathered so far are
  // dropped instead of passing for a full list.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(sysErrorText("read", path_, err));
  return out;
}

// A name that already exists counts as success, and its mode and owner stay untouched.
Status Folder::makeChild(const fs::path& name, fs::perms mode) const {
  const int dir = static_cast<int>(handle_);
  // Created for the owner alone, so nobody else can enter before the final mode is set. The fchmod
  // below also sets bits that the umask would have removed from mkdirat's mode.
  if (::mkdirat(dir, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return ok();
    return fail(sysErrorText("mkdir", path_ / name, errno));
  }
  // Opened again as openChild would: a link swapped in meanwhile is refused.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysErrorText("open", path_ / name, errno));
  int changed = ::fchmod(fd, static_cast<mode_t>(mode & fs::perms::mask));
  int err = errno;
  // Only root may give a folder away, so only then does the child take the parent's user and
  // group.
  if (changed == 0 && ::geteuid() == 0 && ::fchown(fd, owner_.user, owner_.group) != 0) {
    changed = -1;
    err = errno;
  }
  ::close(fd);
  if (changed != 0) return fail(sysErrorText("chmod", path_ / name, err));
  return ok();
}

// readlinkat cuts a long target without an error and adds no terminator, so a completely filled
// buffer means the text may be cut. A target of 300 bytes fills the first 256, the buffer grows to
// 512, and the second call returns 300.
Result<fs::path> Folder::linkTargetOf(const fs::path& name) const {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n =
        ::readlinkat(static_cast<int>(handle_), name.c_str(), target.data(), target.size());
    if (n < 0) return fail(sysErrorText("readlink", path_ / name, errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return fs::path(target);
    }
    target.resize(target.size() * 2);
  }
}

// The target is stored as text and need not exist. An entry already called name makes the call
// fail.
Status Folder::makeLink(const fs::path& name, const fs::path& target) const {
  if (::symlinkat(target.c_str(), static_cast<int>(handle_), name.c_str()) != 0) {
    return fail(sysErrorText("symlink", path_ / name, errno));
  }
  return ok();
}

// A folder must be empty to be removed, and a link is removed itself, not its target.
Status Folder::removeEntry(const fs::path& name, EntryKind kind) const {
  const int flags = kind == EntryKind::kDir ? AT_REMOVEDIR : 0;
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), flags) != 0) {
    return fail(sysErrorText("remove", path_ / name, errno));
  }
  return ok();
}

Result<FileReader> FileReader::openIn(const Folder& folder, const fs::path& name) {
  FileReader r;
  r.path_ = folder.path() / name;
  // Non-blocking only for the open: a FIFO would wait there for a writer.
  const int fd = ::openat(static_cast<int>(folder.handle()), name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all.
    return fail(sysErrorText("open", r.path_, err),
                err == ELOOP || err == ENXIO ? std::string(kNotRegular) : "");
  }
  // r holds the descriptor from here on, so the failure returns below have no close of their own.
  r.handle_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysErrorText("stat", r.path_, errno));
  // Folders, FIFOs and devices can pass the open above, so the type is checked on the descriptor,
  // where a swapped name no longer matters.
  if (!S_ISREG(st.st_mode)) {
    return fail(sysErrorText("open", r.path_, EINVAL), std::string(kNotRegular));
  }
  r.size_ = static_cast<std::uint64_t>(st.st_size);
  r.mode_ = static_cast<fs::perms>(st.st_mode & 07777);
  r.modTime_ = timeOf(st.st_mtim);
  r.changeTime_ = timeOf(st.st_ctim);
  return r;
}

// Zero means the end of the file. A result may be shorter than n, so callers that need n bytes
// have to loop.
Result<std::size_t> FileReader::read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(sysErrorText("read", path_, errno));
  }
}

// The offset counts from the start. Going past the end succeeds, and the next read returns zero.
Status FileReader::seek(std::uint64_t offset) {
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(sysErrorText("seek", path_, errno));
  }
  return ok();
}

void FileReader::closeHandle(std::intptr_t handle) noexcept {
  if (handle != kClosed) ::close(static_cast<int>(handle));
}

// Follows links in path, the last component included. The empty owner is enough because list does
// not look at it.
Result<std::vector<Folder::Entry>> Folder::listPath(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysErrorText("open", path, errno));
  return Folder(fd, path, Owner{}).list();
}

}  // namespace vq::platform
