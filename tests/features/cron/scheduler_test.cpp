// The job scheduler's clock handling and the task scheduler's runs, on a
// temporary root with real scripts.
#include "features/cron/scheduler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "features/cron/clock_notes.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_group.h"
#include "platform/timezone.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vq::features::cron {
namespace {

using namespace std::chrono;

// The scheduler's time in a test: it stands still until set, and settle()
// returns once the scheduler's thread has looked at the time set (and at
// every entry added or removed) and waits again: every firing due by then
// has been started. A firing's job then runs on a task of its own; once the
// tasks that run are the loop alone, every job started has returned.
// Time set forward passes (the steady clock moves with it); set back, or
// stepped forward with step(), the wall clock was set.
class FakeTime final : public features::cron::SchedulerTime {
 public:
  void set(sys_seconds t) {
    {
      std::lock_guard lock(mu_);
      if (t > now_) steady_ += t - now_;
      now_ = t;
    }
    cv_.notify_all();
  }
  void step(sys_seconds t) {
    {
      std::lock_guard lock(mu_);
      now_ = t;
    }
    cv_.notify_all();
  }
  void settle() {
    std::unique_lock lock(mu_);
    settled_.wait(lock, [&] { return idle_ && looked_ == now_ && !woken_; });
  }

  TimePoint now() override {
    std::lock_guard lock(mu_);
    steadyRead_ = steady_;
    return now_;
  }
  // The steady time that went with the wall clock's last reading: both are
  // read under the scheduler's lock, a set() may come in between.
  SteadyPoint steadyNow() override {
    std::lock_guard lock(mu_);
    return steadyRead_;
  }
  // The scheduler's lock comes first, this one second.
  TimePoint waitUntil(std::unique_lock<std::mutex>& scheduler, TimePoint) override {
    std::unique_lock lock(mu_);
    if (looked_ == now_ && !woken_) {
      idle_ = true;
      settled_.notify_all();
      scheduler.unlock();
      // A slice at a time, so that the thread sees its stop token.
      cv_.wait_for(lock, milliseconds(50), [&] { return looked_ != now_ || woken_; });
      idle_ = false;
      lock.unlock();
      scheduler.lock();
      lock.lock();
    }
    woken_ = false;
    looked_ = now_;
    steadyRead_ = steady_;
    return now_;
  }
  void wake() override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_, settled_;
  TimePoint now_{};
  SteadyPoint steady_{}, steadyRead_{};
  std::optional<TimePoint> looked_;
  bool woken_ = false;
  bool idle_ = false;
};

sys_seconds utc(int h, int m, int s) {
  return sys_days(year{2024} / 5 / 3) + hours(h) + minutes(m) + seconds(s);
}

// A job scheduler on a test's time, which starts at the moment given.
struct OnFakeTime {
  explicit OnFakeTime(sys_seconds t) { time->set(t); }
  // Sets the time, and returns once what fired by then has run, when the
  // tasks left are the loop and `held` jobs that do not return.
  void moveTo(sys_seconds t, std::size_t held = 0) {
    time->set(t);
    time->settle();
    EXPECT_TRUE(test::eventually([&] { return tasks.runningCount() == held + 1; }));
  }
  // The same for a wall clock set forward.
  void stepTo(sys_seconds t) {
    time->step(t);
    time->settle();
    EXPECT_TRUE(test::eventually([&] { return tasks.runningCount() == 1; }));
  }

  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  BackgroundTasks tasks;
  std::shared_ptr<features::cron::JobScheduler> js =
      features::cron::JobScheduler::create(tasks, time);
};

TEST(JobScheduler, FollowsAClockSetForwardAndBack) {
  // In UTC, whatever the host's zone: the expression carries its zone.
  OnFakeTime f(utc(10, 59, 58));
  std::atomic<int> fired{0};
  ASSERT_TRUE(f.js->add("TZ=UTC 0 * * * *", [&] { ++fired; }).has_value());
  ASSERT_TRUE(f.js->start());
  f.moveTo(utc(10, 59, 58));
  EXPECT_EQ(fired, 0);
  f.moveTo(utc(11, 0, 0));
  EXPECT_EQ(fired, 1);
  // Set back an hour: the 12:00 firing waits for the clock to get there.
  f.moveTo(utc(10, 0, 0));
  f.moveTo(utc(10, 0, 1));
  EXPECT_EQ(fired, 1);
  // Set forward past several firings: one firing, none made up.
  f.moveTo(utc(15, 0, 30));
  EXPECT_EQ(fired, 2);
  f.moveTo(utc(15, 0, 31));
  EXPECT_EQ(fired.load(), 2);
  f.js->stop();
}

// After the clock is set back or forward, each entry fires at its next time
// by the new clock: an hour back does not leave an every-minute or a daily
// entry silent for the hour.
TEST(JobScheduler, FiresAtTheNextTimeOfTheNewClock) {
  struct Step {
    sys_seconds to;
    int minutely, daily;      // firings counted once the clock stands there
    bool setForward = false;  // the clock set to a later time (else time passes)
  };
  const struct {
    const char* what;
    sys_seconds start;
    std::vector<Step> steps;
  } cases[] = {
      {"an hour back",
       utc(12, 0, 30),
       {{utc(12, 1, 0), 1, 0},
        {utc(12, 3, 0), 2, 0},
        {utc(11, 3, 30), 2, 0},
        {utc(11, 4, 0), 3, 0},
        {utc(11, 5, 0), 4, 0}}},
      {"a correction of a few seconds back fires no moment twice",
       utc(2, 59, 30),
       {{utc(3, 0, 0), 1, 1},
        {utc(3, 0, 1), 1, 1},
        {utc(2, 59, 57), 1, 1},
        {utc(3, 0, 0), 1, 1},
        {utc(3, 1, 0), 2, 1}}},
      {"eight hours back, over the daily time",
       utc(10, 0, 30),
       {{utc(2, 0, 30), 0, 0}, {utc(2, 1, 0), 1, 0}, {utc(3, 0, 0), 2, 1}}},
      // Classic cron's rule: a step forward of under three hours fires each
      // fixed time it went over once, at the step; times of entries of every
      // so often that it went over are not made up.
      {"an hour forward, over the daily time: it fires once, at the step",
       utc(2, 30, 30),
       {{utc(3, 30, 30), 0, 1, true}, {utc(3, 31, 0), 1, 1}, {utc(3, 32, 0), 2, 1}}},
      {"a correction of 25 seconds over the daily time",
       utc(2, 59, 50),
       {{utc(3, 0, 15), 0, 1, true}, {utc(3, 1, 0), 1, 1}, {utc(4, 0, 0), 2, 1}}},
      {"an hour forward, then the daily time comes",
       utc(1, 30, 30),
       {{utc(2, 30, 30), 0, 0, true}, {utc(2, 31, 0), 1, 0}, {utc(3, 0, 0), 2, 1}}},
      {"five hours forward, over the daily time: skipped, and logged",
       utc(1, 0, 30),
       {{utc(6, 0, 30), 0, 0, true}, {utc(6, 1, 0), 1, 0}, {utc(7, 0, 0), 2, 0}}},
      {"two days forward: nothing is made up",
       utc(2, 59, 30),
       {{utc(3, 0, 10) + days(2), 0, 0, true}, {utc(3, 1, 0) + days(2), 1, 0}}},
      // A thread that wakes late, time having passed: what came due fires
      // once.
      {"time passing while nothing looked",
       utc(1, 30, 30),
       {{utc(2, 30, 30), 1, 0}, {utc(2, 31, 0), 2, 0}, {utc(3, 0, 0), 3, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OnFakeTime f(c.start);
    std::atomic<int> minutely{0}, daily{0};
    ASSERT_TRUE(f.js->add("TZ=UTC * * * * *", [&] { ++minutely; }).has_value());
    ASSERT_TRUE(f.js->add("TZ=UTC 0 3 * * *", [&] { ++daily; }).has_value());
    ASSERT_TRUE(f.js->start());
    for (const auto& step : c.steps) {
      if (step.setForward) {
        f.stepTo(step.to);
      } else {
        f.moveTo(step.to);
      }
      EXPECT_EQ(minutely.load(), step.minutely) << "at " << step.to.time_since_epoch().count();
      EXPECT_EQ(daily.load(), step.daily) << "at " << step.to.time_since_epoch().count();
    }
    f.js->stop();
  }
}

// A firing's task is started shortly before its moment and runs the job at
// the moment, not before; removed meanwhile, it ends without running it.
TEST(JobScheduler, StartsAheadAndRunsAtTheMoment) {
  OnFakeTime f(utc(10, 59, 50));
  std::atomic<int> fired{0}, removedFired{0};
  ASSERT_TRUE(f.js->add("TZ=UTC 0 * * * *", [&] { ++fired; }).has_value());
  auto removed = f.js->add("TZ=UTC 0 * * * *", [&] { ++removedFired; });
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(f.js->start());
  f.moveTo(utc(10, 59, 59), 2);
  EXPECT_EQ(fired, 0);
  f.js->remove(*removed);
  f.time->settle();
  EXPECT_TRUE(test::eventually([&] { return f.tasks.runningCount() == 2; }));
  f.moveTo(utc(11, 0, 0));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removedFired, 0);
  f.js->stop();
}

TEST(JobScheduler, OverlapRemoveAndStopWithoutWaiting) {
  OnFakeTime f(utc(10, 0, 0));
  std::atomic<int> running{0}, most{0}, started{0};
  std::latch release(1);
  auto id = f.js->add("@every 1s", [&] {
    ++started;
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    release.wait();
    --running;
  });
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(f.js->start());
  // The first run is still blocked when the next ones start.
  f.time->set(utc(10, 0, 1));
  f.time->settle();
  f.time->set(utc(10, 0, 2));
  f.time->settle();
  EXPECT_TRUE(test::eventually([&] { return most >= 2; }));
  f.js->remove(*id);
  f.time->settle();
  // Each job is held, so once the tasks that run are the loop and one per
  // start, every firing has been counted.
  EXPECT_TRUE(test::eventually([&] { return f.tasks.runningCount() == std::size_t(started) + 1; }));
  const int after = started;
  f.moveTo(utc(10, 0, 5), after);
  EXPECT_EQ(started.load(), after) << "fired after its remove";
  f.js->stop();  // returns while runs are still blocked
  EXPECT_GT(running.load(), 0);
  release.count_down();
  EXPECT_TRUE(test::eventually([&] { return running == 0; }));
}

TEST(JobScheduler, StopEndsFiring) {
  OnFakeTime f(utc(10, 0, 0));
  std::atomic<int> fired{0};
  ASSERT_TRUE(f.js->add("@every 1s", [&] { ++fired; }).has_value());
  EXPECT_FALSE(f.js->add("bad", [] {}).has_value());
  ASSERT_TRUE(f.js->start());
  f.moveTo(utc(10, 0, 1));
  EXPECT_GE(fired, 1);
  f.js->stop();
  // The loop's thread ends with the stop: once no task runs, every firing
  // has counted, and no later time fires anything.
  EXPECT_TRUE(test::eventually([&] { return f.tasks.runningCount() == 0; }));
  const int at = fired;
  f.time->set(utc(10, 0, 3));
  EXPECT_EQ(f.tasks.runningCount(), 0u);
  EXPECT_EQ(fired.load(), at);
}

// An interval whose next firing lies beyond what the clock's nanoseconds
// hold (the year 2262) waits for it, and does not read as already due.
TEST(JobScheduler, IntervalBeyondTheClockWaits) {
  OnFakeTime f(utc(10, 0, 0));
  std::atomic<int> far{0}, near{0};
  ASSERT_TRUE(f.js->add("@every 2100000h", [&] { ++far; }).has_value());
  ASSERT_TRUE(f.js->add("@every 1s", [&] { ++near; }).has_value());
  ASSERT_TRUE(f.js->start());
  for (int s = 1; s <= 3; ++s) f.moveTo(utc(10, 0, s));
  EXPECT_EQ(near.load(), 3);
  EXPECT_EQ(far.load(), 0);
  f.js->stop();
}

class SchedulerTest : public ::testing::Test {
 protected:
  test::TempDir root;
  BackgroundTasks tasks;
  std::shared_ptr<features::cron::Scheduler> sched =
      features::cron::Scheduler::create(root.path(), tasks);

  features::cron::Task script(std::string body, std::string cron = "@daily", bool enabled = false) {
    features::cron::Task t;
    t.name = "t";
    t.type = "script_cmd";
    t.cron = std::move(cron);
    t.enabled = enabled;
    t.scriptContent = std::move(body);
    auto made = sched->create(t);
    EXPECT_TRUE(made.has_value()) << made.error().message;
    return *made;
  }
  void writeTaskFile(std::string_view json) {
    const std::filesystem::path f = sched->store().configPath();
    ASSERT_TRUE(platform::makeDirs(f.parent_path()));
    ASSERT_TRUE(platform::writeFileAtomic(f, json, std::filesystem::perms(0600)));
  }
};

TEST_F(SchedulerTest, HandEditedTasks) {
  writeTaskFile(R"([
    {"id":"bad1","name":"b","type":"bad","cron":"@daily","enabled":true},
    {"id":"../escape","name":"e","type":"script_cmd","cron":"@daily","scriptContent":"echo"},
    {"id":"noparse","name":"n","type":"script_cmd","cron":"nope","enabled":true,"command":"echo old"}
  ])");
  ASSERT_TRUE(sched->loadAndStart());
  EXPECT_EQ(sched->entryCountForTest(), 1u);  // bad1; "nope" does not parse
  // The older command form becomes the script file.
  EXPECT_EQ(*platform::readFile(*sched->store().scriptPath("noparse")), "echo old");
  EXPECT_EQ(sched->store().scriptPath("noparse")->extension(), ".sh");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "panel" / "scripts" / "escape.sh"));

