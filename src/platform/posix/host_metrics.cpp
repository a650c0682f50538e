/*
 * Reads figures about the host and its processes, mostly from text files under /proc and otherwise
 * from system calls. Small parsers cut the text into fields, and the public functions convert
 * ticks, pages and kB into seconds and bytes before filling plain structs. CPU times and network
 * counts are running totals, so a rate takes two readings by the caller. killListedProcess is the
 * exception that acts on the system: it ends a process after checking that the pid still belongs
 * to the one that was listed.
 */
#include "platform/host_metrics.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/posix/mounts.h"
#include "platform/posix/procfs.h"
#include "util/text.h"

namespace vq::platform {

namespace {

using procfs::parseNumber;

// Reads a small /proc file into buf with one open and as few reads as it
// takes; the listing calls this twice per process, so it avoids streams.
bool readSmall(const char* path, std::string& buf) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  buf.clear();
  std::array<char, 4096> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A process that ends between the open and the read leaves buf empty, which is reported like a
  // file that could not be opened.
  return !buf.empty();
}

// The blank-separated fields of text, at most max of them.
template <std::size_t N>
std::size_t splitFields(std::string_view text, std::array<std::string_view, N>& out) {
  // The fields are views into text and stay valid only as long as its storage. Text after the Nth
  // field is ignored, and the returned count tells how many slots were filled.
  std::size_t count = 0;
  while (count < N) {
    auto start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    auto end = text.find_first_of(" \t\n");
    out[count++] = text.substr(0, end);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return count;
}

// The value after "key:" in a "key: value" file (/proc/PID/io, meminfo).
std::optional<std::uint64_t> keyedNumber(std::string_view text, std::string_view key) {
  // The key must start a line and be followed directly by a colon. A search for "Cached" in
  // meminfo therefore passes over "SwapCached:", where the match lies inside a line.
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string_view::npos) {
    bool lineStart = at == 0 || text[at - 1] == '\n';
    std::size_t after = at + key.size();
    if (lineStart && after < text.size() && text[after] == ':') {
      auto rest = text.substr(after + 1);
      auto start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(start);
      // Stops at the blank before a unit, so "2048 kB" gives 2048 and the caller applies the unit.
      return parseNumber<std::uint64_t>(rest.substr(0, rest.find_first_of(" \n")));
    }
    at = after;
  }
  return std::nullopt;
}

// Asked once and kept for later calls, with 100 as the fallback if sysconf gives no answer.
std::uint64_t ticksPerSecond() {
  static const std::uint64_t ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<std::uint64_t>(t) : 100;
  }();
  return ticks;
}

std::uint64_t pageSize() {
  static const std::uint64_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::uint64_t>(p) : 4096;
  }();
  return size;
}

// Fields of /proc/PID/stat counted from the state (field 3) on.
constexpr std::size_t kUserTime = 11;  // field 14
constexpr std::size_t kSysTime = 12;   // field 15
constexpr std::size_t kRss = 21;       // field 24, in pages

// The name may contain blanks and parentheses, so it runs from the first '(' to the last ')', and
// splitting starts after it. In "7 (a) b) S 1" the name is "a) b" and field 0 is "S". Text without
// such a pair leaves p unchanged.
void readStat(ProcessReading& p, const std::string& text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return;
  p.name = text.substr(open + 1, close - open - 1);
  std::array<std::string_view, kRss + 1> f;
  // The array has kRss + 1 slots, so any smaller count means that the memory field is missing. The
  // name has been set by then and is kept.
  if (splitFields(std::string_view(text).substr(close + 1), f) <= kRss) return;
  auto user = parseNumber<std::uint64_t>(f[kUserTime]);
  auto sys = parseNumber<std::uint64_t>(f[kSysTime]);
  // At 100 ticks per second, 250 user and 50 system ticks give 3.0 seconds.
  if (user && sys) p.cpuSeconds = static_cast<double>(*user + *sys) / ticksPerSecond();
  if (auto pages = parseNumber<std::int64_t>(f[kRss]); pages && *pages > 0) {
    p.rss = static_cast<std::uint64_t>(*pages) * pageSize();
  }
}

