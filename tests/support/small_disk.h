#pragma once
// A small file system of its own (a tmpfs of a few kibibytes or mebibytes)
// for the tests of a full disk, mounted in a mount namespace of the test
// process's own so that nothing of it reaches the host's mounts. The
// namespace is entered once, before any thread that must see the mount is
// started (threads share the namespace of the thread that creates them):
// call enterPrivateMounts() first in a test, before the TestServer.

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vq::test {

// How mounts are kept from the host: "/" made private where it is a
// mount point; else (a chroot) each folder is bind-mounted onto itself
// and that made private before anything is mounted on it.
struct PrivateMounts {
  bool entered = false;
  bool perFolder = false;
  std::string error;
};

// Enters the process's own mount namespace (once); entered is false, with
// the reason, where the process may not (not root).
inline const PrivateMounts& enterPrivateMounts() {
  static const PrivateMounts state = [] {
    PrivateMounts s;
    if (::geteuid() != 0) {
      s.error = "needs root for a mount namespace";
      return s;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      s.error = std::string("unshare: ") + std::strerror(errno);
      return s;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      if (errno != EINVAL) {
        s.error = std::string("private /: ") + std::strerror(errno);
        return s;
      }
      s.perFolder = true;
    }
    s.entered = true;
    return s;
  }();
  return state;
}

// A tmpfs of the given size ("64k", "2m") at dir while the object lives,
// in the namespace of enterPrivateMounts.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, std::string_view size) : dir_(dir) {
    const PrivateMounts& ns = enterPrivateMounts();
    if (!ns.entered) {
      error_ = ns.error;
      return;
    }
    std::filesystem::create_directories(dir);
    if (ns.perFolder) {
      if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
        error_ = std::string("private bind mount: ") + std::strerror(errno);
        return;
      }
      bound_ = true;
    }
    const std::string opts = "size=" + std::string(size) + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    if (!mounted_) error_ = std::string("mount tmpfs: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (bound_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Bytes in use on it.
  std::uint64_t used() const {
    struct statvfs st {};
    if (::statvfs(dir_.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }
  // Bytes still free.
  std::uint64_t free() const {
    struct statvfs st {};
    if (::statvfs(dir_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Fills it with the file name until no more than leave bytes are free.
  void fillLeaving(const std::string& name, std::uint64_t leave) {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    while (free() > leave + block.size() &&
           out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

 private:
  std::filesystem::path dir_;
  bool bound_ = false;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace vq::test
