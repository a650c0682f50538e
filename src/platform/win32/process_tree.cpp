/*
 * Finds the descendants of a process from a single snapshot of the system. The snapshot is first
 * indexed by parent id, then walked from the root with a work list, and an accepted child is
 * returned with its open handle. startTimeOf supplies the times that tell real children from
 * processes naming a reused parent id.
 */
#include "platform/win32/process_tree.h"

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <map>
#include <set>
#include <utility>

namespace vq::platform::win {

std::optional<std::uint64_t> startTimeOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::vector<TreeMember> openDescendants(int root, std::optional<std::uint64_t> rootStart,
                                        DWORD access, bool childrenOnly) {
  std::vector<TreeMember> out;
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return out;
  std::multimap<DWORD, DWORD> children;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more;
       more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID != 0 && e.th32ProcessID != e.th32ParentProcessID) {
      children.emplace(e.th32ParentProcessID, e.th32ProcessID);
    }
  }
  std::set<DWORD> seen{static_cast<DWORD>(root)};
  std::vector<std::pair<DWORD, std::optional<std::uint64_t>>> todo{
      {static_cast<DWORD>(root), rootStart}};
  while (!todo.empty()) {
    auto [parent, parentStart] = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      Handle h(::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, it->second));
      // A process that cannot be opened is left out, and the walk does not go on to its children.
      if (!h.valid()) continue;
      auto childStart = startTimeOf(h.get());
      // A parent started at 500 rejects a child from 400; an equal or unreadable time passes.
      if (parentStart && childStart && *childStart < *parentStart) continue;
      // Reused ids can form a loop; seen, which starts with the root, ends the walk.
      if (!seen.insert(it->second).second) continue;
      out.push_back({static_cast<int>(it->second), std::move(h)});
      if (!childrenOnly) todo.emplace_back(it->second, childStart);
    }
  }
  return out;
}

}  // namespace vq::platform::win
