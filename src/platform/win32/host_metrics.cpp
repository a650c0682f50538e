/*
 * Reads the figures of a Windows machine and its processes from system calls and the registry, and
 * ends a process on request. Process listing, name lookup and the process count go through one
 * snapshot walker, while per-process figures need a handle opened on each pid. CPU times, network
 * totals and process counters are running sums, so a rate takes two readings and their difference.
 * No reading is cached here; the one thing kept between calls is the looked-up address of
 * IsProcessCritical. Load averages have no source on Windows and answer with an error.
 */
#include "platform/host_metrics.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <bit>
#include <cwchar>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "platform/win32/process_tree.h"
#include "platform/win32/wide.h"
#include "util/text.h"

namespace vq::platform {

namespace {

constexpr double kFileTimeUnitsPerSecond = 1e7;  // FILETIME counts 100 ns

// Joins the two 32-bit halves. The high half is widened before the shift, since shifting a 32-bit
// value by 32 is undefined: high 1 and low 5 give 4294967301.
std::uint64_t fileTimeValue(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// One pass over the system's process snapshot; f gets each entry.
template <class F>
Status eachProcessEntry(F&& f) {
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) {
    return fail(win::errorText("CreateToolhelp32Snapshot", "", ::GetLastError()));
  }
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snap.get(), &entry)) {
    return fail(win::errorText("Process32First", "", ::GetLastError()));
  }
  do {
    // The same entry is refilled at each step, so f has to copy what it wants to keep.
    f(entry);
  } while (::Process32NextW(snap.get(), &entry));
  return ok();
}

// The figures a handle with limited query rights gives: CPU time, working
// set and I/O transfer counts (reads and writes of files, devices and
// sockets alike).
void readFigures(ProcessReading& p) {
  // A process that refuses the handle, or a call below that fails, leaves the matching fields of p
  // as they were; the caller still keeps the entry.
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p.pid)));
  if (!h.valid()) return;
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) {
    // Kernel and user time are both counts of 100 ns: 30,000,000 and 20,000,000 units make 5
    // seconds.
    p.cpuSeconds =
        static_cast<double>(fileTimeValue(kernel) + fileTimeValue(user)) / kFileTimeUnitsPerSecond;
  }
  PROCESS_MEMORY_COUNTERS mem{};
  mem.cb = sizeof mem;
  if (::GetProcessMemoryInfo(h.get(), &mem, sizeof mem)) p.rss = mem.WorkingSetSize;
  IO_COUNTERS io{};
  if (::GetProcessIoCounters(h.get(), &io)) {
    p.readBytes = io.ReadTransferCount;
    p.writtenBytes = io.WriteTransferCount;
  }
}

// A text value under HKEY_LOCAL_MACHINE; empty when missing.
std::string machineText(const wchar_t* key, const wchar_t* name) {
  // The first call asks for the size alone, in bytes and with the terminating null; the second
  // fills a buffer of that size.
  DWORD size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size == 0) {
    return {};
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  // The second call has set size to the bytes really written, which can be fewer than first
  // reported. "AMD" comes back as 8 bytes, so 4 characters, and the loop below drops the null and
  // any padding blanks.
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && (value.back() == L'\0' || value.back() == L' ')) value.pop_back();
  return win::fromWide(value);
}

// A value that is missing or not a DWORD gives nullopt, which keeps it apart from a stored 0.
std::optional<DWORD> machineNumber(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

constexpr const wchar_t* kProcessorKey = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const wchar_t* kVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// "C:" or "C:\x" -> a path GetDiskFreeSpaceEx takes: a bare drive needs
// its root's backslash.
std::wstring volumePath(const fs::path& path) {
  std::wstring p = path.wstring();
  // Without the backslash "C:" means the current folder of that drive, not its root. Longer paths
  // such as "C:\x" pass unchanged.
  if (p.size() == 2 && p[1] == L':') p += L'\\';
  return p;
}

// Asks about drives without the system's "insert a disk" box popping up
// on an empty drive.
class QuietDriveErrors {
 public:
  // The mode belongs to the calling thread, so other threads keep theirs. The previous mode is
  // saved here and put back by the destructor, which is why the guard must live across the drive
  // calls and cannot be copied.
  QuietDriveErrors() { ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_); }
  ~QuietDriveErrors() { ::SetThreadErrorMode(old_, nullptr); }
  QuietDriveErrors(const QuietDriveErrors&) = delete;
  QuietDriveErrors& operator=(const QuietDriveErrors&) = delete;

 private:
  DWORD old_ = 0;
};

}  // namespace

