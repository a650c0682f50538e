#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/reload_signal.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;
using test::TempDir;
using test::writeAll;

LaunchSpec shell(std::string script) {
  LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

// Everything the child writes until it closes its end.
std::string readToEnd(Pipe& pipe) {
  std::string out;
  char buf[256];
  while (auto n = pipe.read(buf, sizeof buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(Launch, WorkingFolderEnvironmentAndAppendedOutput) {
  TempDir tmp;
  fs::path log = tmp.path() / "out.log";
  ASSERT_TRUE(appendFile(log, "header\n", fs::perms(0644)));
  LaunchSpec spec = shell("pwd; echo \"$VQ_TEST_VAR\"; echo to-stderr >&2; exit 3");
  spec.dir = tmp.path();
  spec.envOverrides = {{"VQ_TEST_VAR", "laid over"}};
  spec.output = StreamMode::kAppendFile;
  spec.outputFile = log;
  auto proc = launch(spec);
  ASSERT_TRUE(proc) << proc.error().message;
  EXPECT_GT(proc->pid(), 0);
  auto st = proc->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->text(), "exit status 3");
  EXPECT_EQ(*readFile(log), "header\n" + tmp.path().string() + "\nlaid over\nto-stderr\n");
  // A second wait answers the same status.
  EXPECT_EQ(proc->wait()->code, 3);
}

TEST(Launch, WholeEnvironmentReplacedAndOverridden) {
  LaunchSpec spec;
  spec.program = "/usr/bin/env";
  spec.environment = std::vector<std::string>{"ONLY=1", "KEEP=yes"};
  spec.envOverrides = {{"ONLY", "2"}, {"NEW", "a"}, {"ONLY", "3"}};  // the last value wins
  spec.output = StreamMode::kPipe;
  auto proc = launch(spec);
  ASSERT_TRUE(proc) << proc.error().message;
  const std::string out = readToEnd(proc->output());
  EXPECT_TRUE(proc->wait()->success());
  EXPECT_EQ(out, "KEEP=yes\nONLY=3\nNEW=a\n");
}

// A program the panel runs without an environment of its own (a task's
// script, a host tool, the terminal's shell) gets the system's variables
// only: none of the panel's settings, which site code run by it could read.
TEST(Launch, ProgramsGetNoneOfThePanelsSettings) {
  ::setenv("VQ_ADMIN_PASSWORD", "panel-secret", 1);
  ::setenv("SOME_TOKEN", "also-secret", 1);
  ::setenv("LC_TIME", "C", 1);
  const std::string script = "env";
  auto run = runCommand({.program = "/bin/sh", .args = {"-c", script}, .timeout = 10s});
  LaunchSpec spec = shell(script);
  spec.output = StreamMode::kPipe;
  auto proc = launch(spec);
  ::unsetenv("VQ_ADMIN_PASSWORD");
  ::unsetenv("SOME_TOKEN");
  ::unsetenv("LC_TIME");
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(proc) << proc.error().message;
  const std::string launched = readToEnd(proc->output());
  EXPECT_TRUE(proc->wait()->success());
  for (const std::string& out : {run->output, launched}) {
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_NE(out.find("PATH="), std::string::npos) << out;
    EXPECT_NE(out.find("LC_TIME=C"), std::string::npos) << out;
  }
  using Env = std::vector<std::string>;
  EXPECT_EQ(
      programEnvironmentOf({"VQ_X=1", "PATH=/bin", "LC_ALL=C", "TZ=UTC", "HOME=/root"}, false),
      (Env{"PATH=/bin", "LC_ALL=C", "TZ=UTC"}));
  EXPECT_EQ(programEnvironmentOf({"VQ_X=1", "PATH=/bin", "lang=x", "Path=/w", "=C:=C:\\"}, true),
            (Env{"PATH=/bin", "Path=/w"}));
}

TEST(Launch, PipesBothWays) {
  LaunchSpec spec;
  spec.program = "cat";  // found on PATH
  spec.input = StreamMode::kPipe;
  spec.output = StreamMode::kPipe;
  auto proc = launch(spec);
  ASSERT_TRUE(proc) << proc.error().message;
  ASSERT_TRUE(proc->input().write("echoed back"));
  proc->input().close();
  EXPECT_EQ(readToEnd(proc->output()), "echoed back");
  EXPECT_TRUE(proc->wait()->success());
}

TEST(Launch, ChildInheritsNoDescriptorOfThePanel) {
  // A plain open without O_CLOEXEC and an Asio listener (whose sockets are
  // inheritable on Linux) must both stay out of the child.
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(::dup2(raw, 100), 100);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int listener = acceptor.native_handle();

  auto out =
      runCommand({.program = "/bin/sh",
                  .args = {"-c", fmt::format("for fd in 100 {} {}; do [ -e /proc/self/fd/$fd ] && "
                                             "echo open $fd; done; echo done",
                                             raw, listener)},
                  .timeout = 10s});
  ::close(100);
  ::close(raw);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->output, "done\n");

  EXPECT_TRUE(setNotInheritable(listener));
  EXPECT_NE(::fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Launch, OwnSessionWhenAsked) {
  LaunchSpec spec;
  spec.program = "sleep";
  spec.args = {"30"};
  spec.newProcessGroup = true;
  auto proc = launch(spec);
  ASSERT_TRUE(proc);
  EXPECT_EQ(::getsid(proc->pid()), proc->pid());
  ASSERT_TRUE(killProcessTree(proc->pid()));
  EXPECT_EQ(proc->wait()->text(), "signal: killed");
}

TEST(Launch, Failures) {
  TempDir tmp;
  auto missing = launch({.program = tmp.path() / "no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no-such-program"), std::string::npos);

  auto badDir = launch({.program = "/bin/true", .dir = tmp.path() / "gone"});
  ASSERT_FALSE(badDir);
  EXPECT_NE(badDir.error().message.find("gone"), std::string::npos);

  LaunchSpec badLog = shell("true");
  badLog.output = StreamMode::kAppendFile;
  badLog.outputFile = tmp.path() / "gone" / "x.log";
  EXPECT_FALSE(launch(badLog));
}

// A child told to run as another account has that account's user and
// groups, and everything else a launch gives: its folder, variables,
// pipes, its own session and no descriptor of the panel.
TEST(Launch, AsAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can change a child's account";
  TempDir tmp;
  writeAll(tmp.path() / "secret", "root's only\n");
  fs::permissions(tmp.path() / "secret", fs::perms(0600));
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(raw, 100), 100);
  LaunchSpec spec = shell(
      "id -u; id -G; pwd; echo \"$VQ_TEST_VAR\"; [ -e /proc/self/fd/100 ] && echo leaked; "
      "cat secret 2>/dev/null || echo denied; cat; echo to-stderr >&2");
  spec.dir = tmp.path();
  spec.envOverrides = {{"VQ_TEST_VAR", "laid over"}};
  spec.input = StreamMode::kPipe;
  spec.output = StreamMode::kPipe;
  spec.newProcessGroup = true;
  spec.runAs = "nobody";
  auto proc = launch(spec);
  ::close(100);
  ::close(raw);
  ASSERT_TRUE(proc) << proc.error().message;
  EXPECT_EQ(::getsid(proc->pid()), proc->pid());
  ASSERT_TRUE(proc->input().write("echoed\n"));
  proc->input().close();
  const std::string out = readToEnd(proc->output());
  EXPECT_TRUE(proc->wait()->success());
  EXPECT_EQ(out,
            "65534\n65534\n" + tmp.path().string() + "\nlaid over\ndenied\nechoed\nto-stderr\n");

  struct Failure {
    LaunchSpec spec;
    std::string named;  // in the error
  } failures[] = {
      {{.program = "/bin/true", .runAs = "vq-no-such-account"},
       "未找到系统账户 vq-no-such-account"},
      {{.program = tmp.path() / "no-such-program", .runAs = "nobody"}, "no-such-program"},
      {{.program = "/bin/true", .dir = tmp.path() / "gone", .runAs = "nobody"}, "gone"},
  };
  for (const auto& f : failures) {
    auto r = launch(f.spec);
    ASSERT_FALSE(r) << f.named;
    EXPECT_NE(r.error().message.find(f.named), std::string::npos) << r.error().message;
  }
}

TEST(Liveness, RunningZombieAndReaped) {
  auto proc = launch(shell("exit 0"));
  ASSERT_TRUE(proc);
  int pid = proc->pid();
  // Not reaped yet: the process is a zombie, which counts as dead.
  ASSERT_TRUE(eventually([&] {
    auto stat = readFile(fmt::format("/proc/{}/stat", pid));
    return stat && stat->find(") Z ") != std::string::npos;
  }));
  EXPECT_FALSE(processAlive(pid));
  EXPECT_TRUE(proc->wait()->success());
  EXPECT_FALSE(processAlive(pid));
  EXPECT_FALSE(processStartTime(pid));

  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-5));
  EXPECT_TRUE(processAlive(::getpid()));
}

