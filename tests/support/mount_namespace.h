#pragma once
// Mount namespaces for tests that mount a small file system under their own
// root (POSIX only, as root).

#include <filesystem>
#include <string>

namespace vq::test {

// Keeps mounts made at or below `folder` from reaching the host's mount
// namespace: call it after unshare(CLONE_NEWNS). Where `/` is a mount point
// the whole tree is made private; where it is not (a debootstrap chroot,
// some containers), `folder` is bind-mounted onto itself first and that
// mount made private. Empty on success, else the reason.
std::string privateMountsAt(const std::filesystem::path& folder);

}  // namespace vq::test
