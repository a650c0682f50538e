#include "platform/site_account.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file.h"
#include "platform/posix/account_ids.h"

namespace vq::platform {

namespace {

// Deeper trees are left as they are rather than holding a descriptor per
// level without bound.
constexpr int kMaxDepth = 64;

Status errnoFailure(std::string_view op, const std::filesystem::path& p, int err) {
  return fail(sysErrorText(op, p, err));
}

// Hands over every entry of the open folder dirFd (path names it in
// errors), then the folder itself. dirFd is closed here.
Status handOverOpenFolder(int dirFd, const std::filesystem::path& path, const AccountIds& ids,
                          int depth) {
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    const int err = errno;
    ::close(dirFd);
    return errnoFailure("opendir", path, err);
  }
  Status outcome = ok();
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      const int sub = ::openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;  // swapped for something else meanwhile
      if (auto st2 = handOverOpenFolder(sub, path / e->d_name, ids, depth + 1); !st2 && outcome) {
        outcome = st2;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && st.st_nlink > 1) continue;
    if (::fchownat(dirFd, e->d_name, ids.uid, ids.gid, AT_SYMLINK_NOFOLLOW) != 0 && outcome) {
      outcome = errnoFailure("chown", path / e->d_name, errno);
    }
  }
  if (::fchown(dirFd, ids.uid, ids.gid) != 0 && outcome)
    outcome = errnoFailure("chown", path, errno);
  ::closedir(dir);
  return outcome;
}

}  // namespace

Result<AccountIds> accountIds(std::string_view name) {
  const std::string text(name);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (!found) return failf("未找到系统账户 {}", text);
  AccountIds ids{.uid = pw.pw_uid, .gid = pw.pw_gid, .groups = {}};
  int count = 16;
  ids.groups.resize(static_cast<size_t>(count));
  while (::getgrouplist(text.c_str(), ids.gid, ids.groups.data(), &count) < 0) {
    ids.groups.resize(static_cast<size_t>(count) + 16);
    count = static_cast<int>(ids.groups.size());
  }
  ids.groups.resize(static_cast<size_t>(count));
  return ids;
}

std::string siteCodeAccount(std::string_view wanted) {
  if (::geteuid() != 0) return {};
  for (std::string_view name : {wanted, kFallbackSiteAccount}) {
    if (!name.empty() && accountIds(name)) return std::string(name);
  }
  return {};
}

namespace {

Status handOverFolderAs(const std::filesystem::path& folder, std::string_view account,
                        bool closed) {
  auto ids = accountIds(account);
  if (!ids) return fail(ids.error());
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ok();
    return errnoFailure("open", folder, errno);
  }
  // Closed before its entries change hands, so that nobody else can enter
  // it meanwhile.
  if (closed && ::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return errnoFailure("chmod", folder, err);
  }
  return handOverOpenFolder(fd, folder, *ids, 0);
}

// Opens a file without following a link in its last name; fails on
// anything but a regular file.
Result<int> openRegular(const std::filesystem::path& file, int flags) {
  const int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fail(sysErrorText("open", file, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(sysErrorText("open", file, EINVAL));
  }
  return fd;
}

Status changeOpenFile(int fd, const std::filesystem::path& file, uid_t uid, gid_t gid,
                      mode_t mode) {
  Status out = ok();
  if (::fchown(fd, uid, gid) != 0) {
    out = errnoFailure("chown", file, errno);
  } else if (::fchmod(fd, mode) != 0) {
    out = errnoFailure("chmod", file, errno);
  }
  ::close(fd);
  return out;
}

}  // namespace

Status handOverFolder(const std::filesystem::path& folder, std::string_view account) {
  return handOverFolderAs(folder, account, false);
}

Status handOverPrivateFolder(const std::filesystem::path& folder, std::string_view account) {
  return handOverFolderAs(folder, account, true);
}

Status handOverFile(const std::filesystem::path& file, std::string_view account) {
  auto ids = accountIds(account);
  if (!ids) return fail(ids.error());
  auto fd = openRegular(file, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return fail(fd.error());
  return changeOpenFile(*fd, file, ids->uid, ids->gid, 0600);
}

Status shareFileWithAccount(const std::filesystem::path& file, std::string_view account) {
  auto ids = accountIds(account);
  if (!ids) return fail(ids.error());
  auto fd = openRegular(file, O_RDONLY);
  if (!fd) return fail(fd.error());
  return changeOpenFile(*fd, file, ::geteuid(), ids->gid, 0640);
}

}  // namespace vq::platform
