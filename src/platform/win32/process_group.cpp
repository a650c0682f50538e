/*
 * Tells which program a process runs, which processes belong to a leader and which ones listen on
 * a TCP port. Both paths go through finalPath before samePath compares them, so links and short
 * names make no difference. A group here is a leader plus its living descendants, which
 * openDescendants finds by parent id. Nothing is kept between calls, so an answer holds only for
 * the moment it was taken.
 */
#include "platform/process_group.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <set>
#include <string>

#include "platform/win32/process_tree.h"
#include "platform/win32/wide.h"

namespace vq::platform {

namespace {

using win::Handle;

// The path without the "\\?\" prefix that the final-path query adds.
std::wstring withoutLongPrefix(std::wstring path) {
  // The UNC form is tested first because the shorter prefix matches it too. Index 7 keeps one
  // backslash: \\?\UNC\srv\share becomes \\srv\share.
  if (path.starts_with(LR"(\\?\UNC\)")) return L"\\" + path.substr(7);
  if (path.starts_with(LR"(\\?\)")) return path.substr(4);
  return path;
}

// The file's own path with links and short names resolved, or the absolute
// path when the file cannot be opened.
std::wstring finalPath(const fs::path& file) {
  // Access 0 asks for no read or write right, and FILE_FLAG_BACKUP_SEMANTICS lets directories open
  // as well.
  Handle h(::CreateFileW(win::systemPath(file).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.valid()) {
    wchar_t buf[32768];
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf, 32768, FILE_NAME_NORMALIZED);
    // A result of 32768 or more is the size needed, not a length, so buf holds no usable path
    // then.
    if (n > 0 && n < 32768) return withoutLongPrefix(std::wstring(buf, n));
  }
  std::error_code ec;
  return fs::absolute(file, ec).lexically_normal().wstring();
}

// Case is ignored by ordinal rules, so the user's locale cannot change the result.
bool samePath(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

template <class Table, class Row>
void listeners(ULONG family, int port, std::set<int>& pids) {
  DWORD size = 0;
  ::GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  for (int attempt = 0; attempt < 3 && size > 0; ++attempt) {
    std::vector<char> buf(size);
    auto* table = reinterpret_cast<Table*>(buf.data());
    const DWORD r =
        ::GetExtendedTcpTable(table, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    // The table outgrew size since it was read; the failed call stored the new size for the next
    // attempt.
    if (r == ERROR_INSUFFICIENT_BUFFER) continue;
    if (r != NO_ERROR) return;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      // The port sits in network byte order in the low 16 bits: 8080 (0x1F90) reads as 0x901F
      // until ntohs swaps it.
      const Row& row = table->table[i];
      // Wine names no owner (0, the idle process, never a real one).
      if (::ntohs(static_cast<u_short>(row.dwLocalPort)) == port && row.dwOwningPid != 0) {
        pids.insert(static_cast<int>(row.dwOwningPid));
      }
    }
    return;
  }
}

}  // namespace

Result<fs::path> processImage(int pid) {
  if (pid <= 0) return failf("进程 {} 不存在", pid);
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return failf("进程 {} 不存在", pid);
  wchar_t buf[32768];
  DWORD n = 32768;
  if (!::QueryFullProcessImageNameW(h.get(), 0, buf, &n)) {
    return failf("进程 {} 的程序无法读取", pid);
  }
  return fs::path(finalPath(fs::path(std::wstring(buf, n))));
}

bool processRunsProgram(int pid, const fs::path& program) {
  if (pid <= 0 || program.empty()) return false;
  // An ended process keeps its image while someone holds a handle to it.
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  DWORD code = 0;
  if (!h.valid() || !::GetExitCodeProcess(h.get(), &code) || code != STILL_ACTIVE) return false;
  // h stays open across this second lookup by id, so pid cannot pass to another process in
  // between.
  auto image = processImage(pid);
  return image && samePath(image->wstring(), finalPath(program));
}

std::optional<std::string> processCommandText(int) {
  return std::nullopt;
}

std::optional<bool> processOutputIs(int, const fs::path&) {
  return std::nullopt;
}

std::vector<int> processGroupMembers(int leader, std::optional<std::uint64_t> leaderStart) {
  std::vector<int> members;
  if (leader <= 0) return members;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(leader)));
  DWORD code = 0;
  if (h.valid() && ::GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE) {
    const auto start = win::startTimeOf(h.get());
    // A live process under the leader's id that started later took the id over.
    if (!leaderStart || !start || *start == *leaderStart) {
      members.push_back(leader);
      // With no start time given, the live leader's own lets openDescendants drop older processes
      // that name a reused parent id.
      if (!leaderStart) leaderStart = start;
    }
  }
  // Runs even when the leader has ended, as its children still carry its id.
  for (const auto& m : win::openDescendants(leader, leaderStart, 0)) {
    DWORD c = 0;
    if (::GetExitCodeProcess(m.handle.get(), &c) && c == STILL_ACTIVE) members.push_back(m.pid);
  }
  std::sort(members.begin(), members.end());
  return members;
}

int processGroupLeader(int pid) {
  return pid > 0 ? pid : 0;
}

std::vector<int> processesListeningOn(int port) {
  // A set, so a process listening on both IPv4 and IPv6 is listed once, in ascending order.
  std::set<int> pids;
  if (port <= 0 || port > 65535) return {};
  listeners<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, port, pids);
  listeners<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, port, pids);
  return {pids.begin(), pids.end()};
}

}  // namespace vq::platform