Result<std::vector<ProcessReading>> readProcesses() {
  std::vector<ProcessReading> out;
  auto st = eachProcessEntry([&](const PROCESSENTRY32W& e) {
    // The entry is added first and filled in place; the reference holds only until the next
    // emplace_back, which may move the vector's storage.
    ProcessReading& p = out.emplace_back();
    p.pid = static_cast<int>(e.th32ProcessID);
    p.name = win::fromWide(e.szExeFile);
    // The idle process (pid 0) opens for nobody; its entry stays.
    if (p.pid != 0) readFigures(p);
  });
  if (!st) return fail(st.error());
  return out;
}

bool processExists(int pid) {
  // Refused before the cast, which would turn -1 into 4294967295.
  if (pid <= 0) return false;
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  // Access denied means there is a process, only one this account may not open; other errors count
  // as no process.
  if (!h.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // A process that has ended can still be opened while someone holds a handle to it, so opening it
  // proves too little and the exit code decides.
  DWORD code = 0;
  return ::GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

std::optional<int> processOfId(int id) {
  // Thread ids name no process here: OpenProcess refuses them.
  if (!processExists(id)) return std::nullopt;
  return id;
}

// Empty both when no process has the pid and when the snapshot fails.
std::string processName(int pid) {
  std::string name;
  (void)eachProcessEntry([&](const PROCESSENTRY32W& e) {
    if (static_cast<int>(e.th32ProcessID) == pid) name = win::fromWide(e.szExeFile);
  });
  return name;
}

// Ends the process only if it is still the one the caller saw: started must be the value
// win::startTimeOf gave for it. The order matters, as identity is checked before anything is
// terminated, and all steps use the one handle. The outcomes gone and changed are results, not
// errors.
Result<ListedKill> killListedProcess(int pid, std::uint64_t started,
                                     std::chrono::milliseconds limit) {
  // The handle holds the process object from the check to the end: a pid
  // freed meanwhile cannot be given to another process while it is open.
  win::Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                              FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) {
    const DWORD error = ::GetLastError();
    // This is the error OpenProcess sets for a pid that no process has.
    if (error == ERROR_INVALID_PARAMETER) return ListedKill::gone;
    return fail(win::errorText("OpenProcess", std::to_string(pid), error));
  }
  // A different start time means the pid was given to another process since the caller read it;
  // that one is left alone.
  if (win::startTimeOf(h.get()) != started) return ListedKill::changed;
  DWORD code = 0;
  if (::GetExitCodeProcess(h.get(), &code) && code != STILL_ACTIVE) return ListedKill::gone;
  if (!::TerminateProcess(h.get(), 1)) {
    return fail(win::errorText("TerminateProcess", std::to_string(pid), ::GetLastError()));
  }
  // TerminateProcess only starts the ending and returns at once, so the wait is what makes "ended"
  // true. It needs the SYNCHRONIZE right asked for above.
  if (::WaitForSingleObject(h.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return failf("已发送结束信号，但进程 {} 在 {} 秒内没有退出", pid,
                 std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return ListedKill::ended;
}

bool processIsSystemCritical(int pid) {
  // The processes Windows cannot run without, by their image names; the
  // flag covers any other that marks itself critical.
  static constexpr std::string_view kSystemImages[] = {
      "system",       "smss.exe",  "csrss.exe",  "wininit.exe", "winlogon.exe",
      "services.exe", "lsass.exe", "lsaiso.exe", "registry",    "memory compression"};
  if (pid == 4) return true;  // the System process
  // The name is lowered because the comparison below is exact; entries of the table must therefore
  // be written in lower case.
  const std::string name = lowerAscii(processName(pid));
  for (auto image : kSystemImages) {
    if (name == image) return true;
  }
  // IsProcessCritical (Windows 8.1 and later) is looked up, not imported:
  // the cross tool chain's headers do not declare it.
  using IsProcessCriticalFn = BOOL(WINAPI*)(HANDLE, PBOOL);
  // Looked up once, at the first call that gets this far. Where the function is absent the pointer
  // is null and the name list alone decides.
  static const auto isCritical = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel ? ::GetProcAddress(kernel, "IsProcessCritical") : nullptr;
    return reinterpret_cast<IsProcessCriticalFn>(reinterpret_cast<void (*)()>(proc));
  }();
  if (!isCritical) return false;
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  BOOL critical = FALSE;
  return h.valid() && isCritical(h.get(), &critical) && critical;
}

Result<std::vector<Partition>> readPartitions(const fs::path&) {
  wchar_t buf[512];
  // Each drive takes four characters ("C:\" and a null), so 26 drives and the closing null need
  // 105 of the 512. A result above the buffer's size would be the size wanted, with no list to
  // read.
  DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(std::size(buf)), buf);
  if (n == 0 || n > std::size(buf)) {
    return fail(win::errorText("GetLogicalDriveStrings", "", ::GetLastError()));
  }
  QuietDriveErrors quiet;
  std::vector<Partition> out;
  // The list is a run of null-terminated strings closed by an empty one: from "C:\" the step is 3
  // + 1 characters to the next root, and an empty string stops the loop.
  for (const wchar_t* root = buf; *root; root += std::wcslen(root) + 1) {
    UINT type = ::GetDriveTypeW(root);
    // Network shares and unmapped letters are no devices of this machine.
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE && type != DRIVE_CDROM &&
        type != DRIVE_RAMDISK) {
      continue;
    }
    std::string letter = win::fromWide(std::wstring_view(root, 2));
    wchar_t fsName[MAX_PATH + 1] = {};
    std::string fstype;
    // This fails on a drive without a medium, such as an empty optical drive; the drive is still
    // listed, with an empty fstype.
    if (::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fsName,
                                static_cast<DWORD>(std::size(fsName)))) {
      fstype = win::fromWide(fsName);
    }
    out.push_back({.mount = letter, .device = letter, .fstype = fstype});
  }
  return out;
}

