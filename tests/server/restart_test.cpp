// The panel restart as a task of the server's background owner.
#include "server/restart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "server/server.h"
#include "support/temp_dir.h"

namespace vq::server {
namespace {

using namespace std::chrono_literals;

// A server that ends while a restart still waits cancels it: the restart
// never runs on the ended server, and the end does not wait out the delay.
TEST(Restart, EndingServerCancelsAWaitingRestart) {
  std::atomic<int> restarts{0};
  setRestartActionForTest([&](Server&) { restarts++; });
  test::TempDir root;
  config::Shared shared;
  {
    auto s = Server::create(root.path(), shared, nullptr, nullptr);
    restartPanelAsync(*s, 10min);
    EXPECT_EQ(s->background().runningCount(), 1u);
  }
  waitPendingRestartsForTest();
  EXPECT_EQ(restarts.load(), 0);

  auto s = Server::create(root.path(), shared, nullptr, nullptr);
  restartPanelAsync(*s, 1ms);
  waitPendingRestartsForTest();
  EXPECT_EQ(restarts.load(), 1);
  setRestartActionForTest(nullptr);
}

}  // namespace
}  // namespace vq::server
