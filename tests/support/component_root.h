#pragma once
// A panel root with its service manager on a temporary folder, each
// component on a free loopback port: the common ground of the supervisor
// tests (fake component programs) and of the tests that run the real
// components (Debian's, laid out by scripts/layout-components.sh). Header
// only, so that binaries without the services unit never link it.
//
// A fixture builds on it in its SetUp:
//   ASSERT_NO_FATAL_FAILURE(makeRoot("vq-services"));
//   shared.cfg = componentConfig();
//   ASSERT_NO_FATAL_FAILURE(layoutComponents());    // real components only
//   startManager(fastTiming());
// and in its TearDown: stopServices(); expectNothingLeftRunning(); removeRoot().

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "config/config.h"
#include "platform/process.h"
#include "services/manager.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace vq::test {

class ComponentRoot : public ::testing::Test {
 protected:
  void makeRoot(std::string_view prefix) {
    rootDir_ = std::make_unique<TempDir>(prefix);
    root = rootDir_->path();
    ASSERT_FALSE(root.empty());
  }

  // The default configuration with every component on a port of its own.
  static config::Config componentConfig() {
    config::Config c = config::defaultConfig();
    c.nginx.port = freeLoopbackPort();
    c.php.port = freeLoopbackPort();
    c.mysql.port = freeLoopbackPort();
    c.redis.port = freeLoopbackPort();
    c.tomcat.port = freeLoopbackPort();
    return c;
  }

  // Lays the real components out below the root (again, when called twice),
  // or below another root of the test's.
  void layoutComponents() { layoutComponentsAt(root); }
  static void layoutComponentsAt(const fs::path& at) {
    using namespace std::chrono_literals;
    const std::string script = sourcePath("scripts/layout-components.sh").string();
    platform::CommandSpec spec{.program = "/bin/sh",
                               .args = {script, at.string()},
                               .dir = {},
                               .environment = std::nullopt,
                               .envOverrides = {},
                               .window = platform::WindowMode::kDefault,
                               .timeout = 60s};
    auto out = platform::runCommand(spec);
    ASSERT_TRUE(out.has_value() && out->success()) << (out ? out->output : out.error().message);
  }

  // Short stop and restart waits, so a test does not sit out the product's.
  static services::Timing fastTiming() {
    using namespace std::chrono_literals;
    services::Timing t;
    t.stopPoll = 1500ms;
    t.pollStep = 50ms;
    t.afterKill = 100ms;
    t.restartPause = 100ms;
    // The real components end it early once they listen; the fakes never
    // do, and an exit at once is seen well within it.
    t.startWindow = 1000ms;
    t.startCheck = 50ms;
    return t;
  }

  void startManager(const services::Timing& timing,
                    services::Preparers prep = services::defaultPreparers()) {
    svc = shared.cfg.serviceDir(root);
    mgr = services::newManager(root, shared, std::move(prep));
    mgr->setTimingForTest(timing);
  }

  // True when the component's program is laid out (a test skips without it).
  bool haveProgram(const std::string& key) {
    std::error_code ec;
    auto p = fs::canonical(mgr->binaryPath(key), ec);
    return !ec && fs::is_regular_file(p, ec);
  }

  // Stops every component and waits for the version probes that status
  // lists start in the background.
  void stopServices() {
    if (!mgr) return;
    {
      std::lock_guard lock(shared.mu);
      for (const auto& key : services::serviceNames()) (void)mgr->stop(key);
    }
    mgr->waitVersionProbesForTest();
  }

  // A process still running below the root is a fault of the test or of
  // the supervisor: reported, then killed.
  void expectNothingLeftRunning() {
    if (root.empty()) return;
    const auto left = processesMentioning(root.string());
    std::string what;
    for (int pid : left) {
      what += std::to_string(pid) + ": " +
              readAll(fs::path("/proc") / std::to_string(pid) / "cmdline") + "\n";
      ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(left.empty()) << "left running:\n" << what;
  }

  void removeRoot() {
    mgr.reset();
    rootDir_.reset();
  }

  fs::path root;
  fs::path svc;  // the components' folder below the root
  config::Shared shared;
  std::shared_ptr<services::Manager> mgr;

 private:
  std::unique_ptr<TempDir> rootDir_;
};

}  // namespace vq::test