Result<SpaceUsage> readSpaceUsage(const fs::path& path) {
  QuietDriveErrors quiet;
  ULARGE_INTEGER avail{}, total{}, totalFree{};
  std::wstring p = volumePath(path);
  if (!::GetDiskFreeSpaceExW(p.c_str(), &avail, &total, &totalFree)) {
    return fail(win::errorText("GetDiskFreeSpaceEx", path.string(), ::GetLastError()));
  }
  // Used space comes from all free bytes, but free is what this account may still fill, which a
  // quota can make smaller. With 100 in total, 40 free and 30 available, used is 60 and free is
  // 30, so the two need not add up to the total.
  return SpaceUsage{.total = total.QuadPart,
                    .used = total.QuadPart - std::min(totalFree.QuadPart, total.QuadPart),
                    .free = avail.QuadPart};
}

Result<CpuTimes> readCpuTimes() {
  FILETIME idle, kernel, user;
  if (!::GetSystemTimes(&idle, &kernel, &user)) {
    return fail(win::errorText("GetSystemTimes", "", ::GetLastError()));
  }
  // The kernel time includes the idle time.
  double total = static_cast<double>(fileTimeValue(kernel) + fileTimeValue(user));
  // Idle time is taken out once, from a sum that holds it once: idle 80, kernel 90 and user 30
  // give a total of 120 and 40 busy.
  double busy = total - static_cast<double>(fileTimeValue(idle));
  return CpuTimes{.busy = busy / kFileTimeUnitsPerSecond, .total = total / kFileTimeUnitsPerSecond};
}

std::optional<CpuModel> readCpuModel() {
  std::string model = machineText(kProcessorKey, L"ProcessorNameString");
  auto mhz = machineNumber(kProcessorKey, L"~MHz");
  // Either value is enough for an answer; a missing clock rate is then reported as 0 and a missing
  // name as empty.
  if (model.empty() && !mhz) return std::nullopt;
  return CpuModel{.model = model, .mhz = static_cast<double>(mhz.value_or(0))};
}

int availableProcessors() {
  DWORD_PTR processMask = 0, systemMask = 0;
  // One bit stands for each processor the process may run on, so a mask of 0x0F counts 4. Windows
  // reports a zero mask for a process with threads in several processor groups, and the count
  // below takes over.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) && processMask) {
    return std::popcount(static_cast<std::uint64_t>(processMask));
  }
  DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // At least 1, so the result can be used as a divisor or a thread count.
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

Result<MEMORYSTATUSEX> memoryStatus() {
  MEMORYSTATUSEX m{};
  // GlobalMemoryStatusEx fails unless the length is set first.
  m.dwLength = sizeof m;
  if (!::GlobalMemoryStatusEx(&m)) {
    return fail(win::errorText("GlobalMemoryStatusEx", "", ::GetLastError()));
  }
  return m;
}

}  // namespace

Result<MemoryReading> readMemory() {
  auto m = memoryStatus();
  if (!m) return fail(m.error());
  // The min keeps the unsigned subtraction from wrapping below zero.
  return MemoryReading{.total = m->ullTotalPhys,
                       .available = m->ullAvailPhys,
                       .used = m->ullTotalPhys - std::min(m->ullAvailPhys, m->ullTotalPhys)};
}