// File systems backed by a device, from /proc/filesystems (those without
// the "nodev" mark).
std::set<std::string, std::less<>> deviceFileSystems() {
  // A line "nodev\tproc" is skipped, while "\text4" gives "ext4". If the file cannot be read the
  // set is empty, and partitionsFromMounts then relies on its fallbacks.
  std::set<std::string, std::less<>> out;
  auto text = readFile("/proc/filesystems");
  if (!text) return out;
  for (std::string_view line : splitFileLines(*text)) {
    if (line.starts_with("nodev")) continue;
    auto start = line.find_first_not_of(" \t");
    if (start != std::string_view::npos) out.emplace(line.substr(start));
  }
  return out;
}

// /proc/mounts writes blanks and other odd bytes of a path as \ooo.
std::string unescapeMount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs three more characters after the backslash. "\040" gives 4 * 8 = 32, a blank; a
    // sequence that is not octal is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto digits = text.substr(i + 1, 3);
      int value = 0;
      bool octal = true;
      for (char c : digits) {
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Whether folder is mount or lies below it, element by element.
bool pathWithin(const fs::path& folder, const fs::path& mount) {
  // Comparing whole elements keeps "/mnt/data2" out of "/mnt/data", which a plain prefix test
  // would accept.
  auto f = folder.begin();
  for (const auto& m : mount) {
    if (m.empty()) continue;  // the empty last element of "/mnt/"
    if (f == folder.end() || *f != m) return false;
    ++f;
  }
  return true;
}

// Names of the file systems statfs(2) reports by number; what a mount
// table would have called them.
constexpr std::pair<unsigned long, std::string_view> kFileSystemMagic[] = {
    {0xEF53, "ext4"},        {0x58465342, "xfs"},   {0x9123683E, "btrfs"}, {0x2FC12FC1, "zfs"},
    {0x794C7630, "overlay"}, {0x01021994, "tmpfs"}, {0xF2F52010, "f2fs"},  {0x6969, "nfs"},
    {0x65735546, "fuse"},    {0x4D44, "vfat"},      {0x5346544E, "ntfs"},  {0x3153464A, "jfs"},
};

// The file system of a folder as the root's partition, from the folder's
// device and file-system numbers: for a chroot, whose mount table shows no
// entry for its root.
std::optional<Partition> fileSystemOf(const fs::path& folder) {
  struct stat st {};
  struct statfs sf {};
  if (::stat(folder.c_str(), &st) != 0 || ::statfs(folder.c_str(), &sf) != 0) return std::nullopt;
  const auto magic = static_cast<unsigned long>(sf.f_type);
  // A number that the table lacks is shown in hex instead of a name.
  std::string type = fmt::format("0x{:x}", magic);
  for (const auto& [number, name] : kFileSystemMagic)
    if (number == magic) type = name;
  const std::string numbers = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
  std::string device = numbers;
  // For device 8:1 the file may hold DEVNAME=sda1, which gives "/dev/sda1". A file system without
  // a block device has no such entry and keeps the number pair as its device.
  if (auto uevent = readFile("/sys/dev/block/" + numbers + "/uevent")) {
    for (std::string_view line : splitFileLines(*uevent))
      if (line.starts_with("DEVNAME=")) device = "/dev/" + std::string(line.substr(8));
  }
  return Partition{.mount = "/", .device = device, .fstype = type};
}

// "KEY=value" or KEY="value" of /etc/os-release.
std::string osReleaseValue(std::string_view text, std::string_view key) {
  // The line must begin with the key and '=', so "ID" does not match "VERSION_ID=12". The first
  // match wins, and quotes are removed only as a matching pair.
  std::string prefix = std::string(key) + "=";
  for (std::string_view line : splitFileLines(text)) {
    if (!line.starts_with(prefix)) continue;
    auto value = line.substr(prefix.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

}  // namespace

Result<std::vector<ProcessReading>> readProcesses() {
  // Checked up front so that an unreadable /proc is an error and not an empty list.
  if (::access("/proc/self/stat", R_OK) != 0) return failf("/proc: {}", std::strerror(errno));
  auto pids = procfs::allPids();
  std::vector<ProcessReading> out;
  out.reserve(pids.size());
  std::string buf;
  buf.reserve(1024);
  char path[64];
  for (int pid : pids) {
    // Added before its files are read, so a process that ends meanwhile stays in the list with its
    // pid and default values.
    ProcessReading& p = out.emplace_back();
    p.pid = pid;
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (readSmall(path, buf)) readStat(p, buf);
    std::snprintf(path, sizeof path, "/proc/%d/io", pid);
    // Reading io can be refused for other users' processes, and the two counters then keep their
    // defaults. rchar and wchar count what read and write calls transferred, including data served
    // from the cache.
    if (readSmall(path, buf)) {
      p.readBytes = keyedNumber(buf, "rchar").value_or(0);
      p.writtenBytes = keyedNumber(buf, "wchar").value_or(0);
    }
  }
  return out;
}

// Signal 0 only checks, and EPERM means the process is there but may not be signalled. Zero and
// negative numbers are ruled out first because kill takes them as process groups.
bool processExists(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The id may be that of a thread, since /proc answers for thread ids too. For thread 1207 of
// process 1200 the Tgid line holds 1200, which is returned. When the status gives no usable owner
// but the id exists, the id itself is returned.
std::optional<int> processOfId(int id) {
  if (id <= 0) return std::nullopt;
  std::string buf;
  if (!readSmall(("/proc/" + std::to_string(id) + "/status").c_str(), buf)) {
    if (processExists(id)) return id;
    return std::nullopt;
  }
  // The leading newline ties the match to the start of a line; the search for the line's end
  // therefore begins one character later.
  constexpr std::string_view kTgid = "\nTgid:";
  const auto at = buf.find(kTgid);
  if (at == std::string::npos) return id;
  auto owner = procfs::parseNumber<int>(trimSpace(
      std::string_view(buf).substr(at + kTgid.size(), buf.find('\n', at + 1) - at - kTgid.size())));
  return owner && *owner > 0 ? *owner : id;
}

std::string processName(int pid) {
  std::string buf;
  if (!readSmall(("/proc/" + std::to_string(pid) + "/stat").c_str(), buf)) return {};
  ProcessReading p;
  readStat(p, buf);
  return p.name;
}

// The caller passes the start time from its listing, in the same unit as the kStartTime field. The
// steps must keep their order: open the pidfd, compare the start time, then signal.
Result<ListedKill> killListedProcess(int pid, std::uint64_t started,
                                     std::chrono::milliseconds limit) {
  if (pid <= 0) return failf("kill {}: {}", pid, std::strerror(EINVAL));
  // The pidfd names the process that had the pid when it was opened; a
  // start time read after it that is still the listed one proves that this
  // process is the listed one, which held the pid since before the listing.
  // By number: glibc 2.36's <sys/pidfd.h> declares its wrappers without C
  // linkage, so C++ cannot link them.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return ListedKill::gone;
    return failf("pidfd_open {}: {}", pid, std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto fields = procfs::statFields(pid);
  if (!fields) return ListedKill::gone;
  // A start time that cannot be parsed is an empty optional, which never equals started, so
  // nothing is killed in that case.
  if (procfs::parseNumber<std::uint64_t>((*fields)[procfs::kStartTime]) != started) {
    return ListedKill::changed;
  }
  // A zombie has already ended and only waits for its parent to collect it, so a signal would
  // change nothing.
  if ((*fields)[procfs::kState] == "Z") return ListedKill::zombie;
  // Sent through the pidfd, so if the process has ended since the check the call fails with ESRCH
  // and cannot hit a new holder of the pid.
  if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return ListedKill::gone;
    return failf("kill {}: {}", pid, std::strerror(errno));
  }
  // Readable once the process has ended (a zombie from then on).
  ::pollfd ended{.fd = fd, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  // The signal has been delivered by now, so the process may still end after this failure is
  // returned.
  if (ready <= 0) {
    return failf("已发送结束信号，但进程 {} 在 {} 秒内没有退出", pid,
                 std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return ListedKill::ended;
}

bool processIsSystemCritical(int) {
  return false;
}

// Lists the mounts whose type is in deviceTypes, in table order. If there are none, the mount that
// holds the given folder stands in, and the root is put in front unless already listed. The table
// and the lookups are passed in, so the choice itself does not touch the host.
std::vector<Partition> partitionsFromMounts(
    std::string_view mounts, const std::set<std::string, std::less<>>& deviceTypes,
    const fs::path& holding, const std::function<bool(const std::string&)>& isFolder,
    const std::function<std::optional<Partition>()>& rootFileSystem) {
  std::vector<Partition> out;
  // holder becomes the longest mount point containing the folder: for /srv/data/x with mounts /,
  // /srv and /srv/data it is /srv/data.
  std::optional<Partition> holder, root;
  const fs::path folder = holding.lexically_normal();
  for (std::string_view line : splitFileLines(mounts)) {
    std::array<std::string_view, 3> f;
    if (splitFields(line, f) < 3) continue;
    Partition p{
        .mount = unescapeMount(f[1]), .device = unescapeMount(f[0]), .fstype = std::string(f[2])};
    // Drops mounts placed on single files, as containers do for /etc/hosts.
    if (!isFolder(p.mount)) continue;
    if (p.mount == "/") root = p;
    // A later entry on the same mount point covers the earlier one.
    if (pathWithin(folder, fs::path(p.mount)) &&
        (!holder || p.mount.size() >= holder->mount.size()))
      holder = p;
    // p is moved away here, so root and holder must have taken their copies before.
    if (deviceTypes.contains(p.fstype)) out.push_back(std::move(p));
  }
  // Typical for a container whose root is an overlay, a type marked nodev. If the holder is "/"
  // itself, the check below finds it and does not add the root twice.
  if (out.empty() && holder) out.push_back(std::move(*holder));
  const bool rootListed =
      std::any_of(out.begin(), out.end(), [](const Partition& p) { return p.mount == "/"; });
  // rootFileSystem is asked only when the table shows no root at all.
  if (!rootListed && !root) root = rootFileSystem();
  if (!rootListed && root) out.insert(out.begin(), std::move(*root));
  return out;
}

Result<std::vector<Partition>> readPartitions(const fs::path& holding) {
  auto text = readFile("/proc/self/mounts");
  if (!text) return fail(text.error());
  std::error_code ec;
  // Resolves links, so a folder reached through a link is matched to the mount it really lies on.
  // The last parts of the path need not exist yet.
  fs::path folder = fs::weakly_canonical(holding, ec);
  if (ec) folder = holding;
  return partitionsFromMounts(
      *text, deviceFileSystems(), folder,
      [](const std::string& mount) {
        std::error_code dirEc;
        return fs::is_directory(mount, dirEc);
      },
      [] { return fileSystemOf("/"); });
}

Result<SpaceUsage> readSpaceUsage(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return failf("statvfs {}: {}", path.string(), std::strerror(errno));
  }
  // Block counts are in units of f_frsize; f_bsize steps in if that is zero.
  std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  SpaceUsage u;
  u.total = static_cast<std::uint64_t>(st.f_blocks) * unit;
  // f_bavail leaves out blocks reserved for root, while used is derived from f_bfree. With 100
  // blocks, 30 free and 25 available, used is 70 and free 25, so the two need not add up to total.
  u.free = static_cast<std::uint64_t>(st.f_bavail) * unit;
  u.used = (static_cast<std::uint64_t>(st.f_blocks) - st.f_bfree) * unit;
  return u;
}

Result<CpuTimes> readCpuTimes() {
  std::string buf;
  if (!readSmall("/proc/stat", buf)) return fail("/proc/stat: 无法读取");
  // One slot for the label and eight for the times, which leaves the guest columns out so they are
  // not counted twice.
  std::array<std::string_view, 9> f;
  auto n = splitFields(std::string_view(buf).substr(0, buf.find('\n')), f);
  if (n < 5 || f[0] != "cpu") return fail("/proc/stat: 格式无法识别");
  // user nice system idle iowait irq softirq steal; guest time is already
  // inside user.
  std::uint64_t total = 0, idle = 0;
  for (std::size_t i = 1; i < n; ++i) {
    auto v = parseNumber<std::uint64_t>(f[i]).value_or(0);
    total += v;
    // Idle and iowait. For "cpu 100 0 50 800 50" total is 1000 and idle 850, so at 100 ticks per
    // second busy is 1.5 seconds.
    if (i == 4 || i == 5) idle += v;
  }
  double tps = static_cast<double>(ticksPerSecond());
  return CpuTimes{.busy = static_cast<double>(total - idle) / tps,
                  .total = static_cast<double>(total) / tps};
}

std::optional<CpuModel> readCpuModel() {
  auto text = readFile("/proc/cpuinfo");
  if (!text) return std::nullopt;
  // Only the first record, up to its blank line.
  std::string_view first = std::string_view(*text).substr(0, text->find("\n\n"));
  std::optional<CpuModel> out;
  for (std::string_view line : splitFileLines(first)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The key is padded before the colon, as in "model name\t: X", so trailing blanks and tabs are
    // cut before comparing.
    auto key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    auto value = line.substr(colon + 1);
    // A value of nothing but blanks gives npos, which min limits to the length so that the view
    // becomes empty.
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    if (key == "model name") {
      if (!out) out.emplace();
      out->model = std::string(value);
    } else if (key == "cpu MHz") {
      if (!out) out.emplace();
      out->mhz = std::strtod(std::string(value).c_str(), nullptr);
    }
  }
  return out;
}

// Counts the processors this process may run on, so one bound to 2 of 8 gets 2. If the mask cannot
// be read the number online is used, and the result is at least 1.
int availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

// Two figures of /proc/meminfo, in bytes.
Result<std::pair<std::uint64_t, std::uint64_t>> meminfoPair(std::string_view a,
                                                            std::string_view b) {
  auto text = readFile("/proc/meminfo");
  if (!text) return fail(text.error());
  auto first = keyedNumber(*text, a);
  auto second = keyedNumber(*text, b);
  if (!first || !second) return fail("/proc/meminfo: 格式无法识别");
  // The kB of meminfo are units of 1024 bytes: 2048 becomes 2097152.
  return std::pair{*first * 1024, *second * 1024};
}

}  // namespace

Result<MemoryReading> readMemory() {
  auto m = meminfoPair("MemTotal", "MemAvailable");
  if (!m) return fail(m.error());
  auto [total, available] = *m;
  // Limited to total, since the unsigned subtraction below would otherwise wrap to a huge number.
  available = std::min(available, total);
  return MemoryReading{.total = total, .available = available, .used = total - available};
}

// A host without swap succeeds with zeros for both figures.
Result<SwapReading> readSwap() {
  auto m = meminfoPair("SwapTotal", "SwapFree");
  if (!m) return fail(m.error());
  auto [total, free] = *m;
  return SwapReading{.total = total, .used = total - std::min(free, total)};
}

Result<NetworkTotals> readNetworkTotals() {
  auto text = readFile("/proc/net/dev");
  if (!text) return fail(text.error());
  NetworkTotals t;
  bool any = false;
  for (std::string_view line : splitFileLines(*text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two heading lines
    std::array<std::string_view, 10> f;
    // Eight receive columns come before the transmit ones, so bytes and packets are at 0 and 1 for
    // receiving and at 8 and 9 for sending. The sums take in every interface, loopback included.
    if (splitFields(line.substr(colon + 1), f) < 10) continue;
    auto num = [&](std::size_t i) { return parseNumber<std::uint64_t>(f[i]).value_or(0); };
    t.bytesRecv += num(0);
    t.packetsRecv += num(1);
    t.bytesSent += num(8);
    t.packetsSent += num(9);
    any = true;
  }
  if (!any) return fail("/proc/net/dev: 没有网络接口");
  return t;
}

Result<LoadAverages> readLoadAverages() {
  double loads[3];
  if (::getloadavg(loads, 3) != 3) return fail("getloadavg 失败");
  return LoadAverages{.load1 = loads[0], .load5 = loads[1], .load15 = loads[2]};
}

Result<HostReading> readHost() {
  struct utsname uts {};
  if (::uname(&uts) != 0) return failf("uname: {}", std::strerror(errno));
  HostReading h;
  h.hostname = uts.nodename;
  h.os = std::string(osName());
  h.kernelVersion = uts.release;
  // Without this file the platform fields stay empty and the reading still succeeds.
  if (auto release = readFile("/etc/os-release")) {
    h.platform = osReleaseValue(*release, "ID");
    h.platformVersion = osReleaseValue(*release, "VERSION_ID");
  }
  // Parsing stops at the decimal point, so "12345.67" gives 12345 whole seconds.
  if (auto up = readFile("/proc/uptime")) h.uptime = std::strtoull(up->c_str(), nullptr, 10);
  h.procs = procfs::allPids().size();
  return h;
}

AllocatorReading readAllocator() {
  // hblkhd counts blocks that malloc mapped on their own, outside the arena, so it is added to
  // both the allocated and the system figure.
  struct mallinfo2 mi = ::mallinfo2();
  AllocatorReading out{.allocated = mi.uordblks + mi.hblkhd, .system = mi.arena + mi.hblkhd};
  // statm: size, resident, ... in pages.
  if (auto statm = readFile("/proc/self/statm")) {
    const char* p = statm->c_str();
    char* end = nullptr;
    (void)std::strtoull(p, &end, 10);
    // The first strtoull leaves end behind the size field, so this one reads resident. For "5000
    // 1200" and 4096-byte pages the result is 4915200.
    out.resident =
        std::strtoull(end, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  return out;
}

}  // namespace vq::platform
