/*
 * Builds each system's clock commands as data and starts no process itself. Fixed commands are
 * stored ready to run, while setting a time or zone goes through a function that puts the value
 * into the arguments. Each table is built on its first request and lives until the process ends,
 * so callers may keep the reference.
 */
#include "platform/host_clock.h"

namespace vq::platform {

namespace {

// PowerShell parses the script as code, so a value placed in it needs quoting, unlike the plain
// arguments given to the other tools.
std::vector<std::string> powershellArgs(std::string script) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

// The time has passed the date-and-time shape check, so it holds no quote
// that could end the single-quoted PowerShell string.
ToolCall windowsSetTime(std::string_view time) {
  return {"powershell", powershellArgs("Set-Date -Date '" + std::string(time) + "'")};
}

ToolCall windowsSetZone(std::string_view zone) {
  return {"tzutil", {"/s", std::string(zone)}};
}

ToolCall linuxSetTime(std::string_view time) {
  return {"date", {"-s", std::string(time)}};
}

ToolCall linuxSetZone(std::string_view zone) {
  return {"timedatectl", {"set-timezone", std::string(zone)}};
}

}  // namespace

const HostClockTools& windowsClockTools() {
  // In the format, MM is the month, mm the minutes and HH the 24-hour clock.
  static const HostClockTools tools{
      .os = "windows",
      .readTime = {"powershell", powershellArgs("Get-Date -Format 'yyyy-MM-dd HH:mm:ss'")},
      .readZone = {"tzutil", {"/g"}},
      .zoneFile = "",
      .listZones = {"tzutil", {"/l"}},
      .setTime = windowsSetTime,
      .syncHardwareClock = std::nullopt,
      .setZone = windowsSetZone,
  };
  return tools;
}

const HostClockTools& linuxClockTools() {
  static const HostClockTools tools{
      .os = "linux",
      .readTime = {"date", {"+%Y-%m-%d %H:%M:%S"}},
      .readZone = {"timedatectl", {"show", "-p", "Timezone", "--value"}},
      .zoneFile = "/etc/timezone",
      .listZones = {"timedatectl", {"list-timezones"}},
      .setTime = linuxSetTime,
      .syncHardwareClock = ToolCall{"hwclock", {"--systohc"}},
      .setZone = linuxSetZone,
  };
  return tools;
}

}  // namespace vq::platform
