// The disk list's reading of the mount table, against fixture tables of a
// host, a container and a chroot.

#include "platform/posix/mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vq::platform {
namespace {

const std::set<std::string, std::less<>> kDeviceTypes = {"ext4", "xfs", "vfat", "btrfs"};

// The single files that a container's runtime mounts from the host.
bool notAFile(const std::string& mount) {
  return mount != "/etc/hosts" && mount != "/etc/resolv.conf" && mount != "/etc/hostname";
}

// What a chroot's root is when the table has no entry for it.
std::optional<Partition> rootByStat() {
  return Partition{.mount = "/", .device = "/dev/vda", .fstype = "ext4"};
}

std::vector<std::string> rowsOf(std::string_view mounts, const fs::path& holding) {
  std::vector<std::string> out;
  for (const auto& p : partitionsFromMounts(mounts, kDeviceTypes, holding, notAFile, rootByStat))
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
      {"container: the deepest mount holds it, the root is listed too",
       kContainer,
       "/panel/root",
       {"/ overlay overlay", "/panel tmpfs tmpfs"}},
      {"container: a name that only begins like a mount",
       kContainer,
       "/panelroot",
       {"/ overlay overlay"}},
      {"container: bound single files are no disks",
       kDockerFiles,
       "/opt/panel",
       {"/ overlay overlay"}},
      {"container: a bound folder of the host's disk is one, after the root",
       "overlay / overlay rw 0 0\n/dev/sda1 /data ext4 rw 0 0\n/dev/sda1 /etc/hosts ext4 rw 0 0\n",
       "/opt/panel",
       {"/ overlay overlay", "/data /dev/sda1 ext4"}},
      {"chroot: no entry holds the panel, the root's file system stands in",
       kChroot,
       "/opt/panel",
       {"/ /dev/vda ext4"}},
      {"chroot with a disk bound into it: the root still listed",
       "proc /proc proc rw 0 0\n/dev/sdb1 /data xfs rw 0 0\n",
       "/opt/panel",
       {"/ /dev/vda ext4", "/data /dev/sdb1 xfs"}},
      {"empty table", "", "/opt/panel", {"/ /dev/vda ext4"}},
  };
  for (const auto& k : cases) EXPECT_EQ(rowsOf(k.mounts, k.holding), k.want) << k.what;
}

TEST(Mounts, AMountOverAnotherHoldsThePanel) {
  constexpr std::string_view mounts =
      "overlay / overlay rw 0 0\n"
      "tmpfs /data tmpfs rw 0 0\n"
      "shm /data tmpfs rw 0 0\n";
  EXPECT_EQ(rowsOf(mounts, "/data/panel"),
            (std::vector<std::string>{"/ overlay overlay", "/data shm tmpfs"}));
}

// Inside a real chroot (a folder of the host's disk, with /proc mounted
// into it in a mount namespace of a child's own), the disks listed begin
// with the root.
TEST(Mounts, AChrootListsItsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "a chroot needs root";
  test::TempDir jail;
  fs::create_directories(jail.path() / "proc");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    auto say = [&](const std::string& text) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) say("skip: unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say("skip: private");
    const std::string proc = (jail.path() / "proc").string();
    if (::mount("proc", proc.c_str(), "proc", 0, nullptr) != 0) say("skip: proc");
    if (::chroot(jail.path().c_str()) != 0 || ::chdir("/") != 0) say("skip: chroot");
    auto parts = readPartitions("/");
    if (!parts) say("error: " + parts.error().message);
    std::string rows;
    for (const auto& p : *parts) rows += p.mount + " " + p.fstype + "\n";
    say(rows);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (got.starts_with("skip: ")) GTEST_SKIP() << got;
  EXPECT_TRUE(got.starts_with("/ ")) << got;
}

}  // namespace
}  // namespace vq::platform
