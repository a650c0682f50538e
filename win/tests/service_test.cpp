// The service control dispatcher outside the service manager, and a whole
// service run under it: sc create, net start, net stop, sc delete.
#include "platform/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/wincmd.h"
#include "support.h"

namespace vq::platform {

namespace fs = std::filesystem;
namespace {

using wintest::eventually;
using wintest::helperProgram;
using wintest::TempDir;
using wintest::trim;

CommandOutput run(const std::string& program, std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.timeout = std::chrono::seconds(60);
  // Wine's process creation now and then fails with ERROR_INTERNAL_ERROR
  // when the machine is busy; the tools themselves are not at fault.
  auto hiccup = [](const Result<CommandOutput>& r) {
    return !r && r.error().message.find("Internal error") != std::string::npos;
  };
  auto out = runCommand(spec);
  for (int again = 0; again < 3 && hiccup(out); ++again) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    out = runCommand(spec);
  }
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? *out : CommandOutput{};
}

bool waitStopped(const std::string& name) {
  return eventually(
      [&] {
        return run("sc", {"query", name}).output.find("STOPPED") != std::string::npos;
      },
      std::chrono::seconds(45));
}

std::string fileText(const fs::path& p) {
  auto t = platform::readFile(p);
  return t ? *t : std::string();
}

TEST(ServiceWin, OutsideTheServiceManagerTheDispatcherRefuses) {
  auto started = startedByServiceManager();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_FALSE(*started);
  bool ran = false;
  auto st = runServiceDispatcher("Varnoke", [&](ServiceSession&) {
    ran = true;
    return 0;
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE(ran);

  TempDir root;
  auto out = run(helperProgram(VQ_TEST_SERVICE).string(), {root.path().string()});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_NE(out.output.find(
                "当前不是由 Windows 服务管理器启动的，请用 varnoke-service.ps1 install 安装为服务"),
            std::string::npos)
      << out.output;
}

TEST(ServiceWin, RunsUnderTheServiceManagerAndStops) {
  const std::string name = "VarnokeTestSvc";
  TempDir root;
  (void)run("sc", {"delete", name});
  std::string bin =
      wincmd::commandLine({helperProgram(VQ_TEST_SERVICE).string(), root.path().string()});
  auto created = run("sc", {"create", name, "binPath=", bin, "start=", "demand"});
  ASSERT_TRUE(created.success()) << created.output;

  auto started = run("net", {"start", name});
  EXPECT_TRUE(started.success()) << started.output;
  ASSERT_TRUE(eventually([&] {
    return fileText(root.path() / "states.log").find("running") != std::string::npos;
  })) << fileText(root.path() / "states.log");
  int child = std::atoi(fileText(root.path() / "child.pid").c_str());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(processAlive(child));
  // The child's output goes to the log.
  EXPECT_TRUE(eventually(
      [&] { return fileText(root.path() / "panel.log").find("tick 2") != std::string::npos; }));
  auto query = run("sc", {"query", name});
  EXPECT_NE(query.output.find("RUNNING"), std::string::npos) << query.output;

  auto stopped = run("net", {"stop", name});
  EXPECT_TRUE(stopped.success()) << stopped.output;
  // Wine's net stop does not wait for the stopped state; Windows' does.
  EXPECT_TRUE(waitStopped(name));
  EXPECT_FALSE(processAlive(child));
  EXPECT_EQ(trim(fileText(root.path() / "stopped.txt")), "stop ran");
  EXPECT_EQ(fileText(root.path() / "states.log"),
            "start-pending\nrunning\nstop-pending\nstopped\n");
  EXPECT_NE(run("sc", {"query", name}).output.find("WIN32_EXIT_CODE    : 0 "), std::string::npos);

  // A child that fails by itself ends the service with exit code 1.
  fs::remove(root.path() / "states.log");
  fs::remove(root.path() / "child.pid");
  ASSERT_TRUE(run("net", {"start", name}).success());
  ASSERT_TRUE(
      eventually([&] { return std::atoi(fileText(root.path() / "child.pid").c_str()) > 0; }));
  child = std::atoi(fileText(root.path() / "child.pid").c_str());
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child));
  ASSERT_TRUE(h);
  ::TerminateProcess(h, 3);
  ::CloseHandle(h);
  std::string last;
  EXPECT_TRUE(eventually([&] {
    last = run("sc", {"query", name}).output;
    return last.find("STOPPED") != std::string::npos;
  }));
  EXPECT_NE(last.find("WIN32_EXIT_CODE    : 1 "), std::string::npos) << last;
  EXPECT_EQ(fileText(root.path() / "states.log"), "start-pending\nrunning\nchild ended\n");
  EXPECT_TRUE(run("sc", {"delete", name}).success());
}

// The panel's own service host: its child (a stand-in for the panel) runs
// with its output in panel/logs/panel.log; net stop runs the stop mode, ends
// the child's tree and reports stopped.
TEST(ServiceWin, PanelServiceHostEndToEnd) {
  const std::string name = "VarnokeHostTest";
  TempDir base;
  // A root folder with a blank, which every command line must keep whole.
  const fs::path root = base.path() / "my root";
  fs::create_directories(root);
  (void)run("sc", {"delete", name});
  std::string bin = wincmd::commandLine({helperProgram(VQ_TEST_SVCHOST).string(), root.string()});
  ASSERT_TRUE(run("sc", {"create", name, "binPath=", bin}).success());

  auto started = run("net", {"start", name});
  EXPECT_TRUE(started.success()) << started.output;
  int child = 0;
  ASSERT_TRUE(eventually([&] {
    child = std::atoi(fileText(root / "child.pid").c_str());
    return child > 0;
  }));
  EXPECT_TRUE(processAlive(child));
  const fs::path log = root / "panel" / "logs" / "panel.log";
  EXPECT_TRUE(eventually([&] {
    std::string text = fileText(log);
    return text.find("panel tick 2") != std::string::npos &&
           text.find("panel stderr") != std::string::npos;
  })) << fileText(log);

  auto stopped = run("net", {"stop", name});
  EXPECT_TRUE(stopped.success()) << stopped.output;
  EXPECT_TRUE(waitStopped(name));
  EXPECT_EQ(trim(fileText(root / "stopped.txt")), "stop ran");
  EXPECT_FALSE(processAlive(child));
  EXPECT_NE(run("sc", {"query", name}).output.find("WIN32_EXIT_CODE    : 0 "), std::string::npos);

  // The stop left nothing behind: the next start runs a child of its own,
  // and its stop ends that one too.
  fs::remove(root / "child.pid");
  started = run("net", {"start", name});
  EXPECT_TRUE(started.success()) << started.output;
  int second = 0;
  ASSERT_TRUE(eventually([&] {
    second = std::atoi(fileText(root / "child.pid").c_str());
    return second > 0;
  }));
  EXPECT_NE(second, child);
  EXPECT_TRUE(processAlive(second));
  stopped = run("net", {"stop", name});
  EXPECT_TRUE(stopped.success()) << stopped.output;
  EXPECT_TRUE(waitStopped(name));
  EXPECT_FALSE(processAlive(second));
  EXPECT_TRUE(run("sc", {"delete", name}).success());

  // Outside the service manager the host refuses with the platform's words.
  auto refused = run(helperProgram(VQ_TEST_SVCHOST).string(), {root.string()});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.output.find("当前不是由 Windows 服务管理器启动的"), std::string::npos)
      << refused.output;
}

}  // namespace
}  // namespace vq::platform
