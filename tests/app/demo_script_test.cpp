// scripts/demo.sh in a checkout of its own (the machine's set-up and the
// build stood in for, the built program linked in): a second demo of the
// same root, whose panel finds the root taken, neither announces itself
// nor ends the first demo's panel.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "vq_test_paths.h"

namespace vq::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kReady = "演示面板已就绪";
constexpr std::string_view kStopping = "演示结束，正在停止全部组件";

class DemoScript : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"node", "curl", "awk"}) {
      if (!test::findProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const fs::path co = checkout.path();
    fs::create_directories(co / "scripts");
    fs::copy_file(test::sourcePath("scripts/demo.sh"), co / "scripts" / "demo.sh");
    script(co / "scripts" / "setup.sh", "exit 0");
    script(co / "scripts" / "layout-components.sh", "mkdir -p \"$1/service/linux\"");
    script(co / "tools" / "cmake", "exit 0");
    script(co / "tools" / "ninja", "exit 0");
    fs::create_directories(co / "build");
    fs::create_symlink(VQ_BINARY, co / "build" / "varnoke");
    port = test::freeLoopbackPort();
    test::writeAll(co / "demo" / "panel" / "config" / "config.json",
                   "{\n  \"port\": " + std::to_string(port) +
                       ",\n  \"panel\": {\n    \"bind\": \"127.0.0.1\"\n  }\n}\n");
    // MySQL counts as set up: the panel says so, and the demo asks for no
    // set-up.
    fs::create_directories(co / "demo" / "data" / "mysql" / "mysql");
  }

  static void script(const fs::path& path, const std::string& body) {
    test::writeAll(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms(0755));
  }

  std::unique_ptr<test::ChildProcess> demo(const fs::path& log) {
    const std::string path = (checkout.path() / "tools").string() + ":" + std::getenv("PATH");
    return std::make_unique<test::ChildProcess>(
        "/bin/sh", std::vector<std::string>{(checkout.path() / "scripts" / "demo.sh").string()},
        log,
        std::vector<std::pair<std::string, std::string>>{{"PATH", path},
                                                         {"VQ_ADMIN_PASSWORD", "demo-pw"}});
  }

  test::TempDir checkout{"vq-demo"};
  int port = 0;
};

TEST_F(DemoScript, ASecondDemoOfTheRootEndsWithoutTouchingTheFirst) {
  const fs::path logA = checkout.path() / "a.log";
  const fs::path logB = checkout.path() / "b.log";
  auto first = demo(logA);
  ASSERT_TRUE(first->started()) << first->error();
  ASSERT_TRUE(
      test::eventually([&] { return test::readAll(logA).find(kReady) != std::string::npos; }, 60s))
      << test::readAll(logA);

  auto second = demo(logB);
  ASSERT_TRUE(second->started()) << second->error();
  ASSERT_TRUE(second->waitExit(60s)) << test::readAll(logB);
  const std::string b = test::readAll(logB);
  EXPECT_NE(b.find("已由另一个面板进程管理"), std::string::npos) << b;
  EXPECT_EQ(b.find(kReady), std::string::npos) << b;
  EXPECT_EQ(b.find(kStopping), std::string::npos) << "the components are the first demo's\n" << b;
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(test::portOpen(port)) << "the first demo's panel serves on";
  EXPECT_EQ(test::readAll(logA).find("MySQL 数据目录初始化失败"), std::string::npos)
      << test::readAll(logA);

  // Ctrl-C of the first one ends its panel and stops the components.
  ASSERT_EQ(::kill(first->pid(), SIGINT), 0);
  ASSERT_TRUE(first->waitExit(60s)) << test::readAll(logA);
  EXPECT_NE(test::readAll(logA).find(kStopping), std::string::npos) << test::readAll(logA);
  EXPECT_TRUE(test::eventually([&] { return !test::portOpen(port); }));
}

// A set-up cut short left the system schema's folder and its marker: the
// demo goes by what the panel says, not by the folder, and asks for the
// set-up again (which fails here, where no MySQL is laid out).
TEST_F(DemoScript, ASetUpCutShortIsAskedForAgain) {
  test::writeAll(checkout.path() / "demo" / "data" / "mysql.initializing", "");
  const fs::path log = checkout.path() / "a.log";
  auto run = demo(log);
  ASSERT_TRUE(run->started()) << run->error();
  EXPECT_TRUE(test::eventually(
      [&] { return test::readAll(log).find("MySQL 数据目录初始化失败: {") != std::string::npos; },
      60s))
      << "the set-up was asked for\n"
      << test::readAll(log);
  ASSERT_EQ(::kill(run->pid(), SIGINT), 0);
  ASSERT_TRUE(run->waitExit(60s)) << test::readAll(log);
}

}  // namespace
}  // namespace vq::app
