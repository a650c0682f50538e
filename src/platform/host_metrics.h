#pragma once
// Readings of the host as a whole and of every process on it, for the
// process list, the disk list and the system record. POSIX reads /proc and
// statvfs (posix/host_metrics.cpp); Windows asks its system calls
// (win32/host_metrics.cpp). Every reading is a plain snapshot: rates and
// shares over time are worked out by the caller from two of them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace vq::platform {

namespace fs = std::filesystem;

// One process at the moment of the listing. A figure the system would not
// give (another user's process, one that ended half-way) stays at its
// default; the process stays in the list.
struct ProcessReading {
  int pid = 0;
  std::string name;                  // empty when unreadable
  std::optional<double> cpuSeconds;  // user plus system time
  std::uint64_t rss = 0;             // resident bytes
  std::uint64_t readBytes = 0;       // every read of the process: files, devices, sockets
  std::uint64_t writtenBytes = 0;    // likewise for writes
};

// Every process on the host. Each process's files (handles on Windows) are
// opened once per listing, so a listing of a thousand processes stays cheap.
Result<std::vector<ProcessReading>> readProcesses();

// Whether a process with this pid exists (a zombie counts: it has a pid).
// POSIX: a thread's id answers too (signals to it reach its process).
bool processExists(int pid);

// The process an id belongs to: the id itself for a process, its owner
// for a thread's id (POSIX), nothing when neither exists.
std::optional<int> processOfId(int id);

// The process's name, empty when it cannot be read.
std::string processName(int pid);

// How the end of a listed process went.
enum class ListedKill {
  ended,    // it was the listed process, and it has ended
  gone,     // no process has the pid any more
  changed,  // another process has the pid now (a reused pid)
  zombie,   // it has ended already and waits for its parent to collect it
};

// Ends the process that has the pid at once (SIGKILL; TerminateProcess)
// only when it is the one a listing showed: its processStartTime equals
// started. The process is held from that check to the signal (a pidfd; a
// process handle), so a pid freed and reused in between is never hit, and
// the call returns once the process has ended, or fails after limit.
Result<ListedKill> killListedProcess(int pid, std::uint64_t started,
                                     std::chrono::milliseconds limit);

// Whether ending the process would stop the system: on Windows the
// processes it cannot run without (System, smss, csrss, wininit, winlogon,
// services, lsass) and any it marks critical; never on POSIX, whose first
// process the callers refuse by its pid.
bool processIsSystemCritical(int pid);

struct Partition {
  std::string mount;   // mount point; on Windows the drive letter with its colon
  std::string device;  // device name
  std::string fstype;  // file-system type
};

// The partitions of physical devices, in the order the system gives them.
// Pseudo file systems (proc, tmpfs, overlays of containers) are left out;
// where that leaves none (POSIX: a container, a chroot), the file system
// that holds the folder holding (the panel's root) stands in. On POSIX the
// root file system is always among them, first, also where it is no mount
// point (a chroot).
Result<std::vector<Partition>> readPartitions(const fs::path& holding);

struct SpaceUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;  // what an unprivileged user may still use
};

// Space of the volume that holds path.
Result<SpaceUsage> readSpaceUsage(const fs::path& path);

// Cumulative CPU time of the whole machine in seconds, every processor
// together; the busy share between two readings is busy growth over total
// growth.
struct CpuTimes {
  double busy = 0;
  double total = 0;
};
Result<CpuTimes> readCpuTimes();

// The first processor record; nothing when the system lists none.
struct CpuModel {
  std::string model;
  double mhz = 0;
};
std::optional<CpuModel> readCpuModel();

// Logical processors the panel process may run on.
int availableProcessors();

struct MemoryReading {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;
};
Result<MemoryReading> readMemory();

struct SwapReading {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};
Result<SwapReading> readSwap();

// Counters of every network interface added up (loopback included, as the
// system counts it for the machine).
struct NetworkTotals {
  std::uint64_t bytesRecv = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t packetsRecv = 0;
  std::uint64_t packetsSent = 0;
};
Result<NetworkTotals> readNetworkTotals();

// Load averages over 1, 5 and 15 minutes; Windows has none and fails.
struct LoadAverages {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};
Result<LoadAverages> readLoadAverages();

struct HostReading {
  std::string hostname;
  std::string os;  // the family: "linux", "windows"
  std::string platform;
  std::string platformVersion;
  std::string kernelVersion;
  std::uint64_t uptime = 0;  // seconds since the host started
  std::uint64_t procs = 0;
};
Result<HostReading> readHost();

// The panel process's own memory: what it holds resident (in RAM), and as
// its allocator sees it, bytes held by live allocations and bytes the
// allocator holds from the system. allocatorWhole tells whether those two
// cover every heap of the process: glibc's count leaves out blocks of
// threads' arenas, so there it is false and only the resident size is told.
struct AllocatorReading {
  std::uint64_t resident = 0;
  std::uint64_t allocated = 0;
  std::uint64_t system = 0;
  bool allocatorWhole = false;
};
AllocatorReading readAllocator();

}  // namespace vq::platform
