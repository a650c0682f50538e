#pragma once
// The descendants of a process by parent id, shared by the tree kill and
// the component groups of the Windows side.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/win32/wide.h"

namespace vq::platform::win {

// The creation time of the process (FILETIME as one number); nothing when
// it cannot be read.
std::optional<std::uint64_t> startTimeOf(HANDLE process);

struct TreeMember {
  int pid;
  Handle handle;  // held, so the id cannot pass to another process meanwhile
};

// The descendants of root, each opened with the given access. Windows keeps
// a parent's id after the parent ended, and ids are reused: a process counts
// as a child only when it started after its parent (rootStart for the root,
// which need not live any more).
// With childrenOnly, the root's own children and not theirs.
std::vector<TreeMember> openDescendants(int root, std::optional<std::uint64_t> rootStart,
                                        DWORD access, bool childrenOnly = false);

}  // namespace vq::platform::win