Result<SwapReading> readSwap() {
  auto m = memoryStatus();
  if (!m) return fail(m.error());
  // The commit limit is physical memory plus the page files; what is
  // committed beyond the physical memory in use lives in the page files.
  std::uint64_t total =
      m->ullTotalPageFile > m->ullTotalPhys ? m->ullTotalPageFile - m->ullTotalPhys : 0;
  std::uint64_t committed =
      m->ullTotalPageFile - std::min(m->ullAvailPageFile, m->ullTotalPageFile);
  std::uint64_t physUsed = m->ullTotalPhys - std::min(m->ullAvailPhys, m->ullTotalPhys);
  // With 16 GB of memory, 6 of it free, and a commit limit of 24 with 10 left, total is 8,
  // committed 14 and physUsed 10, so used is 4. The result is an estimate, held between 0 and
  // total; without a page file both are 0.
  std::uint64_t used = committed > physUsed ? std::min(committed - physUsed, total) : 0;
  return SwapReading{.total = total, .used = used};
}

Result<NetworkTotals> readNetworkTotals() {
  PMIB_IF_TABLE2 table = nullptr;
  DWORD rc = ::GetIfTable2(&table);
  if (rc != NO_ERROR) return fail(win::errorText("GetIfTable2", "", rc));
  NetworkTotals t;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    t.bytesRecv += row.InOctets;
    t.bytesSent += row.OutOctets;
    t.packetsRecv += row.InUcastPkts + row.InNUcastPkts;
    t.packetsSent += row.OutUcastPkts + row.OutNUcastPkts;
  }
  // Noted before the table is freed, as its memory belongs to the system's allocation and is gone
  // after FreeMibTable.
  bool any = table->NumEntries > 0;
  ::FreeMibTable(table);
  if (!any) return fail("没有网络接口");
  return t;
}

Result<LoadAverages> readLoadAverages() {
  return fail("Windows 没有负载均值");
}

Result<HostReading> readHost() {
  HostReading h;
  h.hostname = hostName();
  if (h.hostname.empty()) return fail(win::errorText("GetComputerNameEx", "", ::GetLastError()));
  h.os = std::string(osName());
  h.platform = machineText(kVersionKey, L"ProductName");
  h.platformVersion = machineText(kVersionKey, L"DisplayVersion");
  std::string build = machineText(kVersionKey, L"CurrentBuildNumber");
  auto major = machineNumber(kVersionKey, L"CurrentMajorVersionNumber");
  auto minor = machineNumber(kVersionKey, L"CurrentMinorVersionNumber");
  // Version numbers 10 and 0 with build 19045 give "10.0.19045". Where the two numbers are
  // missing, the text value CurrentVersion takes their place: "6.1" and "7601" give "6.1.7601".
  if (major && minor) {
    h.kernelVersion = std::to_string(*major) + "." + std::to_string(*minor) + "." + build;
  } else {
    h.kernelVersion = machineText(kVersionKey, L"CurrentVersion") + "." + build;
  }
  // Has to follow the lines above, since it falls back on the kernelVersion they build.
  if (h.platformVersion.empty()) h.platformVersion = h.kernelVersion;
  // Whole seconds from milliseconds: 90,500 gives 90. The 64-bit counter does not wrap after 49.7
  // days as the 32-bit one does.
  h.uptime = ::GetTickCount64() / 1000;
  (void)eachProcessEntry([&](const PROCESSENTRY32W&) { ++h.procs; });
  return h;
}

AllocatorReading readAllocator() {
  AllocatorReading out;
  // What the process holds from the system: its private committed memory.
  PROCESS_MEMORY_COUNTERS_EX mem{};
  // The size tells the call that this is the longer EX structure, the one with PrivateUsage,
  // despite the cast to the shorter type.
  mem.cb = sizeof mem;
  if (::GetProcessMemoryInfo(::GetCurrentProcess(),
                             reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
    out.system = mem.PrivateUsage;
    out.resident = mem.WorkingSetSize;
  }
  // The walk below covers every heap of the process.
  out.allocatorWhole = true;
  // What live allocations hold: the busy blocks of the process's heaps. The
  // panel's heaps are small, so the walk stays short.
  std::vector<HANDLE> heaps(64);
  DWORD n = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  // When the array is too small the call returns the number of heaps there are: 70 heaps against
  // 64 places lead to a second call with 70. Heaps created in between could raise n again, which
  // is why the loop also stops at heaps.size().
  if (n > heaps.size()) {
    heaps.resize(n);
    n = ::GetProcessHeaps(n, heaps.data());
  }
  for (DWORD i = 0; i < n && i < heaps.size(); ++i) {
    // The lock keeps other threads from changing the heap during the walk; a heap that cannot be
    // locked is left out of the sum.
    if (!::HeapLock(heaps[i])) continue;
    // A zeroed entry makes HeapWalk start at the heap's first block; each call then moves on from
    // the entry it left. The loop body must not allocate, as that would change the heap being
    // walked.
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) out.allocated += entry.cbData;
    }
    ::HeapUnlock(heaps[i]);
  }
  // The two figures are taken at different moments, so this keeps allocated from exceeding system.
  out.system = std::max(out.system, out.allocated);
  return out;
}

}  // namespace vq::platform
