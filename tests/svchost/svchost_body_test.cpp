// The service body against a scripted session: the order of the status
// reports, the child's launch, the stop command and the forced end.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/temp_dir.h"
#include "svchost/svchost.h"

namespace vq::svchost {
namespace {

using test::TempDir;

using platform::ServiceControl;
using platform::ServiceState;

// Answers the scripted control requests one per call, then nothing.
class FakeSession : public platform::ServiceSession {
 public:
  explicit FakeSession(std::deque<ServiceControl> controls) : controls_(std::move(controls)) {}
  void report(ServiceState state) override {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(state);
  }
  std::optional<ServiceControl> nextControl(std::chrono::milliseconds timeout) override {
    // Waits at most 20 ms whatever timeout the body passes, so a long poll does not slow the tests
    // and an empty script does not make the body spin.
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(20)));
    // Asked before mu_ is taken, so the callback may itself call reports() without locking the
    // same mutex twice.
    if (releaseWhen && !releaseWhen()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    if (holdControls_ || controls_.empty()) return std::nullopt;
    auto c = controls_.front();
    controls_.pop_front();
    return c;
  }
  std::vector<ServiceState> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  bool holdControls_ = false;
  // Asked on the body's thread before each control: none until it holds.
  std::function<bool()> releaseWhen;

 private:
  std::mutex mu_;  // guards controls_ and reports_
  std::deque<ServiceControl> controls_;
  std::vector<ServiceState> reports_;
};

// Records what the body asked for; the child it really starts is a shell
// command of the test's choice.
struct Recorder {
  std::string childCommand = "sleep 30";
  std::deque<std::string> firstCommands;  // one per launch before childCommand
  bool launchFails = false;
  // Launches beyond this number fail. Each attempt is counted before the check, so with 1 the
  // first launch works and the second is refused; SIZE_MAX sets no limit.
  std::size_t launchesThatWork = SIZE_MAX;
  // When set, killTree still records the pid and reports success, but the child is left running.
  bool killDoesNothing = false;
  std::vector<platform::LaunchSpec> launched;
  std::vector<platform::CommandSpec> ran;
  std::vector<int> asked;
  std::vector<int> killed;
  // The pid of the child started last. A restart overwrites it, so after three launches it names
  // the third child.
  int childPid = 0;

  HostCalls calls() {
    HostCalls c;
    c.launch = [this](const platform::LaunchSpec& spec) -> Result<platform::Process> {
      // Recorded before the launch can be refused, so the tests count failed attempts as well.
      launched.push_back(spec);
      if (launchFails || launched.size() > launchesThatWork) return fail("exec: not found");
      std::string command = childCommand;
      if (!firstCommands.empty()) {
        command = firstCommands.front();
        firstCommands.pop_front();
      }
      // The body's own spec is only recorded. What runs is a shell in a process group apart from
      // the test's, so the handler's exe need not exist and nothing of the child reaches the log
      // file.
      platform::LaunchSpec real;
      real.program = "/bin/sh";
      real.args = {"-c", command};
      real.newProcessGroup = true;
      auto p = platform::launch(real);
      if (p) childPid = p->pid();
      return p;
    };
    // The stop mode is not run, only noted, and returns at once with a default output. The child
    // is therefore still running afterwards, and the body has to end it through askToStop or
    // killTree.
    c.run = [this](const platform::CommandSpec& spec) -> Result<platform::CommandOutput> {
      ran.push_back(spec);
      return platform::CommandOutput{};
    };
    c.askToStop = [this](int pid) -> Status {
      asked.push_back(pid);
      return platform::askToStop(pid);
    };
    c.killTree = [this](int pid) -> Status {
      killed.push_back(pid);
      if (killDoesNothing) return ok();
      return platform::killProcessTree(pid);
    };
    return c;
  }
};

class Body : public ::testing::Test {
 protected:
  // The calls put into the handler hold a pointer to rec, so the recorder must outlive the
  // handler. The blanks in both paths would show up an argument that gets split, and the grace of
  // 500 ms keeps the tests with a deaf child short.
  Handler handler(Recorder& rec) {
    Handler h;
    h.exe = "/opt/var noke/varnoke";
    h.root = dir.path() / "root with blanks";
    fs::create_directories(h.root);
    h.options.calls = rec.calls();
    h.options.childGrace = std::chrono::milliseconds(500);
    return h;
  }
  TempDir dir{"vq-svchost"};
};

// A child that does not end when asked (as the panel does), for the forced end.
constexpr const char* kDeafChild = "trap '' TERM; sleep 30";

TEST_F(Body, StopRequestRunsStopModeThenEndsTheTree) {
  Recorder rec;
  Handler h = handler(rec);
  FakeSession session(
      {ServiceControl::kInterrogate, ServiceControl::kOther, ServiceControl::kStop});
  EXPECT_EQ(h.execute(session), 0);
  // kRunning stands twice: once after the launch and once more for the two controls ahead of the
  // stop, of which only one brings a report.
  EXPECT_EQ(session.reports(),
            (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning,
                                       ServiceState::kRunning, ServiceState::kStopPending,
                                       ServiceState::kStopped}));

