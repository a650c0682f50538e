#include "util/background.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace vq {
namespace {

using namespace std::chrono_literals;

// A stop ends a task's wait at once, and stopAndJoin returns only when every
// task has returned; a task started afterwards never runs.
TEST(BackgroundTasks, StopEndsWaitsAndJoinsEveryTask) {
  std::atomic<int> stopped{0};
  std::atomic<int> slept{0};
  {
    BackgroundTasks tasks;
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(tasks.start("wait", [&](std::stop_token stop) {
        if (sleepFor(stop, 10min)) slept++;
        stopped++;
      }));
    }
    EXPECT_EQ(tasks.runningCount(), 3u);
    tasks.stopAndJoin();
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_EQ(slept.load(), 0);
    EXPECT_EQ(tasks.runningCount(), 0u);
    bool ran = false;
    EXPECT_FALSE(tasks.start("late", [&](std::stop_token) { ran = true; }));
    tasks.stopAndJoin();  // a second call is harmless
    EXPECT_FALSE(ran);
  }
}

// The owner's destructor stops and joins what is still running.
TEST(BackgroundTasks, DestructorJoins) {
  std::atomic<bool> returned{false};
  {
    BackgroundTasks tasks;
    tasks.start("wait", [&](std::stop_token stop) {
      (void)sleepFor(stop, 10min);
      returned = true;
    });
  }
  EXPECT_TRUE(returned.load());
}

// An exception is caught on the task's thread and the owner goes on
// starting tasks, among them the finished ones it forgets on the way.
TEST(BackgroundTasks, ExceptionsStayInsideTheTask) {
  BackgroundTasks tasks;
  std::atomic<int> runs{0};
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(tasks.start("short", [&](std::stop_token) {
      runs++;
      if (runs % 2) throw std::runtime_error("boom");
    }));
  }
  EXPECT_TRUE(test::eventually([&] { return tasks.runningCount() == 0; }));
  EXPECT_EQ(runs.load(), 20);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  ASSERT_TRUE(tasks.start("gated", [opened](std::stop_token) { opened.wait(); }));
  EXPECT_EQ(tasks.runningCount(), 1u);
  gate.set_value();
}

TEST(BackgroundTasks, SleepForAnswersWhetherTheTimePassed) {
  std::stop_source source;
  EXPECT_TRUE(sleepFor(source.get_token(), 1ms));
  source.request_stop();
  EXPECT_FALSE(sleepFor(source.get_token(), 10min));
}

}  // namespace
}  // namespace vq
