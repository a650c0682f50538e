#pragma once
// Child processes: launch, wait, liveness, tree kill and a command runner
// with a time limit. One interface for both systems; the POSIX side lives in
// posix/process.cpp, the Windows side fills the same declarations.
//
// Every file and socket the panel opens is close-on-exec, and a launch
// passes the child nothing but its standard handles, so a component never
// inherits the panel's listener or another child's log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace vq::platform {

namespace fs = std::filesystem;

// Window settings of a Windows launch; POSIX ignores them.
enum class WindowMode {
  kDefault,         // no window settings (the panel's restarted copy, taskkill of the service host)
  kHidden,          // start-up information asks for a hidden window
  kHiddenNoWindow,  // hidden window plus the no-window creation flag (components, probes)
};

// Where a child's standard input or output goes.
enum class StreamMode {
  kInherit,     // the panel's own handle
  kNull,        // the null device
  kAppendFile,  // output only: appended to LaunchSpec::outputFile (created 0644)
  kPipe,        // a pipe whose other end the Process holds
};

struct LaunchSpec {
  fs::path program{};  // a bare name ("taskkill") is searched on PATH
  std::vector<std::string> args{};
  // Windows: the command line the child receives, used as given in place of
  // program and args quoted by the runtime rules (for programs that read
  // their command line in a way of their own, cmd.exe). POSIX ignores it.
  std::optional<std::string> commandLine{};
  fs::path dir{};  // working folder; empty keeps the panel's
  // The whole environment as "NAME=value" entries; unset means
  // programEnvironment(), never the panel's whole one.
  std::optional<std::vector<std::string>> environment{};
  // Laid over the environment above: a name given here
  // replaces the variable of the same name (case-insensitively on Windows).
  std::vector<std::pair<std::string, std::string>> envOverrides{};
  StreamMode input = StreamMode::kNull;
  StreamMode output = StreamMode::kInherit;  // standard output and standard error together
  fs::path outputFile{};                     // for StreamMode::kAppendFile
  // POSIX: a session of its own (so terminal signals of the panel's group
  // never reach it). Windows: CREATE_NEW_PROCESS_GROUP.
  bool newProcessGroup = false;
  bool newConsole = false;  // Windows: CREATE_NEW_CONSOLE; POSIX ignores it
  WindowMode window = WindowMode::kHiddenNoWindow;
  // POSIX, when the panel runs as root: the account the child runs as (its
  // user, group and supplementary groups; see site_account.h); the launch
  // fails when it does not exist. Empty: the panel's own. Windows ignores it.
  std::string runAs{};
  // POSIX: a descriptor the child receives as its descriptor 3 (the pipe a
  // prepared command waits on); -1 passes none. Not with runAs. Windows
  // ignores it.
  std::intptr_t descriptor3 = -1;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code; -1 when ended by a signal
  int signal = 0;  // POSIX: the ending signal, else 0
  bool success() const { return code == 0 && signal == 0; }
  // "exit status 1", "signal: killed": the text a component's exit line carries.
  std::string text() const;
};

// One end of a pipe to a child. Blocking; movable, closes itself.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(std::intptr_t handle) : handle_(handle) {}
  Pipe(Pipe&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }

  bool valid() const { return handle_ != kInvalid; }
  // Reads what is there, up to size bytes; 0 at the end of the stream.
  Result<std::size_t> read(char* buf, std::size_t size);
  // Writes all of data.
  Status write(std::string_view data);
  void close();
  // The file descriptor (POSIX) or HANDLE (Windows), for event loops.
  std::intptr_t nativeHandle() const { return handle_; }

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
};

// A started child. Dropping the object neither waits nor kills: components
// outlive the panel on purpose. Exactly one owner should wait() for it, so
// that it does not stay a zombie on POSIX.
class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int pid() const { return pid_; }
  // Blocks until the child has ended; a second call answers the same status.
  Result<ExitStatus> wait();
  // The status when the child has ended, else nothing; never blocks.
  Result<std::optional<ExitStatus>> tryWait();
  // Waits up to limit for the child to end: its status, or nothing while it
  // still runs. A watcher that must be able to give up waits with this.
  Result<std::optional<ExitStatus>> waitFor(std::chrono::milliseconds limit);

  Pipe& input() { return input_; }    // valid with StreamMode::kPipe input
  Pipe& output() { return output_; }  // valid with StreamMode::kPipe output

 private:
  friend Result<Process> launch(const LaunchSpec& spec);
  int pid_ = 0;
  std::intptr_t handle_ = -1;  // Windows process handle; unused on POSIX
  std::optional<ExitStatus> status_;
  Pipe input_;
  Pipe output_;
};