  auto run = sched->runNow("bad1");
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->has_value());
  EXPECT_EQ((*run)->exitCode, -1);
  EXPECT_EQ((*run)->state, "failed");
  EXPECT_EQ((*run)->output, "\n");
  EXPECT_FALSE(sched->runNow("../escape").has_value());
  EXPECT_FALSE(std::filesystem::exists(root.path() / "panel" / "logs" / "escape"));
}

TEST_F(SchedulerTest, BrokenTaskFileStopsTheStart) {
  writeTaskFile("{not json");
  auto st = sched->loadAndStart();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("解析 cron.json 失败: "));
  EXPECT_FALSE(sched->list().has_value());
}

// A delete ends the run under way: its log is the delete's answer, and
// nothing is written after it.
TEST_F(SchedulerTest, DeletedDuringItsRun) {
  const std::filesystem::path started = root.path() / "started";
  const features::cron::Task t =
      script("touch '" + started.string() + "'; while :; do sleep 0.05; done; echo late");
  std::thread run([&] { EXPECT_TRUE(sched->run(t)); });
  EXPECT_TRUE(test::eventually([&] { return fs::exists(started); }, seconds(30)));
  auto ended = sched->remove(t.id);
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ(ended->front().output, "[已中止] 任务已删除，本次运行已被结束\n");
  run.join();
  auto runs = sched->runLogs(t.id);
  ASSERT_TRUE(runs.has_value());
  EXPECT_TRUE(runs->empty());
  EXPECT_FALSE(fs::exists(*sched->store().logsDir(t.id)));
  EXPECT_TRUE(sched->list()->empty());
}

