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

}  // namespace

Status copyRegularFile(const fs::path& src, const fs::path& dst, fs::perms mode) {
  // Non-blocking only for the open: a FIFO would wait there for a writer.
  Fd in{::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (in.fd < 0) return fail(sysErrorText("open", src, errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(sysErrorText("stat", src, errno));
  // A FIFO or a device would block the copy or never end it. A regular
  // file's reads ignore the flag, so it stays.
  if (!S_ISREG(st.st_mode)) return fail(sysErrorText("open", src, EINVAL));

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

  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErrorText("read", src, errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysErrorText("write", dst, errno));
      }
      done += w;
    }
  }
  return ok();
}

}  // namespace vq::platform
