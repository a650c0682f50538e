#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/process_extra.h"
#include "platform/root_lock.h"

namespace vq::platform {

Result<RootLock> RootLock::take(const fs::path& file, bool create) {
  // Close-on-exec: a component started later must not keep the root
  // locked after the panel has gone.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  const int fd = ::open(file.c_str(), flags, 0644);
  if (fd < 0) {
    const int err = errno;
    Error e(sysErrorText("open", file, err));
    if (err == ENOENT) e.kind = std::string(kNotFound);
    return fail(std::move(e));
  }
  // flock, not fcntl: an fcntl lock would go with the first close of any
  // descriptor of the file in this process.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    Error e(sysErrorText("lock", file, err));
    if (err == EWOULDBLOCK) e.kind = std::string(kLockBusy);
    return fail(std::move(e));
  }
  return RootLock(fd, file);
}

Status RootLock::writeHolder(bool handingOver) {
  const int fd = static_cast<int>(handle_);
  const std::string text = fmt::format("{}{}", currentProcessId(), handingOver ? " handover" : "");
  if (::ftruncate(fd, 0) != 0) return fail(sysErrorText("write", path_, errno));
  std::string_view rest = text;
  for (off_t at = 0; !rest.empty();) {
    const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErrorText("write", path_, errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return ok();
}

void RootLock::release(std::intptr_t handle) noexcept {
  if (handle != kNone) ::close(static_cast<int>(handle));
}

}  // namespace vq::platform
