/*
 * Checks two text functions behind the host settings without a server: one picks the message shown
 * for a failed command, the other turns a tool's zone listing into identifiers with display names.
 */
#include "features/host/host_settings.h"

#include <gtest/gtest.h>

namespace vq::features::host {
namespace {

constexpr const char* kNoRights =
    "需要管理员权限：Linux 请用 sudo 启动面板（如 sudo ./start.sh），Windows "
    "请以管理员身份运行";

// Output is trimmed before it is judged empty, so " \r\n" falls back to the error. The chosen text
// is then searched for rights phrases regardless of case, and a match replaces it whole with
// kNoRights.
TEST(HostErrMsg, OutputFirstThenErrorAndRightsWordsInAnyCase) {
  const struct {
    std::string output;
    std::string error;
    std::string want;
  } cases[] = {
      {"  Invalid Zone  \n", "exit status 1", "Invalid Zone"},
      {"", "exit status 1", "exit status 1"},
      {" \r\n", "命令执行超时(10s): tzutil", "命令执行超时(10s): tzutil"},
      {"date: cannot set date: Operation not permitted", "exit status 1", kNoRights},
      {"hwclock: PERMISSION DENIED", "exit status 1", kNoRights},
      {"You must be root to change the date", "x", kNoRights},
      {"Are You Root?", "x", kNoRights},
      {"Set-Date : 拒绝访问。", "x", kNoRights},
      {"", "Access is denied.", kNoRights},
      // Only the text that is shown is looked at, not the error behind output.
      {"Zone not found", "permission denied", "Zone not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(features::host::hostErrMsg(c.output, Error(c.error)), c.want)
        << c.output << " / " << c.error;
}

TEST(ZoneList, DisplayNamesPrecedeTheirIdentifiers) {
  // Flattens the zones to pairs so that one comparison covers identifiers, names and order.
  auto list = [](std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& z : parseZoneList(text)) out.emplace_back(z.id, z.name);
    return out;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(list("Africa/Abidjan\nAsia/Shanghai\nUTC\n"),
            (Pairs{{"Africa/Abidjan", ""}, {"Asia/Shanghai", ""}, {"UTC", ""}}));
  // A display name is used once: (UTC+01:00) Paris goes to Romance Standard Time, and No Name Zone
  // after it gets an empty name.
  EXPECT_EQ(list("(UTC) Coordinated Universal Time\r\nUTC\r\n\r\n(UTC+01:00) Paris\r\n"
                 "Romance Standard Time\r\nNo Name Zone\r\n"),
            (Pairs{{"UTC", "(UTC) Coordinated Universal Time"},
                   {"Romance Standard Time", "(UTC+01:00) Paris"},
                   {"No Name Zone", ""}}));
  // A second display line replaces the first; a trailing one yields nothing.
  EXPECT_EQ(list("(a)\n(b)\nZone\n(c)"), (Pairs{{"Zone", "(b)"}}));
  EXPECT_TRUE(list("").empty());
  EXPECT_TRUE(list("\n \r\n").empty());
}

}  // namespace
}  // namespace vq::features::host
