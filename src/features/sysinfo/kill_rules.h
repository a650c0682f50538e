#pragma once
// Which process identifiers the kill route accepts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "platform/host_metrics.h"

namespace vq::features::sysinfo {

// The identifier in the path as a positive decimal number; nothing for
// anything else (letters, signs, blanks, 0, values past int32).
std::optional<int> parseKillPid(std::string_view text);

// Why the panel will not end this process, or nothing when it may. The
// host's first process and the panel itself are refused: ending either
// would take the panel down with the request that asked for it.
std::optional<std::string> refusedKill(int pid, int panelPid);

// What the process list showed of the process to end, sent back with the
// kill: its name and its start stamp (the row's `start`), so that a pid the
// system has given to another process since is not ended in its place.
struct ListedProcess {
  std::string name;
  std::string start;
};
void fields(json::Fields& f, ListedProcess& p);

// The start stamp as the listing wrote it; nothing when it is not one.
std::optional<std::uint64_t> parseStartStamp(std::string_view text);

// The answer to a kill that went as outcome: the status and the message.
struct KillAnswer {
  int status = 200;
  std::string message;
};
KillAnswer killAnswer(platform::ListedKill outcome, std::string_view name, int pid);

// The refusal when the process at the pid is not the one listed.
inline constexpr std::string_view kProcessChanged = "进程已变化，请刷新";

}  // namespace vq::features::sysinfo
