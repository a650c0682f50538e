#include "support/mount_namespace.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace vq::test {

std::string privateMountsAt(const std::filesystem::path& folder) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return {};
  // EINVAL: `/` is no mount point here, so it has no propagation to change.
  if (errno != EINVAL) return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return "mount --rbind " + folder.string() + ": " + std::strerror(errno);
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "mount --make-rprivate " + folder.string() + ": " + std::strerror(errno);
  return {};
}

}  // namespace vq::test
