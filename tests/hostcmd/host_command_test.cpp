/*
 * Runs real commands through runCmdOut and checks the text it returns beside the failure it names.
 * One table covers shell scripts that finish, with or without an error; the last test covers a
 * program that cannot be found and one stopped at the time limit.
 */
#include "hostcmd/host_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::hostcmd {
namespace {

struct Case {
  std::string script;
  std::string output;
  std::string error;  // empty: success
};

TEST(HostCommand, OutputIsMergedTrimmedAndFailuresNamed) {
  const std::vector<Case> cases = {
      {"echo '  out'; echo err >&2; echo", "out\nerr", ""},
      {"printf 'no\\n'; exit 3", "no", "exit status 3"},
      // A console code page's bytes come out as UTF-8 ("拒绝访问" in GBK).
      {"printf '\\276\\334\\276\\370\\267\\303\\316\\312\\n'; exit 1", "拒绝访问", "exit status 1"},
  };
  for (const auto& c : cases) {
    auto out = runCmdOut("sh", {"-c", c.script});
    EXPECT_EQ(out.output, c.output) << c.script;
    EXPECT_EQ(out.error ? out.error->message : "", c.error) << c.script;
  }
}

TEST(HostCommand, MissingProgramAndTimeLimit) {
  auto missing = runCmdOut("no-such-host-tool-here", {});
  ASSERT_TRUE(missing.error);
  EXPECT_FALSE(missing.error->message.empty());

  // exec turns the shell itself into sleep, so no separate child is left running.
  auto slow = runCmdOut("sh", {"-c", "echo started; exec sleep 60"});
  ASSERT_TRUE(slow.error);
  EXPECT_EQ(slow.error->message, "命令执行超时(10s): sh");
  EXPECT_EQ(slow.output, "started");
}

}  // namespace
}  // namespace vq::hostcmd