  ASSERT_EQ(rec.launched.size(), 1u);
  const auto& child = rec.launched[0];
  EXPECT_EQ(child.program, h.exe);
  EXPECT_EQ(child.args, (std::vector<std::string>{"-root", h.root.string()}));
  EXPECT_EQ(child.dir, h.root);
  EXPECT_TRUE(child.newProcessGroup);
  EXPECT_EQ(child.window, platform::WindowMode::kHidden);
  EXPECT_EQ(child.output, platform::StreamMode::kAppendFile);
  EXPECT_EQ(child.outputFile, h.root / "panel" / "logs" / "panel.log");
  // The recorder never opens the output file, so its existence shows that the body created it,
  // folders included, before or around the launch.
  EXPECT_TRUE(fs::exists(child.outputFile));
  EXPECT_EQ(child.envOverrides,
            (std::vector<std::pair<std::string, std::string>>{{"VQ_SERVICE_CHILD", "1"}}));

  ASSERT_EQ(rec.ran.size(), 1u);
  EXPECT_EQ(rec.ran[0].program, h.exe);
  EXPECT_EQ(rec.ran[0].args, (std::vector<std::string>{"-root", h.root.string(), "stop"}));
  // The handler sets no stopTimeout, so this is the default limit of the stop mode.
  EXPECT_EQ(rec.ran[0].timeout, std::chrono::seconds(30));
  EXPECT_EQ(rec.ran[0].window, platform::WindowMode::kHidden);
  // Asked to stop, it ended by itself: nothing was ended by force.
  EXPECT_EQ(rec.asked, (std::vector<int>{rec.childPid}));
  EXPECT_TRUE(rec.killed.empty());
  // Left alone the child would sleep for 30 seconds, so it is gone this early only because it was
  // asked to stop.
  EXPECT_FALSE(platform::processAlive(rec.childPid));

  // One that does not end when asked is ended by force after the grace.
  Recorder deaf;
  // The shell ignores TERM and its sleep inherits that, so asking has no effect and the child
  // outlasts the 500 ms grace. The pid must then appear in both lists, asked and killed.
  deaf.childCommand = kDeafChild;
  Handler hd = handler(deaf);
  FakeSession stop({ServiceControl::kStop});
  EXPECT_EQ(hd.execute(stop), 0);
  EXPECT_EQ(deaf.asked, (std::vector<int>{deaf.childPid}));
  EXPECT_EQ(deaf.killed, (std::vector<int>{deaf.childPid}));
  EXPECT_FALSE(platform::processAlive(deaf.childPid));
}

TEST_F(Body, ShutdownIsAStopToo) {
  Recorder rec;
  Handler h = handler(rec);
  FakeSession session({ServiceControl::kShutdown});
  EXPECT_EQ(h.execute(session), 0);
  EXPECT_EQ(rec.ran.size(), 1u);
  EXPECT_EQ(session.reports().back(), ServiceState::kStopped);
}

// The child's own code is not passed on: 0 stays 0, while 3 and a death by signal both become 1.
// No kStopPending is reported, because nobody asked the service to stop.
TEST_F(Body, AChildThatEndsByItselfEndsTheService) {
  struct Case {
    const char* command;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 1}, {"kill -9 $$", 1}};
  for (const auto& c : cases) {
    Recorder rec;
    rec.childCommand = c.command;
    Handler h = handler(rec);
    // With an empty script nextControl never yields a control, so only the child's end can make
    // execute return.
    FakeSession session({});
    EXPECT_EQ(h.execute(session), c.code) << c.command;
    EXPECT_EQ(session.reports(),
              (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning,
                                         ServiceState::kStopped}))
        << c.command;
    EXPECT_TRUE(rec.ran.empty()) << "no stop mode when the child ended: " << c.command;
    EXPECT_TRUE(rec.killed.empty()) << c.command;
  }
}

