/*
 * Compares the commands for reading and setting the host's time and zone with the exact program
 * and arguments expected, without running any of them. The Windows and Linux tables are both plain
 * data, so each can be checked on either system; only the last test depends on where it runs.
 * Windows calls are also joined into one command line, because a Windows child receives a single
 * string and the quoting has to survive it.
 */
#include "platform/host_clock.h"

#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/wincmd.h"

namespace vq::platform {
namespace {

struct CallCase {
  const char* what;
  ToolCall call;
  ToolCall want;
  // The command line a Windows child receives; empty for the Linux tools.
  std::string windowsLine;
};

TEST(HostClockTools, WindowsArgumentLists) {
  const auto& w = windowsClockTools();
  const CallCase cases[] = {
      {"read time",
       w.readTime,
       {"powershell",
        {"-NoProfile", "-NonInteractive", "-Command", "Get-Date -Format 'yyyy-MM-dd HH:mm:ss'"}},
       R"(powershell -NoProfile -NonInteractive -Command "Get-Date -Format 'yyyy-MM-dd HH:mm:ss'")"},
      {"set time",
       w.setTime("2026-11-01 14:30:00"),
       {"powershell",
        {"-NoProfile", "-NonInteractive", "-Command", "Set-Date -Date '2026-11-01 14:30:00'"}},
       R"(powershell -NoProfile -NonInteractive -Command "Set-Date -Date '2026-11-01 14:30:00'")"},
      {"read zone", w.readZone, {"tzutil", {"/g"}}, "tzutil /g"},
      {"list zones", w.listZones, {"tzutil", {"/l"}}, "tzutil /l"},
      {"set zone with blanks",
       w.setZone("China Standard Time"),
       {"tzutil", {"/s", "China Standard Time"}},
       R"(tzutil /s "China Standard Time")"},
      {"set zone", w.setZone("UTC"), {"tzutil", {"/s", "UTC"}}, "tzutil /s UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call, c.want) << c.what;
    std::vector<std::string> argv{c.call.program};
    argv.insert(argv.end(), c.call.args.begin(), c.call.args.end());
    // The program goes first, as in argv. An argument with blanks must come out quoted and one
    // without stays bare: "China Standard Time" against UTC.
    EXPECT_EQ(wincmd::commandLine(argv), c.windowsLine) << c.what;
  }
  EXPECT_EQ(w.os, "windows");
  EXPECT_EQ(w.zoneFile, "");
  // The hardware clock call is optional, and the Windows table has none.
  EXPECT_FALSE(w.syncHardwareClock);
}

TEST(HostClockTools, LinuxArgumentLists) {
  const auto& l = linuxClockTools();
  // A missing hardware clock call becomes an empty ToolCall through value_or, so that row fails
  // its comparison instead of reading an empty optional.
  const CallCase cases[] = {
      {"read time", l.readTime, {"date", {"+%Y-%m-%d %H:%M:%S"}}, ""},
      {"set time", l.setTime("2026-11-01 14:30:00"), {"date", {"-s", "2026-11-01 14:30:00"}}, ""},
      {"hardware clock", l.syncHardwareClock.value_or(ToolCall{}), {"hwclock", {"--systohc"}}, ""},
      {"read zone", l.readZone, {"timedatectl", {"show", "-p", "Timezone", "--value"}}, ""},
      {"list zones", l.listZones, {"timedatectl", {"list-timezones"}}, ""},
      {"set zone",
       l.setZone("Asia/Shanghai"),
       {"timedatectl", {"set-timezone", "Asia/Shanghai"}},
       ""},
  };
  // The command line is not compared here: these tools get their arguments as a list.
  for (const auto& c : cases) EXPECT_EQ(c.call, c.want) << c.what;
  EXPECT_EQ(l.os, "linux");
  EXPECT_EQ(l.zoneFile, "/etc/timezone");
}

TEST(HostClockTools, ThisSystemUsesItsOwnTable) {
  EXPECT_EQ(hostClockTools().os, isWindows() ? "windows" : "linux");
}

}  // namespace
}  // namespace vq::platform
