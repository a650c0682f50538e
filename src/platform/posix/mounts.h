#pragma once
// The disks of the host from the mount table's text (/proc/self/mounts,
// fstab(5) fields with blanks written as \040), apart from the reading so
// that tests can give it a fixture.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_metrics.h"

namespace vq::platform {

namespace fs = std::filesystem;

// The mounts of a file-system type of deviceTypes, in the table's order.
// Where there is none (a container's overlay root, a chroot that sees its
// pseudo file systems only) the mount that holds the folder holding (the
// entry with the longest mount point that contains it) stands in alone,
// whatever its type; nothing when no entry contains it. Only mounts on
// folders count (isFolder): a container's single-file bind mounts
// (/etc/hosts, /etc/resolv.conf) are no disks. The root is always listed,
// first: the table's entry for "/" whatever its type, else (a chroot, whose
// root is no mount point) what rootFileSystem gives.
std::vector<Partition> partitionsFromMounts(
    std::string_view mounts, const std::set<std::string, std::less<>>& deviceTypes,
    const fs::path& holding, const std::function<bool(const std::string&)>& isFolder,
    const std::function<std::optional<Partition>()>& rootFileSystem);

}  // namespace vq::platform