TEST_F(SchedulerTest, ScheduledRunShowsRunningThenItsResult) {
  ASSERT_TRUE(sched->loadAndStart());
  const features::cron::Task t = script("sleep 2; echo done", "@every 1s", true);
  auto state = [&] { return sched->get(t.id)->lastState; };
  EXPECT_TRUE(test::eventually([&] { return state() == "running"; }, seconds(10)));
  ASSERT_TRUE(sched->toggleEnabled(t.id, false));
  // The runs in progress finish and record their result.
  EXPECT_TRUE(test::eventually([&] { return state() == "ok"; }, seconds(15))) << state();
  auto runs = sched->runLogs(t.id);
  ASSERT_TRUE(runs.has_value());
  ASSERT_FALSE(runs->empty());
  EXPECT_EQ(sched->readRunLog(t.id, runs->front().id)->output, "done\n");
}

// A firing whose run has not begun when its task is switched off does not
// run: the switch has answered that the task fires no more. The task file
// is a pipe here, so that the switch holds the scheduler while the firing
// comes.
TEST_F(SchedulerTest, FiringOvertakenByTheSwitchOffDoesNotRun) {
  auto time = std::make_shared<FakeTime>();
  time->set(utc(10, 0, 0));
  auto timed = features::cron::Scheduler::create(root.path(), tasks, time);
  ASSERT_TRUE(timed->loadAndStart());
  features::cron::Task t;
  t.name = "t";
  t.type = "script_cmd";
  t.cron = "@every 1s";
  t.enabled = true;
  t.scriptContent = "echo ran";
  auto made = timed->create(t);
  ASSERT_TRUE(made.has_value()) << made.error().message;

  const std::filesystem::path file = timed->store().configPath();
  const std::string saved = *platform::readFile(file);
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::thread off([&] { EXPECT_TRUE(timed->toggleEnabled(made->id, false)); });
  // A writer can open the pipe once the switch waits to read it.
  int writer = -1;
  EXPECT_TRUE(test::eventually(
      [&] { return (writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  time->set(utc(10, 0, 1));
  // The loop and the job it started.
  EXPECT_TRUE(test::eventually([&] { return tasks.runningCount() == 2; }));
  if (writer >= 0) {
    EXPECT_EQ(::write(writer, saved.data(), saved.size()), static_cast<ssize_t>(saved.size()));
    ::close(writer);
  }
  off.join();
  EXPECT_TRUE(test::eventually([&] { return tasks.runningCount() == 1; }));
  auto runs = timed->runLogs(made->id);
  ASSERT_TRUE(runs.has_value());
  EXPECT_TRUE(runs->empty()) << runs->size() << " run(s) after the switch-off";
  EXPECT_EQ(timed->get(made->id)->enabled, false);
  timed->stop();
}

// Runs of one task that start within one second keep a log each.
TEST_F(SchedulerTest, RunsInOneSecondKeepDistinctLogs) {
  const features::cron::Task t = script("echo x");
  bool sameSecond = false;
  std::size_t total = 0;
  for (int attempt = 0; attempt < 10 && !sameSecond; ++attempt) {
    std::vector<std::thread> runs;
    for (int i = 0; i < 4; ++i) runs.emplace_back([&] { EXPECT_TRUE(sched->run(t)); });
    for (auto& r : runs) r.join();
    total += 4;
    auto logs = sched->runLogs(t.id);
    ASSERT_TRUE(logs.has_value());
    ASSERT_EQ(logs->size(), total);
    std::set<std::string> ids, starts;
    for (const auto& run : *logs) {
      ids.insert(run.id);
      sameSecond = sameSecond || !starts.insert(run.startAt).second;
      EXPECT_EQ(sched->readRunLog(t.id, run.id)->output, "x\n") << run.id;
    }
    EXPECT_EQ(ids.size(), total);
  }
  EXPECT_TRUE(sameSecond);
}

// A result reaches the task file soon after the run, and a task file
// changed by hand meanwhile is read again, not overwritten.
TEST_F(SchedulerTest, ResultsReachTheFileWithoutLosingAHandEdit) {
  const features::cron::Task t = script("echo x");
  const std::filesystem::path file = sched->store().configPath();
  ASSERT_TRUE(sched->run(t));
  EXPECT_EQ(sched->get(t.id)->lastState, "ok");
  EXPECT_TRUE(test::eventually([&] {
    auto stored = sched->store().load();
    return stored && stored->size() == 1 && stored->front().lastState == "ok";
  }));
  auto edited = *sched->store().load();
  edited.front().name = "by hand";
  ASSERT_TRUE(sched->store().save(edited));
  ASSERT_TRUE(sched->run(t));
  sched->saveResults();
  auto stored = sched->store().load();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->front().name, "by hand");
  EXPECT_EQ(sched->get(t.id)->name, "by hand");
  EXPECT_NE(stored->front().lastRun, "");
}

// A scheduled run's process is made before its moment and waits there:
// whatever calls the firing off meanwhile ends it, leaving no process, and
// otherwise the moment lets that same process run the script.
TEST(PreparedRun, CancelledBeforeItsMomentOrRunByIt) {
  enum class Cause { kNone, kDelete, kDisable, kEdit, kStop, kClockBack };
  struct Case {
    const char* name;
    Cause cause;
    std::size_t runsAfter;  // run logs once the moment has passed
    const char* output;     // of that run
  };
  const Case cases[] = {
      {"nothing", Cause::kNone, 1, "ran\n"},
      {"deleted", Cause::kDelete, 0, ""},
      {"switched off", Cause::kDisable, 0, ""},
      {"edited", Cause::kEdit, 1, "edited\n"},
      {"stopped", Cause::kStop, 0, ""},
      // Set back an hour, then forward again: the firing is made anew.
      {"clock set back", Cause::kClockBack, 1, "ran\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    BackgroundTasks tasks;
    auto time = std::make_shared<FakeTime>();
    time->set(utc(10, 0, 50));
    auto sched = features::cron::Scheduler::create(root.path(), tasks, time);
    ASSERT_TRUE(sched->loadAndStart());
    const std::filesystem::path marker = root.path() / "marker";
    features::cron::Task t;
    t.name = "t";
    t.type = "script_cmd";
    // Every minute in UTC, whatever the host's zone.
    t.cron = "TZ=UTC * * * * *";
    t.enabled = true;
    t.scriptContent = "echo $$ > '" + marker.string() + "'; echo ran";
    auto made = sched->create(t);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    const std::string script = sched->store().scriptPath(made->id)->string();
    // The processes of this test that run the task's script, and whether
    // they still wait for their moment.
    auto processes = [&](bool waiting) {
      std::vector<int> found;
      for (int pid : platform::processDescendants(::getpid())) {
        auto text = platform::processCommandText(pid);
        if (text && text->find(script) != std::string::npos &&
            (text->find("vq_gate") != std::string::npos) == waiting) {
          found.push_back(pid);
        }
      }
      return found;
    };

    time->set(utc(10, 0, 58));
    time->settle();
    std::vector<int> waiting;
    ASSERT_TRUE(test::eventually([&] { return (waiting = processes(true)).size() == 1; }));
    EXPECT_FALSE(std::filesystem::exists(marker)) << "ran before its moment";

    switch (c.cause) {
      case Cause::kNone:
        break;
      case Cause::kDelete:
        ASSERT_TRUE(sched->remove(made->id));
        break;
      case Cause::kDisable:
        ASSERT_TRUE(sched->toggleEnabled(made->id, false));
        break;
      case Cause::kEdit: {
        features::cron::Task edited = *made;
        edited.scriptContent = "echo edited";
        ASSERT_TRUE(sched->update(made->id, edited).has_value());
        break;
      }
      case Cause::kStop:
        sched->stop();
        break;
      case Cause::kClockBack:
        time->set(utc(9, 0, 58));
        time->settle();
        break;
    }
    if (c.cause != Cause::kNone) {
      // Ended and collected: no longer a process at all, not even a zombie.
      EXPECT_TRUE(test::eventually([&] {
        return ::kill(waiting.front(), 0) != 0 && errno == ESRCH;
      })) << "the prepared process is left";
      EXPECT_FALSE(std::filesystem::exists(marker));
    }
    if (c.cause == Cause::kClockBack) {
      // Set forward again: the firing is computed anew and made ready
      // shortly before its moment.
      time->step(utc(10, 0, 58));
      time->settle();
      time->set(utc(10, 0, 59));
      time->settle();
      ASSERT_TRUE(test::eventually([&] { return processes(true).size() == 1; }));
    }

    time->set(utc(10, 1, 0));
    if (c.cause != Cause::kStop) time->settle();
    // Once the loop and the results' save are the only tasks left, every
    // run of the moment has its log.
    EXPECT_TRUE(test::eventually([&] {
      return tasks.runningCount() <= (c.cause == Cause::kStop ? 0u : 1u) &&
             processes(false).empty();
    }));
    auto runs = sched->runLogs(made->id);
    ASSERT_EQ(runs.has_value() ? runs->size() : 0, c.runsAfter);
    if (c.runsAfter > 0) {
      EXPECT_EQ(sched->readRunLog(made->id, runs->front().id)->output, c.output);
      EXPECT_TRUE(processes(true).empty() && processes(false).empty());
    }
    if (c.cause == Cause::kNone) {
      // The very process made ahead ran the script.
      EXPECT_EQ(*platform::readFile(marker), std::to_string(waiting.front()) + "\n");
    }
    sched->stop();
  }
}

// A run whose log cannot be written (its folder taken by a file here; no
// descriptor free under a thousand runs) still ends as failed in the
// task's state, instead of leaving the last state as it was.
TEST_F(SchedulerTest, ARunThatCannotLeaveItsLogIsRecordedAsFailed) {
  const features::cron::Task t = script("echo fine");
  ASSERT_TRUE(sched->run(t));
  auto dir = sched->store().confinedLogsDir(t.id);
  ASSERT_TRUE(dir.has_value());
  std::filesystem::remove_all(*dir);
  ASSERT_TRUE(platform::writeFileAtomic(*dir, "not a folder", std::filesystem::perms(0600)));
  EXPECT_FALSE(sched->run(t));
  auto listed = sched->list();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().lastState, "failed");
  EXPECT_FALSE(listed->front().lastRun.empty());
}

TEST_F(SchedulerTest, MissingScriptFileIsWrittenBeforeTheRun) {
  const features::cron::Task t = script("echo again");
  sched->store().deleteScript(t.id);
  auto run = sched->runNow(t.id);
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->has_value());
  EXPECT_EQ((*run)->output, "again\n");
  EXPECT_EQ((*run)->state, "ok");
  EXPECT_TRUE(std::filesystem::exists(*sched->store().scriptPath(t.id)));
}

// The host's zone of this test process alone: a mount namespace of its
// own, with a file of the test's bound over /etc/localtime (and so over the
// file it links to). set() rewrites that file with a zone of the system's
// database and gives it a time of its own, as a zone change does.
class HostZoneForTest {
 public:
  // Before any thread of the test: threads share the namespace of the
  // thread that makes them.
  std::string enter() {
    if (::geteuid() != 0) return "needs root for a mount namespace";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("private /: ") + std::strerror(errno);
    ::unsetenv("TZ");
    file_ = dir_.path() / "localtime";
    if (!set("Etc/UTC")) return "no zone database";
    if (::mount(file_.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0)
      return std::string("bind /etc/localtime: ") + std::strerror(errno);
    (void)platform::refreshLocalTimeZone();
    return {};
  }
  bool set(const std::string& zone) {
    auto data = platform::readFile(std::filesystem::path("/usr/share/zoneinfo") / zone);
    if (!data) return false;
    {
      std::ofstream out(file_, std::ios::binary | std::ios::trunc);
      out << *data;
    }
    const timespec times[2] = {{1000000000 + ++changes_ * 100, 0},
                               {1000000000 + changes_ * 100, 0}};
    return ::utimensat(AT_FDCWD, file_.c_str(), times, 0) == 0;
  }

 private:
  test::TempDir dir_;
  std::filesystem::path file_;
  int changes_ = 0;
};

// A zone changed while the panel runs is followed from the moment it is
// seen: the entries' times, and the notes of the times the new zone's
// daylight saving leaves out. (From UTC to Shanghai, "39 1" ran at 09:39
// local and "40 9" never.)
TEST(JobSchedulerZone, FollowsTheHostsZoneFromTheMomentItChanges) {
  HostZoneForTest zone;
  if (auto why = zone.enter(); !why.empty()) GTEST_SKIP() << why;
  OnFakeTime f(utc(1, 38, 30));
  std::atomic<int> early{0}, late{0};
  ASSERT_TRUE(f.js->add("39 1 * * *", [&] { ++early; }).has_value());
  ASSERT_TRUE(f.js->add("40 9 * * *", [&] { ++late; }).has_value());
  ASSERT_TRUE(f.js->start());
  f.moveTo(utc(1, 38, 40));
  ASSERT_TRUE(zone.set("Asia/Shanghai"));
  f.moveTo(utc(1, 39, 0));  // 09:39 in Shanghai
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(late.load(), 0);
  f.moveTo(utc(1, 40, 0));  // 09:40
  EXPECT_EQ(late.load(), 1);
  f.moveTo(utc(17, 39, 0));  // 01:39 of the next day there
  EXPECT_EQ(early.load(), 1);
  f.js->stop();

  // The times shown are the new zone's too.
  EXPECT_EQ(runIdText(std::chrono::system_clock::time_point(utc(1, 40, 0))), "20240503_094000");
  // Daylight saving is noted by the zone of the moment.
  Task night;
  night.id = "n";
  night.cron = "30 2 * * *";
  const auto spring = sys_days(year{2024} / 3 / 1);
  EXPECT_TRUE(clockNotes(std::span(&night, 1), spring).empty());
  ASSERT_TRUE(zone.set("Europe/Berlin"));
  (void)platform::refreshLocalTimeZone();
  EXPECT_EQ(clockNotes(std::span(&night, 1), spring).count("n"), 1u);
}

// Every run ends with one run log, inside its time-out, whatever ends it:
// each kind of run (a script run by hand, a scheduled script whose process
// was made ahead, an HTTP request to a server that never answers) against
// each thing that ends it early (a delete of its task, the panel's stop or
// restart). What the script left running ends with it.
// Takes connections (backlog of them) and never answers; url is empty
// when it could not listen.
struct SilentServer {
  explicit SilentServer(int backlog) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  }
  ~SilentServer() { ::close(fd); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int fd;
  std::string url;
};

// A scheduler on a root of its own and a test's time, which stands at
// 10:00:50 (not started: the test starts it).
struct SchedulerOnFakeTime {
  SchedulerOnFakeTime() { time->set(utc(10, 0, 50)); }
  test::TempDir root;
  BackgroundTasks tasks;
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  std::shared_ptr<Scheduler> sched = Scheduler::create(root.path(), tasks, time);
};

TEST(RunsEndedEarly, EachLeavesOneRunLogAndNothingRunning) {
  enum class Kind { kByHand, kScheduled, kHTTP, kScheduledHTTP };
  enum class Cause { kDelete, kStop };
  const struct {
    const char* what;
    Kind kind;
    Cause cause;
  } cases[] = {
      {"by hand, deleted", Kind::kByHand, Cause::kDelete},
      {"by hand, panel stopped", Kind::kByHand, Cause::kStop},
      {"scheduled, deleted", Kind::kScheduled, Cause::kDelete},
      {"scheduled, panel stopped", Kind::kScheduled, Cause::kStop},
      {"http, deleted", Kind::kHTTP, Cause::kDelete},
      {"http, panel stopped", Kind::kHTTP, Cause::kStop},
      // Made ready before the moment and sent by the one sending thread.
      {"scheduled http, deleted", Kind::kScheduledHTTP, Cause::kDelete},
      {"scheduled http, panel stopped", Kind::kScheduledHTTP, Cause::kStop},
  };
  SilentServer silent(16);
  ASSERT_FALSE(silent.url.empty());
  const std::string url = silent.url;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SchedulerOnFakeTime on;
    ASSERT_TRUE(on.sched->loadAndStart());
    auto& time = on.time;
    auto& sched = on.sched;
    const std::filesystem::path child = on.root.path() / "child";
    Task t;
    t.name = "long";
    t.cron = "TZ=UTC 1 10 * * *";
    const bool http = c.kind == Kind::kHTTP || c.kind == Kind::kScheduledHTTP;
    t.enabled = c.kind == Kind::kScheduled || c.kind == Kind::kScheduledHTTP;
    t.timeout = 600;
    if (http) {
      t.type = "http";
      t.url = url;
    } else {
      t.type = "script_cmd";
      t.scriptContent = "sleep 600 & echo $! > '" + child.string() + "'; echo started; wait";
    }
    auto made = sched->create(t);
    ASSERT_TRUE(made.has_value()) << made.error().message;

    std::optional<Result<std::optional<RunLog>>> byHand;
    std::thread hand;
    if (c.kind == Kind::kScheduledHTTP) {
      // Its log folder is made with the request, before the moment.
      time->set(utc(10, 0, 58));
      time->settle();
      ASSERT_TRUE(test::eventually(
          [&] { return std::filesystem::is_directory(*sched->store().logsDir(made->id)); }));
    }
    if (t.enabled) {
      time->set(utc(10, 1, 0));
      time->settle();
    } else {
      hand = std::thread([&] { byHand = sched->runNow(made->id); });
    }
    ASSERT_TRUE(test::eventually([&] { return sched->runsInProgress() == 1; }));
    int childPid = 0;
    if (!http) {
      ASSERT_TRUE(test::eventually([&] {
        auto text = platform::readFile(child);
        return text && !text->empty() && (childPid = std::atoi(text->c_str())) > 0;
      }));
    }

    std::vector<RunLog> logs;
    std::string reason;
    if (c.cause == Cause::kDelete) {
      auto ended = sched->remove(made->id);
      ASSERT_TRUE(ended.has_value());
      logs = *ended;
      reason = "[已中止] 任务已删除，本次运行已被结束";
      EXPECT_FALSE(std::filesystem::exists(*sched->store().logsDir(made->id)));
    } else {
      sched->endRunsForStop();
      reason = "[已中止] 面板停止或重启，本次运行已被结束";
      auto runs = sched->runLogs(made->id);
      ASSERT_TRUE(runs.has_value());
      for (const auto& r : *runs) logs.push_back(*sched->readRunLog(made->id, r.id));
      EXPECT_EQ(sched->get(made->id)->lastState, "failed");
    }
    EXPECT_EQ(sched->runsInProgress(), 0u);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].state, "failed");
    EXPECT_NE(logs[0].output.find(reason), std::string::npos) << logs[0].output;
    if (!http) {
      EXPECT_TRUE(logs[0].output.starts_with("started\n")) << logs[0].output;
      EXPECT_TRUE(test::eventually([&] { return !platform::processAlive(childPid); }))
          << "the script's own child outlived its run";
    }
    if (hand.joinable()) {
      hand.join();
      ASSERT_TRUE(byHand && byHand->has_value() && byHand->value().has_value());
      EXPECT_EQ(byHand->value()->id, logs[0].id);
      EXPECT_EQ(byHand->value()->output, logs[0].output);
    }
    sched->stop();
  }
}

