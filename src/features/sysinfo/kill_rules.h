#pragma once
// Which process identifiers the kill route accepts.

#include <optional>
#include <string>
#include <string_view>

namespace vq::features::sysinfo {

// The identifier in the path as a positive decimal number; nothing for
// anything else (letters, signs, blanks, 0, values past int32).
std::optional<int> parseKillPid(std::string_view text);

// Why the panel will not end this process, or nothing when it may. The
// host's first process and the panel itself are refused: ending either
// would take the panel down with the request that asked for it.
std::optional<std::string> refusedKill(int pid, int panelPid);

}  // namespace vq::features::sysinfo
