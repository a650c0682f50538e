#include "platform/site_account.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// At most this many names of files left alone are told.
constexpr std::size_t kToldNames = 5;

// What a walk did not change hands: files with more than one name.
struct LeftAlone {
  std::vector<std::string> names;
  std::size_t count = 0;
  void add(const std::filesystem::path& p) {
    if (names.size() < kToldNames) names.push_back(p.string());
    ++count;
  }
};

// The walk of an open folder (dirFd, closed here; path names it in
// errors): before(dirFd, path) first, then each entry but "." and ".." as it is
// (a link not followed), each subfolder opened without following a link
// and walked again below depth, the others given to file(dirFd, name, st),
// and after(dirFd, path) last. The first failure is the answer; the walk goes on.
template <class Before, class File, class After>
Status walkOpenFolder(int dirFd, const std::filesystem::path& path, int depth, Before before,
                      File file, After after) {
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    const int err = errno;
    ::close(dirFd);
    return errnoFailure("opendir", path, err);
  }
  Status outcome = ok();
  auto keep = [&](Status st) {
    if (!st && outcome) outcome = st;
  };
  keep(before(dirFd, path));
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      const int sub = ::openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;  // swapped for something else meanwhile
      keep(walkOpenFolder(sub, path / e->d_name, depth + 1, before, file, after));
      continue;
    }
    keep(file(dirFd, path / e->d_name, st));
  }
  keep(after(dirFd, path));
  ::closedir(dir);
  return outcome;
}

Status nothing(int, const std::filesystem::path&) {
  return ok();
}

// Hands over every entry of the open folder, then the folder itself.
Status handOverOpenFolder(int dirFd, const std::filesystem::path& path, const AccountIds& ids,
                          LeftAlone& left) {
  auto file = [&](int at, const std::filesystem::path& entry, const struct stat& st) -> Status {
    // Another name of the file may be another's file linked in.
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && st.st_nlink > 1) {
      if (st.st_uid != ids.uid || st.st_gid != ids.gid) left.add(entry);
      return ok();
    }
    if (::fchownat(at, entry.filename().c_str(), ids.uid, ids.gid, AT_SYMLINK_NOFOLLOW) != 0)
      return errnoFailure("chown", entry, errno);
    return ok();
  };
  auto folder = [&](int fd, const std::filesystem::path& at) -> Status {
    if (::fchown(fd, ids.uid, ids.gid) != 0) return errnoFailure("chown", at, errno);
    return ok();
  };
  return walkOpenFolder(dirFd, path, 0, nothing, file, folder);
}

// Every entry of the open folder closed to all but its owner: folders
// 0700, files without the group's and others' bits. Links are left alone.
Status closeOpenFolder(int dirFd, const std::filesystem::path& path) {
  auto folder = [](int fd, const std::filesystem::path& at) -> Status {
    if (::fchmod(fd, 0700) != 0) return errnoFailure("chmod", at, errno);
    return ok();
  };
  auto file = [](int at, const std::filesystem::path& entry, const struct stat& st) -> Status {
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return ok();
    const int fd =
        ::openat(at, entry.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ok();  // swapped meanwhile
    Status out = ok();
    struct stat now {};
    if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && ::fchmod(fd, now.st_mode & 07700) != 0)
      out = errnoFailure("chmod", entry, errno);
    ::close(fd);
    return out;
  };
  return walkOpenFolder(dirFd, path, 0, folder, file, nothing);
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

// mode 0 keeps the folder's own.
Status handOverFolderAs(const std::filesystem::path& folder, std::string_view account,
                        mode_t mode) {
  auto ids = accountIds(account);
  if (!ids) return fail(ids.error());
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ok();
    return errnoFailure("open", folder, errno);
  }
  // Closed before its entries change hands, so that nobody else can enter
  // it meanwhile.
  if (mode != 0 && ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return errnoFailure("chmod", folder, err);
  }
  LeftAlone left;
  if (auto st = handOverOpenFolder(fd, folder, *ids, left); !st) return st;
  if (left.count == 0) return ok();
  std::string names;
  for (const auto& n : left.names) names += (names.empty() ? "" : "、") + n;
  if (left.count > left.names.size()) names += fmt::format(" 等 {} 个", left.count);
  return fail(fmt::format("以下文件另有其他名称（硬链接），未移交: {}", names));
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
  return handOverFolderAs(folder, account, 0);
}

Status handOverPrivateFolder(const std::filesystem::path& folder, std::string_view account) {
  return handOverFolderAs(folder, account, 0700);
}

bool ownedByAccount(const std::filesystem::path& path, std::string_view account) {
  auto ids = accountIds(account);
  struct stat st {};
  return ids && ::lstat(path.c_str(), &st) == 0 && st.st_uid == ids->uid;
}

Status closeFolderTree(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ok();
    return errnoFailure("open", folder, errno);
  }
  return closeOpenFolder(fd, folder);
}

Status handOverSocketFolder(const std::filesystem::path& folder, std::string_view account) {
  return handOverFolderAs(folder, account, 0711);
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