// Hundreds of HTTP runs due at one moment, each of another task, against a
// server that takes every connection and never answers: every run is
// counted in progress and listed running, a delete of one ends only its
// own, and the panel's stop ends all the others, each with one run log.
TEST(RunsEndedEarly, ManyRunsOfOneMomentEachEndWithOneRunLog) {
  constexpr int kTasks = 300;
  SilentServer silent(kTasks * 2);
  ASSERT_FALSE(silent.url.empty());
  const std::string url = silent.url;

  SchedulerOnFakeTime on;
  ASSERT_TRUE(on.sched->loadAndStart());
  auto& time = on.time;
  auto& sched = on.sched;
  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; i++) {
    Task t;
    t.name = "t" + std::to_string(i);
    t.type = "http";
    t.url = url + std::to_string(i);
    t.cron = "TZ=UTC 1 10 * * *";
    t.enabled = true;
    t.timeout = 600;
    auto made = sched->create(t);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    ids.push_back(made->id);
  }
  time->set(utc(10, 1, 0));
  time->settle();
  ASSERT_TRUE(test::eventually([&] { return sched->runsInProgress() == kTasks; }, seconds(60)));
  auto listed = sched->list();
  ASSERT_TRUE(listed.has_value());
  for (const auto& t : *listed) EXPECT_EQ(t.lastState, "running") << t.name;

  auto deleted = sched->remove(ids[0]);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->size(), 1u);
  EXPECT_EQ(sched->runsInProgress(), kTasks - 1u);
  sched->endRunsForStop();
  EXPECT_EQ(sched->runsInProgress(), 0u);
  for (std::size_t i = 1; i < ids.size(); i++) {
    auto runs = sched->runLogs(ids[i]);
    ASSERT_TRUE(runs.has_value());
    ASSERT_EQ(runs->size(), 1u) << ids[i];
    auto log = sched->readRunLog(ids[i], (*runs)[0].id);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->state, "failed");
    EXPECT_NE(log->output.find("[已中止] 面板停止或重启，本次运行已被结束"), std::string::npos)
        << log->output;
  }
  sched->stop();
}