TEST(Liveness, StartTimeIsStableForOneProcess) {
  auto first = processStartTime(::getpid());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*processStartTime(::getpid()), *first);
  // The test began after the machine's first process.
  EXPECT_GE(*first, *processStartTime(1));
}

TEST(TreeKill, EndsEveryDescendant) {
  // sh -> sleep and sh -> sh -> sleep: three descendants at two depths.
  auto proc = launch(shell("sleep 300 & sh -c 'sleep 300 & wait' & wait"));
  ASSERT_TRUE(proc);
  std::vector<int> tree;
  ASSERT_TRUE(eventually([&] {
    tree = processDescendants(proc->pid());
    return tree.size() == 3;
  }));
  ASSERT_TRUE(killProcessTree(proc->pid()));
  EXPECT_EQ(proc->wait()->signal, SIGKILL);
  for (int pid : tree) {
    EXPECT_TRUE(eventually([&] { return !processAlive(pid); })) << pid;
  }
  EXPECT_FALSE(killProcessTree(proc->pid()));
  EXPECT_FALSE(killProcessTree(::getpid()));
}

TEST(TreeKill, ChildrenAreTheFirstGenerationOfTheDescendants) {
  auto proc = launch(shell("sleep 300 & sh -c 'sleep 300 & wait' & wait"));
  ASSERT_TRUE(proc);
  ASSERT_TRUE(eventually([&] { return processDescendants(proc->pid()).size() == 3; }));
  EXPECT_EQ(processChildren(proc->pid()).size(), 2u);
  // The child is younger than the test, and not by minutes.
  auto age = processAge(proc->pid());
  ASSERT_TRUE(age);
  EXPECT_LT(*age, std::chrono::minutes(1));
  EXPECT_GE(*processAge(::getpid()), *age);
  ASSERT_TRUE(killProcessTree(proc->pid()));
  (void)proc->wait();
  EXPECT_TRUE(processChildren(proc->pid()).empty());
}

