/*
 * Runs tables of argument lists through parseFlags and checks the three outcomes: parsed flags, a
 * complaint with exit code 2, or help with exit code 0. The program name is passed apart from the
 * arguments and comes back in the usage text. Error and help cases compare against usageText
 * itself, so its exact wording is pinned in the last test alone.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace vq::app {
namespace {

using V = std::vector<std::string>;

struct OkCase {
  V args;
  std::string root;
  bool boot, service;
  std::string svcname;
  // The words left once flag parsing ends, in their order.
  V plain;
  // True only when the first plain word is exactly "stop": "start stop" and "STOP" both give
  // false.
  bool stop;
};

TEST(Flags, AcceptedCommandLines) {
  // Flags end at the first plain word or at "--", which is dropped, while a lone "-" is kept as a
  // word. So "stop -root /r" leaves root empty. The last of a repeated flag wins, and a value is
  // split off at the first "=", so "--root=a=b" gives "a=b".
  const OkCase cases[] = {
      {{}, "", false, false, "Varnoke", {}, false},
      {{"-root", "/r"}, "/r", false, false, "Varnoke", {}, false},
      {{"--root", "/r"}, "/r", false, false, "Varnoke", {}, false},
      {{"-root=/r", "stop"}, "/r", false, false, "Varnoke", {"stop"}, true},
      {{"--root=a=b"}, "a=b", false, false, "Varnoke", {}, false},
      {{"-root="}, "", false, false, "Varnoke", {}, false},
      {{"-root", "-boot"}, "-boot", false, false, "Varnoke", {}, false},  // a text flag takes the
                                                                          // next word
      {{"-boot"}, "", true, false, "Varnoke", {}, false},
      {{"-boot=false", "-boot=T"}, "", true, false, "Varnoke", {}, false},
      {{"-service", "stop"}, "", false, true, "Varnoke", {"stop"}, true},
      {{"-service", "-svcname", "Other"}, "", false, true, "Other", {}, false},
      {{"-svcname=", "x"}, "", false, false, "", {"x"}, false},
      {{"stop", "-root", "/r"}, "", false, false, "Varnoke", {"stop", "-root", "/r"}, true},
      {{"STOP"}, "", false, false, "Varnoke", {"STOP"}, false},
      {{"start", "stop"}, "", false, false, "Varnoke", {"start", "stop"}, false},
      {{"--", "-root"}, "", false, false, "Varnoke", {"-root"}, false},
      {{"-", "stop"}, "", false, false, "Varnoke", {"-", "stop"}, false},
      {{"-root", "/a", "-root", "/b"}, "/b", false, false, "Varnoke", {}, false},
  };
  for (const auto& c : cases) {
    auto r = parseFlags("varnoke", c.args);
    std::string where = ::testing::PrintToString(c.args);
    // A rejected line ends the test here, since the checks below need parsed flags.
    ASSERT_EQ(r.kind, ParseResult::Kind::kOk) << where << r.text;
    EXPECT_EQ(r.flags.root, c.root) << where;
    EXPECT_EQ(r.flags.boot, c.boot) << where;
    EXPECT_EQ(r.flags.service, c.service) << where;
    EXPECT_EQ(r.flags.svcname, c.svcname) << where;
    EXPECT_EQ(r.flags.plain, c.plain) << where;
    EXPECT_EQ(isStopMode(r.flags), c.stop) << where;
  }
}

TEST(Flags, ErrorsPrintTheComplaintAndUsageAndExitTwo) {
  struct Case {
    V args;
    std::string complaint;
  };
  // Complaints name the flag with one dash however it was typed. An empty value is an error for a
  // boolean flag, though "-root=" is accepted.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-root", "/r", "-x"}, "flag provided but not defined: -x"},
      {{"-root"}, "flag needs an argument: -root"},
      {{"-svcname"}, "flag needs an argument: -svcname"},
      {{"-boot=maybe"}, "invalid boolean value \"maybe\" for -boot: parse error"},
      {{"-service="}, "invalid boolean value \"\" for -service: parse error"},
      {{"---root"}, "bad flag syntax: ---root"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto r = parseFlags("/opt/vq/varnoke", c.args);
    EXPECT_EQ(r.kind, ParseResult::Kind::kError) << c.complaint;
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.text, c.complaint + "\n" + usageText("/opt/vq/varnoke"));
  }
}

TEST(Flags, HelpPrintsUsageAloneAndExitsZero) {
  // The last list asks for help after a flag that was already read.
  for (const V& args : {V{"-h"}, V{"-help"}, V{"--help"}, V{"-root", "/r", "-h"}}) {
    auto r = parseFlags("varnoke", args);
    EXPECT_EQ(r.kind, ParseResult::Kind::kHelp);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.text, usageText("varnoke"));
  }
}

TEST(Flags, UsageListing) {
  // Compared byte for byte, tabs included; only svcname shows a default.
  EXPECT_EQ(usageText("./varnoke"),
            "Usage of ./varnoke:\n"
            "  -boot\n"
            "    \t兼容旧参数：面板启动后总会自动拉起全部已部署服务\n"
            "  -root string\n"
            "    \t面板根目录\n"
            "  -service\n"
            "    \t以 Windows 服务方式运行（由服务管理器调用，一般无需手动使用）\n"
            "  -svcname string\n"
            "    \tWindows 服务名（需与 sc 注册的服务名一致） (default \"Varnoke\")\n");
}

}  // namespace
}  // namespace vq::app