// Starts a child. The error names the program and the system's reason.
Result<Process> launch(const LaunchSpec& spec);

// True while the process exists and has not ended; a zombie counts as ended.
bool processAlive(int pid);

// An opaque value that changes when a pid is reused: the process's start
// time (clock ticks since boot on Linux, creation time on Windows). Compare
// it with a value taken earlier to tell a component from a newcomer with
// the same pid. Fails when the process does not exist.
Result<std::uint64_t> processStartTime(int pid);

// How long ago the process started, to the system's resolution (10 ms on
// Linux). Fails when the process does not exist.
Result<std::chrono::milliseconds> processAge(int pid);

// The pids of the process's children, grandchildren and so on (not pid itself).
std::vector<int> processDescendants(int pid);

// The pids of the process's own children only. Cheaper than the
// descendants on Linux, where the kernel lists them without a read of
// every process, so it can be asked every few milliseconds.
std::vector<int> processChildren(int pid);

// Ends the process and every descendant by force, like `taskkill /PID n /T /F`.
// Fails when no such process runs.
Status killProcessTree(int pid);

// Keeps a descriptor (POSIX) or handle (Windows) out of every child, for
// handles a library opens inheritable (Boost.Asio's sockets on Linux). A
// launch passes only the standard handles in any case; this also covers
// programs started by other means.
Status setNotInheritable(std::intptr_t handle);

// The panel's own environment as "NAME=value" entries: only a new copy of
// the panel itself is given it whole.
std::vector<std::string> currentEnvironment();

// What of an environment a program the panel runs inherits (a component, a
// task's script, a host tool, the terminal's shell): the variables a
// program of the system needs to run (the search path, the locale, the
// time zone, the temporary folder; on Windows also the system's folders and
// the profile), nothing else. The panel's own settings (VQ_ADMIN_PASSWORD
// and the rest) would reach site code, which can read its process's
// environment. Names compare without regard to case on Windows.
std::vector<std::string> programEnvironmentOf(const std::vector<std::string>& panel, bool windows);
// The same of currentEnvironment() on this system.
std::vector<std::string> programEnvironment();

// A run of a program to its end, with standard output and standard error
// collected together.
struct CommandSpec {
  fs::path program{};
  std::vector<std::string> args{};
  std::optional<std::string> commandLine{};  // as LaunchSpec::commandLine
  fs::path dir{};
  std::optional<std::vector<std::string>> environment{};
  std::vector<std::pair<std::string, std::string>> envOverrides{};
  WindowMode window = WindowMode::kHiddenNoWindow;
  // Zero or less: no limit. When it passes, the whole process tree is ended.
  std::chrono::milliseconds timeout{0};
  // POSIX: the program leads a session and process group of its own, so
  // that a `kill 0` in it reaches only its own processes, and a time limit
  // that passes while the run goes on ends that whole group, orphans that
  // left the tree included. Windows ignores it: the tree kill covers it.
  bool ownProcessGroup = false;
  // Bytes of output kept at most (0: all); the rest is read and dropped,
  // so a program that prints without end costs no more memory than this.
  std::size_t outputLimit = 0;
  // How long the output is still read after the program itself has ended,
  // for a background process it left holding the output open (never past
  // the time limit).
  std::chrono::milliseconds exitGrace{2000};
  // POSIX, with ownProcessGroup: when the time limit passes, the group is
  // sent SIGTERM and given this long to end by itself (a script's trap
  // removes what it left half-written) before the tree is killed. Zero:
  // killed at once, as Windows always does.
  std::chrono::milliseconds stopGrace{0};
  // A stop asked for here ends the run as its time limit would (within a
  // tenth of a second), with at most kStopRequestGrace of stopGrace: the
  // panel stopping, or the run's task deleted, waits for no more.
  std::stop_token stop{};
};

