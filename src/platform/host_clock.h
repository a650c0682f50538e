#pragma once
// The host's own tools for its clock and time zone, one table per system.
// The tables are plain data built by pure functions, so every system can
// test the other's argument lists; hostClockTools() names this system's.
// Values reaching set* are checked by the caller first; each goes in as one
// argument of its own, never through a shell.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

struct ToolCall {
  std::string program;  // a bare name, found on the search path
  std::vector<std::string> args;
  bool operator==(const ToolCall&) const = default;
};

struct HostClockTools {
  std::string_view os;  // "windows", "linux"
  // Prints the local time as "YYYY-MM-DD HH:MM:SS".
  ToolCall readTime;
  // Prints the zone identifier.
  ToolCall readZone;
  // A file holding the zone identifier, read when readZone gives nothing;
  // empty when the system has none.
  std::string_view zoneFile;
  // Prints the zones the tool accepts, one identifier a line, each
  // optionally preceded by a display-name line that begins with "(".
  ToolCall listZones;
  ToolCall (*setTime)(std::string_view time);
  // Run after the clock was set, to carry it into the hardware clock.
  std::optional<ToolCall> syncHardwareClock;
  ToolCall (*setZone)(std::string_view zone);
};

// powershell Get-Date/Set-Date and tzutil.
const HostClockTools& windowsClockTools();
// date, hwclock and timedatectl.
const HostClockTools& linuxClockTools();
// This system's table.
const HostClockTools& hostClockTools();

}  // namespace vq::platform