// The panel ends with the restart status for a restart: the host starts the
// new copy in its place and the service runs on, to a stop that ends the
// new one. A new copy that cannot be started ends the service as failed.
TEST_F(Body, ARestartStatusStartsTheNextChild) {
  Recorder rec;
  // Two launches end at once with the restart status 75. The third finds this list empty and falls
  // back to childCommand, which sleeps until it is stopped.
  rec.firstCommands = {"exit 75", "exit 75"};
  Handler h = handler(rec);
  FakeSession session({ServiceControl::kStop});
  // Holds the stop back until the third launch. Released earlier, it could reach the body while
  // one of the short-lived children was still in place, and the second restart would not be seen.
  session.releaseWhen = [&] { return rec.launched.size() == 3; };
  EXPECT_EQ(h.execute(session), 0);
  // kRunning appears once although three children ran: a restart is not reported to the service
  // manager.
  EXPECT_EQ(session.reports(),
            (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning,
                                       ServiceState::kStopPending, ServiceState::kStopped}));
  ASSERT_EQ(rec.launched.size(), 3u);
  EXPECT_EQ(rec.launched[2].args, rec.launched[0].args);
  EXPECT_EQ(rec.launched[2].outputFile, rec.launched[0].outputFile);
  // Only the last child was asked to stop; the first two had ended by themselves.
  EXPECT_EQ(rec.asked, (std::vector<int>{rec.childPid}));
  EXPECT_FALSE(platform::processAlive(rec.childPid));

  Recorder failing;
  failing.firstCommands = {"exit 75"};
  // The first launch works and ends with 75, and the launch of its successor is refused. That
  // makes two attempts, exit code 1 and no stop mode, as there is no child left to stop.
  failing.launchesThatWork = 1;
  Handler hf = handler(failing);
  FakeSession quiet({});
  EXPECT_EQ(hf.execute(quiet), 1);
  EXPECT_EQ(quiet.reports().back(), ServiceState::kStopped);
  EXPECT_EQ(failing.launched.size(), 2u);
  EXPECT_TRUE(failing.ran.empty());
}

TEST_F(Body, ChildThatCannotStart) {
  Recorder rec;
  rec.launchFails = true;
  Handler h = handler(rec);
  FakeSession session({ServiceControl::kStop});
  EXPECT_EQ(h.execute(session), 1);
  // kRunning is missing because it is reported only once a child has been launched, and the
  // waiting stop changes nothing about that.
  EXPECT_EQ(session.reports(),
            (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kStopped}));
  EXPECT_TRUE(rec.ran.empty());
}

TEST_F(Body, LogThatCannotOpenDiscardsTheOutput) {
  Recorder rec;
  Handler h = handler(rec);
  fs::create_directories(h.root / "panel");
  // A plain file in the place of the logs folder keeps the log from being created there. The
  // service must start all the same, with the child's output dropped instead of appended.
  ASSERT_TRUE(platform::writeFileAtomic(h.root / "panel" / "logs",
                                        "a file where the folder belongs", fs::perms(0644)));
  FakeSession session({ServiceControl::kStop});
  EXPECT_EQ(h.execute(session), 0);
  ASSERT_EQ(rec.launched.size(), 1u);
  EXPECT_EQ(rec.launched[0].output, platform::StreamMode::kNull);
}

TEST_F(Body, AChildThatOutlivesTheForcedEndDoesNotHoldTheService) {
  Recorder rec;
  rec.childCommand = kDeafChild;
  // Together with the deaf child this leaves a process that neither the request nor the forced end
  // removes. The body must give up waiting and still report kStopped; the check that the child is
  // alive proves it did not simply end in time. The test then kills it directly, past the
  // recorder, so that it does not linger.
  rec.killDoesNothing = true;
  Handler h = handler(rec);
  FakeSession session({ServiceControl::kStop});
  EXPECT_EQ(h.execute(session), 0);
  EXPECT_EQ(session.reports().back(), ServiceState::kStopped);
  EXPECT_TRUE(platform::processAlive(rec.childPid));
  (void)platform::killProcessTree(rec.childPid);
}

// The function only builds the command and runs nothing, so the Windows arguments can be checked
// on every platform. /T takes the children of the pid along and /F forces the end.
TEST(ForcedEnd, TaskkillArgumentsOfWindows) {
  auto spec = forcedEndSpec(4321);
  EXPECT_EQ(spec.program, "taskkill");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"/F", "/T", "/PID", "4321"}));
  EXPECT_EQ(spec.window, platform::WindowMode::kDefault);
}

TEST(OpenLog, CreatesTheFolderAndAppends) {
  TempDir dir{"vq-svchost"};
  auto log = openLog(dir.path());
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, dir.path() / "panel" / "logs" / "panel.log");
  ASSERT_TRUE(platform::appendFile(*log, "one\n", fs::perms(0644)));
  // Opening the log a second time must leave its content alone: a truncating open would lose the
  // line written just before.
  ASSERT_TRUE(openLog(dir.path()));
  EXPECT_EQ(platform::readFile(*log).value_or(""), "one\n");
  EXPECT_EQ(fs::status(*log).permissions() & fs::perms::mask, fs::perms(0644));
}

}  // namespace
}  // namespace vq::svchost