inline constexpr std::chrono::milliseconds kStopRequestGrace{1000};

struct CommandOutput {
  std::string output;  // standard output and standard error, interleaved
  ExitStatus status;
  bool timedOut = false;
  bool stopped = false;    // CommandSpec::stop ended it (timedOut is not set then)
  bool truncated = false;  // output passed CommandSpec::outputLimit
  bool success() const { return !timedOut && status.success(); }
  // Nothing on success, else the failure ("exit status 2", "signal: killed",
  // "命令执行超时" when the time limit ended it, "命令已被中止" when a stop
  // asked for did).
  std::optional<Error> failure() const;
};

// Appends bytes to out.output up to limit (0: no limit), marking the rest
// dropped; the runners of both systems gather through it.
void keepOutput(CommandOutput& out, std::size_t limit, std::string_view bytes);

// Runs the program to its end (or to the time limit). Fails only when the
// program cannot be started; a nonzero exit is in the answer.
Result<CommandOutput> runCommand(const CommandSpec& spec);

// A run of a program made ready ahead of its moment, so that many runs due
// at one moment cost that moment little more than a write each: a process
// made at the moment competes for the processors with every other one made
// then, and the thread that would make it with the runs already begun.
//
// POSIX: the process is made at once, with the folder, environment, session
// and output runCommand gives it, and is /bin/sh waiting on a pipe of its
// own; release() lets it execute the program in its place, or read the
// script itself when the program is /bin/sh with one script (the same pid,
// session and descriptors; the environment as the shell passes it on, which
// is what a shell script's interpreter sees anyway: PWD set, names a shell
// variable cannot have left out). Windows: nothing is made ahead
// (prepareCommand fails), so every run starts at its moment as before.
//
// release() may be called on one thread and run() on another, when the
// second is ordered after the first (by a lock both take).
class PreparedCommand {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  PreparedCommand(PreparedCommand&&) noexcept = default;
  PreparedCommand& operator=(PreparedCommand&& other) noexcept;
  PreparedCommand(const PreparedCommand&) = delete;
  PreparedCommand& operator=(const PreparedCommand&) = delete;
  ~PreparedCommand() { cancel(); }

  // The waiting process; 0 when there is none (after run or cancel).
  int pid() const { return process_.pid(); }
  // Lets the program begin now, without waiting for it. Once; later calls
  // do nothing.
  void release();
  // When release() was called, if it was.
  std::optional<SteadyTime> releasedAt() const { return releasedAt_; }
  // Runs the program to its end as runCommand does, released first if it
  // was not, with the time limit (zero or less: none) counted from now and
  // the stop of CommandSpec::stop. A process that had gone before its
  // release (ended from outside) is replaced by a start as runCommand's.
  // Once only: a second call fails.
  Result<CommandOutput> run(std::chrono::milliseconds timeout, std::stop_token stop = {});
  // Ends the process and collects it, so that nothing of it is left: before
  // the release the program never runs; after it (a run given up) the
  // program is ended with its group. Does nothing after run().
  void cancel();

 private:
  friend Result<PreparedCommand> prepareCommand(const CommandSpec& spec);
  explicit PreparedCommand(CommandSpec spec) : spec_(std::move(spec)) {}
  void closeGate();

  CommandSpec spec_;
  Process process_;  // POSIX: waiting for gate_
  Pipe gate_;        // POSIX: the write end; a line on it lets the process go
  std::optional<SteadyTime> releasedAt_;
  bool gone_ = false;  // POSIX: the process had ended when it was released
  bool done_ = false;  // run or cancelled
};

// Makes the run ready (see PreparedCommand); on POSIX it returns once the
// process waits. Fails when the process cannot be made, or when so many
// wait already that they would crowd the panel's own descriptors (they may
// hold a quarter of its limit, two each): a run started at its moment then
// says why, as runCommand does.
Result<PreparedCommand> prepareCommand(const CommandSpec& spec);

}  // namespace vq::platform