// A reload signal that a process holds (as Nginx's master does while it
// starts workers) stays pending until the process takes it.
TEST(ReloadSignal, PendingWhileTheProcessHoldsIt) {
  TempDir dir;
  const fs::path ready = dir.path() / "ready";
  auto proc =
      launch(shell("exec perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGHUP)); "
                   "open(my $f, \">\", $ARGV[0]) or die; close($f); sleep 300' " +
                   ready.string()));
  ASSERT_TRUE(proc);
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  EXPECT_FALSE(reloadPending(proc->pid()));
  ASSERT_TRUE(signalReload(proc->pid()));
  EXPECT_TRUE(eventually([&] { return reloadPending(proc->pid()); }));
  EXPECT_TRUE(processAlive(proc->pid()));
  ASSERT_TRUE(killProcessTree(proc->pid()));
  (void)proc->wait();
}

TEST(RunCommand, OutputAndExitCode) {
  TempDir tmp;
  auto out = runCommand({.program = "/bin/sh",
                         .args = {"-c", "echo out; echo err >&2; pwd; exit 2"},
                         .dir = tmp.path(),
                         .timeout = 10s});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->output, "out\nerr\n" + tmp.path().string() + "\n");
  EXPECT_EQ(out->status.code, 2);
  EXPECT_FALSE(out->timedOut);
  ASSERT_TRUE(out->failure());
  EXPECT_EQ(out->failure()->message, "exit status 2");

  auto good = runCommand({.program = "/bin/echo", .args = {"a b", "c"}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->output, "a b c\n");
  EXPECT_FALSE(good->failure());

  EXPECT_FALSE(runCommand({.program = tmp.path() / "missing"}));
}

