/*
 * Checks on Windows how processes are started, watched and ended, mostly with a small child
 * program whose first argument picks what it does. Tests of one finished run go through
 * runCommand, often by way of runChild, and compare the collected output; tests that need the
 * process while it runs use launch and hold the returned object for its pid, pipes and exit
 * status. Where a grandchild matters, the child prints its pid, which has to be read before the
 * tree is ended. System calls are used directly where a handle's own flags are in question.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/shell.h"
#include "platform/win32/wide.h"
#include "support.h"

namespace vq::platform {

namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using wintest::childProgram;
using wintest::eventually;
using wintest::TempDir;
using wintest::trim;

// Program and arguments are filled in here; the other settings of spec, such as folder or
// environment, are the caller's. A command that cannot run is recorded as a failure and gives an
// empty output, so the caller's checks still run. A nonzero exit code is not a failure here.
CommandOutput runChild(std::vector<std::string> args, CommandSpec spec = {}) {
  spec.program = childProgram();
  spec.args = std::move(args);
  auto out = runCommand(spec);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? *out : CommandOutput{};
}

TEST(Launch, CmdWritesToAFileWithAHiddenWindow) {
  TempDir dir;
  fs::path log = dir.path() / "out.log";
  LaunchSpec spec;
  spec.program = "cmd.exe";
  // The second echo writes to the error stream, so the log gets text from both streams. No blank
  // stands before &&, as echo would print it too.
  spec.args = {"/c", "echo hello&& echo 你好 1>&2"};
  spec.output = StreamMode::kAppendFile;
  spec.outputFile = log;
  spec.window = WindowMode::kHiddenNoWindow;
  auto proc = launch(spec);
  ASSERT_TRUE(proc) << proc.error().message;
  // The log is read only after cmd.exe has ended, when all its output is written.
  auto st = proc->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->text();
  auto text = platform::readFile(log);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("hello"), std::string::npos) << *text;
  // Both streams land in the one file, and it is appended to.
  proc = launch(spec);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->wait());
  auto again = platform::readFile(log);
  ASSERT_TRUE(again);
  // A file emptied at the second start would come out at the same size as before, not larger.
  EXPECT_GT(again->size(), text->size());
}

TEST(Launch, WindowSettingsReachTheChild) {
  struct Case {
    WindowMode mode;
    std::string want;
  } cases[] = {
      {WindowMode::kHidden, "show=0"},          // SW_HIDE
      {WindowMode::kHiddenNoWindow, "show=0"},  // SW_HIDE plus CREATE_NO_WINDOW
      {WindowMode::kDefault, "show=none"},
  };
  for (const auto& c : cases) {
    CommandSpec spec;
    spec.window = c.mode;
    EXPECT_EQ(trim(runChild({"window"}, spec).output), c.want);
  }
}

TEST(Liveness, StillActiveWhileRunningThenTheExitCode) {
  LaunchSpec spec;
  spec.program = childProgram();
  spec.args = {"sleep", "1500"};
  auto proc = launch(spec);
  ASSERT_TRUE(proc) << proc.error().message;
  EXPECT_TRUE(processAlive(proc->pid()));
  // tryWait does not block. For a running child it succeeds with an empty optional, which is not
  // the same as a failed call.
  auto none = proc->tryWait();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto st = proc->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(processAlive(proc->pid()));
  // Neither 0 nor a negative number may be taken for a running process, so an unset pid reads as
  // not alive.
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-5));

  spec.args = {"exit", "7"};
  proc = launch(spec);
  ASSERT_TRUE(proc);
  st = proc->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
  EXPECT_EQ(st->text(), "exit status 7");
  // A second wait answers the same status.
  EXPECT_EQ(proc->wait()->code, 7);
}

TEST(Liveness, StartTimeIdentifiesTheProcess) {
  LaunchSpec spec;
  spec.program = childProgram();
  spec.args = {"sleep", "500"};
  auto proc = launch(spec);
  ASSERT_TRUE(proc);
  auto t1 = processStartTime(proc->pid());
  auto t2 = processStartTime(proc->pid());
  ASSERT_TRUE(t1 && t2);
  // The stamp must not change between readings: together with the pid it identifies a process, and
  // a drifting value would make the same process look like another.
  EXPECT_EQ(*t1, *t2);
  ASSERT_TRUE(proc->wait());
}

TEST(Launch, ArgumentsArriveUnchanged) {
  // The first element picks the child's mode and the rest are echoed, one on each line. They cover
  // what Windows quoting finds hard: blanks, an empty argument, quotes, and backslashes before a
  // quote. The path under Program Files needs quotes for its blank, so its last backslash must be
  // doubled or it would escape the closing quote.
  std::vector<std::string> args = {"args",
                                   "plain",
                                   "with blank",
                                   "",
                                   "quote\"inside",
                                   R"(C:\Program Files\x\)",
                                   R"(back\\"slash)",
                                   "D:\\",
                                   "中文 路径",
                                   "tab\there"};
  auto out = runChild(args);
  std::string want;
  // Starts at 1, as the mode word is not echoed. The empty argument must still give a line of its
  // own.
  for (std::size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
  EXPECT_EQ(out.output, want);
}

TEST(Launch, EnvironmentOverridesIgnoreCase) {
  CommandSpec spec;
  // An override named in lower case replaces the panel's Path.
  spec.envOverrides = {{"path", R"(C:\vq-first)"}, {"VQ_TEST_VALUE", "一二三"}};
  EXPECT_EQ(trim(runChild({"env", "VQ_TEST_VALUE"}, spec).output), "一二三");
  // The child asks for PATH in capitals and must get the value set under the lower-case name.
  EXPECT_EQ(trim(runChild({"env", "PATH"}, spec).output), R"(C:\vq-first)");
  // A whole environment given replaces the panel's.
  CommandSpec bare;
  bare.environment = std::vector<std::string>{"ONLY=1", "SYSTEMROOT=C:\\windows"};
  EXPECT_EQ(trim(runChild({"env", "ONLY"}, bare).output), "1");
  // PATH was not in the given list, so none may leak in from this process.
  EXPECT_EQ(trim(runChild({"env", "PATH"}, bare).output), "<unset>");
  // The panel's own environment includes PATH.
  bool hasPath = false;
  for (const auto& e : currentEnvironment())
    hasPath |= e.size() > 5 && _strnicmp(e.c_str(), "PATH=", 5) == 0;
  EXPECT_TRUE(hasPath);
}

TEST(Launch, WorkingFolderAndBadFolder) {
  TempDir dir;
  CommandSpec spec;
  spec.dir = dir.path();
  // Compared as paths, after trim has taken off the line end.
  EXPECT_EQ(fs::path(trim(runChild({"cwd"}, spec).output)), dir.path());
  spec.dir = dir.path() / "missing";
  spec.program = childProgram();
  spec.args = {"cwd"};
  // Calls runCommand directly, because runChild would record the expected failure as a failure of
  // the test.
  auto out = runCommand(spec);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("chdir"), std::string::npos) << out.error().message;
}

TEST(Launch, PipesBothWays) {
  LaunchSpec spec;
  spec.program = childProgram();
  spec.args = {"cat"};
  spec.input = StreamMode::kPipe;
  spec.output = StreamMode::kPipe;
  auto proc = launch(spec);
  ASSERT_TRUE(proc) << proc.error().message;
  ASSERT_TRUE(proc->input().write("line one\nline two\n"));
  // Closing gives the child its end of input. Without it the child would wait for more, its output
  // would stay open, and the loop below would not finish.
  proc->input().close();
  std::string got;
  char buf[256];
  for (;;) {
    auto n = proc->output().read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message;
    // A read of 0 bytes is the end of the stream; until then a read may return any part of the
    // text, so the pieces are joined.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "line one\nline two\n");
  EXPECT_TRUE(proc->wait()->success());
}

TEST(Launch, CollectsBothStreamsTogether) {
  auto out = runChild({"both"});
  EXPECT_NE(out.output.find("to-stdout"), std::string::npos);
  EXPECT_NE(out.output.find("to-stderr"), std::string::npos);
  EXPECT_TRUE(out.success());
  auto failed = runChild({"exit", "3"});
  // The command did run, so runChild accepts it; the nonzero code shows only in failure(), which
  // is checked before its message is read.
  ASSERT_TRUE(failed.failure());
  EXPECT_EQ(failed.failure()->message, "exit status 3");
}

TEST(Launch, OnlyTheStandardHandlesAreInherited) {
  TempDir dir;
  fs::path file = dir.path() / "secret.txt";
  // TRUE makes the handle inheritable, so only the way the child is launched can keep it out.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // An inheritable handle of the panel's that is not in the list.
  auto out = runChild({"write-handle", std::to_string(reinterpret_cast<std::uintptr_t>(h))});
  ::CloseHandle(h);
  // The handle's number means something in the child only if it was inherited. It must find it
  // closed, and the empty file confirms that nothing was written through it.
  EXPECT_EQ(trim(out.output), "closed");
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(Launch, ProgramsComeFromThePathNeverTheWorkingFolder) {
  TempDir dir;
  // A planted program in the working folder and in the panel's folder.
  fs::copy_file(childProgram(), dir.path() / "vq_planted.exe");
  std::error_code ec;
  fs::path oldCwd = fs::current_path();
  fs::current_path(dir.path());
  LaunchSpec spec;
  spec.program = "vq_planted";
  spec.args = {"exit", "0"};
  auto planted = launch(spec);
  // The working folder belongs to the whole process, so it is put back before the first assertion
  // that could leave the test.
  fs::current_path(oldCwd);
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().message.find("executable file not found"), std::string::npos);
  // The folder given to the child as its working folder is not searched for the program either.
  spec.dir = dir.path();
  EXPECT_FALSE(launch(spec));
  // Nor from the panel's own folder, which CreateProcessW would search first.
  const fs::path besideUs = executablePath()->parent_path() / "vq_planted_beside.exe";
  // Overwrites a copy that an interrupted run may have left behind.
  fs::copy_file(childProgram(), besideUs, fs::copy_options::overwrite_existing);
  spec.program = "vq_planted_beside";
  // With no working folder set, the program's presence beside the test's own executable is the
  // only thing that could make this start succeed.
  spec.dir.clear();
  EXPECT_FALSE(launch(spec));
  fs::remove(besideUs);
  // A bare system program is found, with or without its suffix.
  for (const char* name : {"cmd", "cmd.exe", "taskkill"}) {
    CommandSpec c;
    c.program = name;
    // /? makes each of these programs print its help and end.
    c.args = {"/?"};
    EXPECT_TRUE(runCommand(c)) << name;
  }
  // An explicit path is taken as it is.
  spec.program = dir.path() / "vq_planted.exe";
  // The file that was refused under its bare name starts when its full path is given.
  auto direct = launch(spec);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_TRUE(direct->wait()->success());
}

TEST(TreeKill, EndsTheChildAndItsGrandchild) {
  LaunchSpec spec;
  spec.program = childProgram();
  spec.args = {"tree", "60000"};
  spec.output = StreamMode::kPipe;
  spec.newProcessGroup = true;
  auto proc = launch(spec);
  ASSERT_TRUE(proc) << proc.error().message;
  // Reading this line blocks until the grandchild has been started, so the kill below meets a
  // complete tree.
  const std::string line = wintest::readLine(proc->output());
  ASSERT_FALSE(line.empty());
  int grandchild = std::stoi(line);
  ASSERT_TRUE(processAlive(grandchild));
  auto descendants = processDescendants(proc->pid());
  EXPECT_NE(std::find(descendants.begin(), descendants.end(), grandchild), descendants.end());

  auto st = killProcessTree(proc->pid());
  ASSERT_TRUE(st) << st.error().message;
  // The end of the grandchild is polled for by its pid, since only the direct child can be waited
  // for through proc.
  EXPECT_TRUE(eventually([&] { return !processAlive(proc->pid()) && !processAlive(grandchild); }));
  EXPECT_FALSE(proc->wait()->success());
  // Ending a process that is gone, or the panel itself, fails.
  EXPECT_FALSE(killProcessTree(proc->pid()));
  EXPECT_FALSE(killProcessTree(static_cast<int>(::GetCurrentProcessId())));
  // 0 must be refused as well, so a pid that was not set ends nothing.
  EXPECT_FALSE(killProcessTree(0));
}

TEST(RunCommand, TimeLimitEndsTheWholeTree) {
  CommandSpec spec;
  spec.program = childProgram();
  spec.args = {"tree", "60000"};
  // Far below the 60 seconds the tree would run, yet long enough for the child to start the
  // grandchild and print its pid.
  spec.timeout = 1500ms;
  auto out = runCommand(spec);
  // Running out of time is no error of runCommand itself: the result is there, with timedOut set
  // and the message in failure().
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->timedOut);
  ASSERT_TRUE(out->failure());
  EXPECT_EQ(out->failure()->message, "命令执行超时");
  // What the tree wrote before the end is kept: the grandchild's pid.
  int grandchild = std::atoi(out->output.c_str());
  // atoi gives 0 for text that is no number. That must stop the test, because processAlive(0) is
  // false and the check below would then pass without proving anything.
  ASSERT_GT(grandchild, 0) << out->output;
  EXPECT_TRUE(eventually([&] { return !processAlive(grandchild); }));
}

TEST(Launch, ProgramInAFolderWithBlanksAndChinese) {
  TempDir dir;
  // The u8 literal is read as UTF-8, so the folder's name does not depend on the system's code
  // page.
  fs::path folder = dir.path() / fs::path(u8"程序 目录");
  fs::create_directories(folder);
  fs::copy_file(childProgram(), folder / "child.exe");
  CommandSpec spec;
  spec.program = folder / "child.exe";
  spec.args = {"args", "a b"};
  // The same folder is also the working folder, so both the program's path and the folder carry
  // the blank and the Chinese letters.
  spec.dir = folder;
  auto out = runCommand(spec);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->output, "a b\n");
}

TEST(Handles, NotInheritableClearsTheFlag) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(event, &flags));
  // Shows that the flag was set to begin with; otherwise finding it clear afterwards would prove
  // nothing.
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  ASSERT_TRUE(setNotInheritable(reinterpret_cast<std::intptr_t>(event)));
  ASSERT_TRUE(::GetHandleInformation(event, &flags));
  EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);
  ::CloseHandle(event);
}

TEST(Launch, MissingProgramFails) {
  LaunchSpec spec;
  spec.program = "vq-no-such-program";
  auto r = launch(spec);
  ASSERT_FALSE(r);
  // The message must name the program that was looked for.
  EXPECT_NE(r.error().message.find("vq-no-such-program"), std::string::npos);
  spec.program = R"(C:\vq\missing\prog.exe)";
  EXPECT_FALSE(launch(spec));
  spec.program.clear();
  // An empty program name has to fail like a missing one instead of starting something else.
  EXPECT_FALSE(launch(spec));
}

// The interpreter gets a command with quotes as typed: the runtime's
// quoting would put backslashes before them, which cmd.exe keeps.
TEST(Interpreter, CommandWithQuotesRunsAsTyped) {
  TempDir dir;
  // echo prints its text with the quotes and both blanks and sends it into a file whose name holds
  // a blank; type then prints the file back. Both steps need their quotes to reach cmd.exe
  // unchanged.
  CommandSpec spec = interpreterCommand(R"(echo "a  b"> "out file.txt"& type "out file.txt")");
  spec.dir = dir.path();
  auto out = runCommand(spec);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(trim(out->output), "\"a  b\"");
}

// Output past the limit is read and dropped, and the run says so.
TEST(RunCommand, OutputLimitKeepsTheFirstBytes) {
  // 200 lines of ten digits and a line end come to 2400 bytes, far more than the limit of 100. A
  // single % is right on a command line; a batch file would need two.
  CommandSpec spec = interpreterCommand("for /L %i in (1,1,200) do @echo 0123456789");
  spec.outputLimit = 100;
  auto out = runCommand(spec);
  ASSERT_TRUE(out) << out.error().message;
  // Exactly the limit, so the piece that crosses it is cut and not kept or dropped whole.
  EXPECT_EQ(out->output.size(), 100u);
  EXPECT_TRUE(out->truncated);
}

}  // namespace
}  // namespace vq::platform
