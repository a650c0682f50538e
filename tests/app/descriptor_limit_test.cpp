// The panel started with the soft limit of descriptors a service gets by
// default (1,024 under systemd) raises it to its hard limit, up to 65,536:
// a thousand scheduled runs at one minute hold two pipes each.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "support/files.h"
#include "support/panel_binary.h"

namespace vq {
namespace {

TEST(DescriptorLimit, RaisedToTheHardLimitAtStart) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max != RLIM_INFINITY && was.rlim_max <= 1024)
    GTEST_SKIP() << "the hard limit here is " << was.rlim_max;
  rlimit low = was;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  test::PanelBinary panel;  // inherits the low limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_EQ(panel.problem(), "");

  const std::string limits = test::readAll("/proc/" + std::to_string(panel.pid()) + "/limits");
  std::istringstream lines(limits);
  std::string line;
  std::string soft;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft;
  }
  const rlim_t want = std::min<rlim_t>(was.rlim_max, 65536);
  EXPECT_EQ(soft, std::to_string(want)) << limits;
}

}  // namespace
}  // namespace vq
