// The disk list's reading of the mount table, against fixture tables of a
// host, a container and a chroot.

#include "platform/posix/mounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::platform {
namespace {

const std::set<std::string, std::less<>> kDeviceTypes = {"ext4", "xfs", "vfat", "btrfs"};

// The single files that a container's runtime mounts from the host.
bool notAFile(const std::string& mount) {
  return mount != "/etc/hosts" && mount != "/etc/resolv.conf" && mount != "/etc/hostname";
}

std::vector<std::string> rowsOf(std::string_view mounts, const fs::path& holding) {
  std::vector<std::string> out;
  for (const auto& p : partitionsFromMounts(mounts, kDeviceTypes, holding, notAFile))
    out.push_back(p.mount + " " + p.device + " " + p.fstype);
  return out;
}

constexpr std::string_view kHost =
    "sysfs /sys sysfs rw,nosuid 0 0\n"
    "proc /proc proc rw 0 0\n"
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "tmpfs /dev/shm tmpfs rw 0 0\n"
    "/dev/sda15 /boot/efi vfat rw 0 0\n"
    "/dev/sdb1 /srv/my\\040disk xfs rw 0 0\n";

// A container: its root is an overlay, the host's disk shows only in
// pseudo file systems.
constexpr std::string_view kContainer =
    "overlay / overlay rw,lowerdir=/var/lib/l1:/var/lib/l2,upperdir=/u,workdir=/w 0 0\n"
    "proc /proc proc rw 0 0\n"
    "tmpfs /dev tmpfs rw 0 0\n"
    "shm /dev/shm tmpfs rw 0 0\n"
    "tmpfs /panel tmpfs rw 0 0\n";

// A container whose runtime bound single files of the host's disk into it.
constexpr std::string_view kDockerFiles =
    "overlay / overlay rw,lowerdir=/var/lib/l1,upperdir=/u,workdir=/w 0 0\n"
    "proc /proc proc rw 0 0\n"
    "/dev/sda1 /etc/resolv.conf ext4 rw,relatime 0 0\n"
    "/dev/sda1 /etc/hostname ext4 rw,relatime 0 0\n"
    "/dev/sda1 /etc/hosts ext4 rw,relatime 0 0\n";

// A chroot: only what was mounted inside it, nothing above the panel.
constexpr std::string_view kChroot =
    "proc /proc proc rw 0 0\n"
    "devpts /dev/pts devpts rw 0 0\n";

TEST(Mounts, TheDisksOrWhatHoldsThePanel) {
  const struct {
    const char* what;
    std::string_view mounts;
    fs::path holding;
    std::vector<std::string> want;
  } cases[] = {
      {"host: the device mounts only, escapes undone",
       kHost,
       "/opt/panel",
       {"/ /dev/sda1 ext4", "/boot/efi /dev/sda15 vfat", "/srv/my disk /dev/sdb1 xfs"}},
      {"container: the overlay root holds the panel",
       kContainer,
       "/opt/panel",
       {"/ overlay overlay"}},
      {"container: the deepest mount holds it", kContainer, "/panel/root", {"/panel tmpfs tmpfs"}},
      {"container: a name that only begins like a mount",
       kContainer,
       "/panelroot",
       {"/ overlay overlay"}},
      {"container: bound single files are no disks",
       kDockerFiles,
       "/opt/panel",
       {"/ overlay overlay"}},
      {"container: a bound folder of the host's disk is one",
       "overlay / overlay rw 0 0\n/dev/sda1 /data ext4 rw 0 0\n/dev/sda1 /etc/hosts ext4 rw 0 0\n",
       "/opt/panel",
       {"/data /dev/sda1 ext4"}},
      {"chroot: no entry holds the panel", kChroot, "/opt/panel", {}},
      {"empty table", "", "/opt/panel", {}},
  };
  for (const auto& k : cases) EXPECT_EQ(rowsOf(k.mounts, k.holding), k.want) << k.what;
}

TEST(Mounts, AMountOverAnotherHoldsThePanel) {
  constexpr std::string_view mounts =
      "overlay / overlay rw 0 0\n"
      "tmpfs /data tmpfs rw 0 0\n"
      "shm /data tmpfs rw 0 0\n";
  EXPECT_EQ(rowsOf(mounts, "/data/panel"), std::vector<std::string>{"/data shm tmpfs"});
}

}  // namespace
}  // namespace vq::platform