TEST(RunCommand, LargeOutputArrivesWhole) {
  auto out = runCommand({.program = "/bin/sh",
                         .args = {"-c", "head -c 5000000 /dev/zero | tr '\\0' a; echo end >&2"},
                         .timeout = 60s});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->output, std::string(5000000, 'a') + "end\n");
}

TEST(RunCommand, TimeLimitEndsTheTree) {
  auto out = runCommand(
      {.program = "/bin/sh", .args = {"-c", "sleep 300 & echo $!; wait"}, .timeout = 500ms});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->timedOut);
  ASSERT_TRUE(out->failure());
  EXPECT_EQ(out->failure()->message, "命令执行超时");
  int sleeper = std::atoi(out->output.c_str());
  ASSERT_GT(sleeper, 0) << out->output;
  EXPECT_TRUE(eventually([&] { return !processAlive(sleeper); }));
}

TEST(RunCommand, BackgroundChildDoesNotHoldTheRunOpen) {
  // Without a time limit the run ends shortly after the program itself,
  // although the background sleep keeps the output pipe open.
  auto out = runCommand({.program = "/bin/sh", .args = {"-c", "sleep 300 & echo $!"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->success());
  int sleeper = std::atoi(out->output.c_str());
  ASSERT_GT(sleeper, 0);
  ::kill(sleeper, SIGKILL);
}

// What a script sees of its process: its folder, environment, descriptors,
// session and group, its own pid left out (it differs between two runs).
constexpr std::string_view kSelfPortrait =
    // The descriptors are listed to a file: while a pipeline's first
    // command runs, the shell may still hold the pipes of the next ones.
    "touch ran; pwd; env | sort; ls /proc/$$/fd >fds; sort fds | tr '\\n' ' '; echo; "
    "read -r pid comm state ppid group session rest < /proc/$$/stat; "
    "[ \"$group\" = $$ ] && [ \"$session\" = $$ ] && echo leads; echo \"pid $$\" >&2";

CommandSpec portraitSpec(const fs::path& dir) {
  return {.program = "/bin/sh",
          .args = {"-c", std::string(kSelfPortrait)},
          .dir = dir,
          .envOverrides = {{"VQ_TEST_VAR", "laid over"}},
          .timeout = 10s,
          .ownProcessGroup = true};
}

// The portrait without the pid line, and the pid.
std::pair<std::string, int> splitPortrait(const std::string& output) {
  const auto at = output.rfind("pid ");
  if (at == std::string::npos) return {output, 0};
  return {output.substr(0, at), std::atoi(output.c_str() + at + 4)};
}

// A script file as the scheduled tasks run it, the portrait with its name
// and arguments as it sees them.
CommandSpec portraitScriptSpec(const fs::path& dir) {
  writeAll(dir / "portrait.sh", std::string(kSelfPortrait) + "\necho \"$0 $#\"\n");
  CommandSpec spec = portraitSpec(dir);
  spec.args = {"--", (dir / "portrait.sh").string()};
  return spec;
}

// Either a program or a script of the shell: the process made ahead runs
// it as runCommand would.
TEST(PreparedCommand, WaitsUntilReleasedThenRunsAsRunCommandWould) {
  for (auto specOf : {portraitSpec, portraitScriptSpec}) {
    TempDir tmp;
    const CommandSpec spec = specOf(tmp.path());
    SCOPED_TRACE(spec.args[0]);
    auto direct = runCommand(spec);
    ASSERT_TRUE(direct) << direct.error().message;
    fs::remove(tmp.path() / "ran");

    auto prepared = prepareCommand(spec);
    ASSERT_TRUE(prepared) << prepared.error().message;
    const int pid = prepared->pid();
    ASSERT_GT(pid, 0);
    // It waits at its gate: the program has not begun.
    EXPECT_TRUE(processAlive(pid));
    EXPECT_FALSE(fs::exists(tmp.path() / "ran"));
    EXPECT_FALSE(prepared->releasedAt());

    prepared->release();
    EXPECT_TRUE(prepared->releasedAt());
    auto out = prepared->run(10s);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->success()) << out->output;
    const auto [portrait, ranAs] = splitPortrait(out->output);
    EXPECT_EQ(portrait, splitPortrait(direct->output).first);
    EXPECT_NE(portrait.find("leads"), std::string::npos) << portrait;
    EXPECT_NE(portrait.find("VQ_TEST_VAR=laid over"), std::string::npos);
    EXPECT_EQ(ranAs, pid) << "not the process made ahead";
    EXPECT_FALSE(prepared->run(10s)) << "ran twice";
  }
}

// Cancelled before its release, or dropped, the process is gone (reaped,
// not a zombie) and the program never ran; given up after the release, the
// program is ended with what it started.
TEST(PreparedCommand, CancelledLeavesNothing) {
  TempDir tmp;
  const auto gone = [](int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; };
  int dropped = 0;
  {
    auto prepared = prepareCommand(portraitSpec(tmp.path()));
    ASSERT_TRUE(prepared) << prepared.error().message;
    dropped = prepared->pid();
  }
  EXPECT_TRUE(gone(dropped));
  auto cancelled = prepareCommand(portraitSpec(tmp.path()));
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  const int pid = cancelled->pid();
  cancelled->cancel();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(cancelled->run(10s));
  EXPECT_FALSE(fs::exists(tmp.path() / "ran"));

  CommandSpec spec{.program = "/bin/sh",
                   .args = {"-c", "sleep 300 & echo $! > sleeper; wait"},
                   .dir = tmp.path(),
                   .ownProcessGroup = true};
  auto released = prepareCommand(spec);
  ASSERT_TRUE(released) << released.error().message;
  released->release();
  int sleeper = 0;
  ASSERT_TRUE(eventually([&] {
    auto text = readFile(tmp.path() / "sleeper");
    return text && (sleeper = std::atoi(text->c_str())) > 0;
  }));
  const int leader = released->pid();
  released->cancel();
  EXPECT_TRUE(gone(leader));
  EXPECT_TRUE(eventually([&] { return !processAlive(sleeper); }));
}

// The time limit counts from the run; a process ended from outside while
// it waited is replaced by an ordinary start.
TEST(PreparedCommand, TimeLimitAndAProcessEndedWhileWaiting) {
  auto slow = prepareCommand({.program = "/bin/sh", .args = {"-c", "sleep 300"}});
  ASSERT_TRUE(slow) << slow.error().message;
  auto out = slow->run(300ms);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->timedOut);

  auto killed = prepareCommand({.program = "/bin/echo", .args = {"still runs"}});
  ASSERT_TRUE(killed) << killed.error().message;
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !processAlive(killed->pid()); }));
  auto again = killed->run(10s);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->output, "still runs\n");
  EXPECT_TRUE(again->success());

  EXPECT_FALSE(prepareCommand({.program = "sh"})) << "a program to search for";
}

TEST(Os, NamesAndOwnPath) {
  EXPECT_EQ(osName(), "linux");
  EXPECT_FALSE(archName().empty());
  EXPECT_EQ(programName("php-cgi"), "php-cgi");
  EXPECT_EQ(pathListSeparator(), ':');
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_EQ(exe->filename(), "test_platform");
  EXPECT_TRUE(exe->is_absolute());

  bool hasPath = false;
  for (const auto& e : currentEnvironment()) hasPath |= e.starts_with("PATH=");
  EXPECT_TRUE(hasPath);
}

}  // namespace
}  // namespace vq::platform