// Connections the server has taken but not accepted yet, accepted and closed.
int takeConnections(int fd) {
  int n = 0;
  for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ++n)
    ::close(c);
  return n;
}

// An HTTP task's request is made ready before its moment and sent by the
// moment itself: whatever calls the firing off meanwhile sends nothing, an
// edit sends the edited request, and otherwise the request goes out once,
// its run ending with one run log.
TEST(PreparedRun, AnHTTPRequestCalledOffBeforeItsMomentIsNeverSent) {
  enum class Cause { kNone, kDelete, kDisable, kEdit, kStop };
  const struct {
    const char* name;
    Cause cause;
    int first, second;  // connections to the task's server and to the edited one
    std::size_t runsAfter;
  } cases[] = {
      {"nothing", Cause::kNone, 1, 0, 1},         {"deleted", Cause::kDelete, 0, 0, 0},
      {"switched off", Cause::kDisable, 0, 0, 0}, {"edited", Cause::kEdit, 0, 1, 1},
      {"stopped", Cause::kStop, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer first(4), second(4);
    ASSERT_FALSE(first.url.empty() || second.url.empty());
    ASSERT_EQ(::fcntl(first.fd, F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::fcntl(second.fd, F_SETFL, O_NONBLOCK), 0);
    SchedulerOnFakeTime on;
    ASSERT_TRUE(on.sched->loadAndStart());
    auto& time = on.time;
    auto& sched = on.sched;
    Task t;
    t.name = "h";
    t.type = "http";
    t.url = first.url;
    t.cron = "TZ=UTC 1 10 * * *";
    t.enabled = true;
    // A connection is taken and closed unanswered: the run fails then.
    t.timeout = 600;
    auto made = sched->create(t);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    time->set(utc(10, 0, 58));
    time->settle();
    ASSERT_TRUE(test::eventually(
        [&] { return std::filesystem::is_directory(*sched->store().logsDir(made->id)); }));
    switch (c.cause) {
      case Cause::kNone:
        break;
      case Cause::kDelete:
        ASSERT_TRUE(sched->remove(made->id));
        break;
      case Cause::kDisable:
        ASSERT_TRUE(sched->toggleEnabled(made->id, false));
        break;
      case Cause::kEdit: {
        Task edited = *made;
        edited.url = second.url;
        ASSERT_TRUE(sched->update(made->id, edited).has_value());
        time->set(utc(10, 0, 59));
        time->settle();
        break;
      }
      case Cause::kStop:
        sched->stop();
        break;
    }
    time->set(utc(10, 1, 0));
    if (c.cause != Cause::kStop) time->settle();
    int toFirst = 0, toSecond = 0;
    // The run, if any, has ended once its log is there and no firing's
    // task is left (the job scheduler's loop, the sending thread and the
    // results' save may remain).
    EXPECT_TRUE(test::eventually([&] {
      toFirst += takeConnections(first.fd);
      toSecond += takeConnections(second.fd);
      auto runs = sched->runLogs(made->id);
      return sched->runsInProgress() == 0 && on.tasks.runningCount() <= 3 &&
             (runs.has_value() ? runs->size() : 0) == c.runsAfter;
    }));
    toFirst += takeConnections(first.fd);
    toSecond += takeConnections(second.fd);
    EXPECT_EQ(toFirst, c.first);
    EXPECT_EQ(toSecond, c.second);
    if (c.runsAfter > 0) {
      auto runs = sched->runLogs(made->id);
      ASSERT_TRUE(runs.has_value() && runs->size() == 1);
      EXPECT_EQ(runs->front().state, "failed");
    }
    sched->stop();
  }
}

}  // namespace
}  // namespace vq::features::cron
