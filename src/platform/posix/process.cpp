#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/file.h"
#include "platform/os.h"
#include "platform/posix/account_ids.h"
#include "platform/posix/procfs.h"

extern char** environ;

namespace vq::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysErrorText("pipe", "", errno));
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return ok();
}

std::string_view envName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> buildEnvironment(
    const std::optional<std::vector<std::string>>& base,
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env = base ? *base : programEnvironment();
  if (overrides.empty()) return env;
  // A name given twice takes its last value.
  std::map<std::string_view, std::string_view> replaced;
  for (const auto& [name, value] : overrides) replaced[name] = value;
  std::vector<std::string> out;
  for (auto& entry : env) {
    if (!replaced.contains(envName(entry))) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) {
    auto it = replaced.find(name);
    if (it == replaced.end()) continue;  // already written
    out.push_back(fmt::format("{}={}", name, it->second));
    replaced.erase(it);
  }
  return out;
}

ExitStatus decodeWaitStatus(int raw) {
  ExitStatus st;
  if (WIFEXITED(raw)) {
    st.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    st.code = -1;
    st.signal = WTERMSIG(raw);
  }
  return st;
}

// What the child of a launch does between fork and exec: where its
// standard handles come from (-1 keeps the panel's), its folder, its
// session and the account it changes to.
struct ChildSetup {
  int input = -1;
  int output = -1;
  const char* dir = nullptr;
  bool newSession = false;
  const AccountIds* account = nullptr;
};

// Why the child could not execute, reported through a close-on-exec pipe
// that the successful exec closes unwritten.
struct ChildFailure {
  int step = 0;  // 0 chdir, 1 changing the account, 2 exec
  int err = 0;
};

// Only async-signal-safe calls: the panel's other threads are gone in the
// child, and whatever locks they held stay taken.
// A standard handle from fd: one that is already in place only loses its
// close-on-exec flag.
void putHandle(int fd, int target) {
  if (fd == target) {
    (void)::fcntl(target, F_SETFD, 0);
  } else {
    (void)::dup2(fd, target);
  }
}

[[noreturn]] void runChild(const ChildSetup& c, int report, const char* program, bool search,
                           char* const* argv, char* const* envp) {
  // Out of the way of the standard handles, should the panel have none.
  if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  const auto failed = [report](int step) {
    const ChildFailure f{step, errno};
    (void)!::write(report, &f, sizeof f);
    ::_exit(127);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (c.newSession) (void)::setsid();
  if (c.input >= 0) putHandle(c.input, 0);
  if (c.output >= 0) {
    putHandle(c.output, 1);
    putHandle(c.output, 2);
  }
  if (c.dir && ::chdir(c.dir) != 0) failed(0);
  (void)::close_range(3, static_cast<unsigned>(report) - 1, 0);
  (void)::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  if (c.account) {
    const AccountIds& a = *c.account;
    if (::setgroups(a.groups.size(), a.groups.data()) != 0 || ::setgid(a.gid) != 0 ||
        ::setuid(a.uid) != 0) {
      failed(1);
    }
  }
  if (search) {
    ::execvpe(program, argv, envp);
  } else {
    ::execve(program, argv, envp);
  }
  failed(2);
  ::_exit(127);
}

// posix_spawn cannot change the child's account, so a launch that does
// forks and executes by hand, with the same handles, folder and session.
Result<pid_t> spawnAs(const ChildSetup& setup, const std::string& program, bool search,
                      char* const* argv, char* const* envp, const fs::path& dir) {
  Fd reportRead, reportWrite;
  if (auto st = makePipe(reportRead, reportWrite); !st) return fail(st.error());
  const pid_t pid = ::fork();
  if (pid < 0) return fail(sysErrorText("fork", program, errno));
  if (pid == 0) runChild(setup, reportWrite.fd, program.c_str(), search, argv, envp);
  reportWrite.reset();
  ChildFailure f{};
  ssize_t got = 0;
  do {
    got = ::read(reportRead.fd, &f, sizeof f);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return pid;
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  switch (f.step) {
    case 0:
      return fail(sysErrorText("chdir", dir, f.err));
    case 1:
      return fail(sysErrorText("setuid", program, f.err));
    default:
      return fail(sysErrorText("exec", program, f.err));
  }
}

// Parent pid of every process in /proc.
std::multimap<int, int> childrenByParent() {
  std::multimap<int, int> children;
  for (int pid : procfs::allPids()) {
    auto fields = procfs::statFields(pid);
    if (!fields) continue;
    if (auto ppid = procfs::parseNumber<int>((*fields)[procfs::kParent])) {
      children.emplace(*ppid, pid);
    }
  }
  return children;
}

std::vector<int> descendantsOf(const std::multimap<int, int>& children,
                               const std::set<int>& roots) {
  std::vector<int> out;
  std::set<int> seen(roots.begin(), roots.end());
  std::vector<int> todo(roots.begin(), roots.end());
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      if (seen.insert(it->second).second) {
        out.push_back(it->second);
        todo.push_back(it->second);
      }
    }
  }
  return out;
}

Result<ExitStatus> waitPid(int pid, bool block, bool& ended) {
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(fmt::format("wait {}: {}", pid, std::strerror(errno)));
    ended = r == pid;
    return ended ? decodeWaitStatus(raw) : ExitStatus{};
  }
}

// The names the exit line uses for the usual ending signals.
constexpr std::pair<int, std::string_view> kSignalNames[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
};

}  // namespace

std::string ExitStatus::text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  for (const auto& [number, name] : kSignalNames) {
    if (number == signal) return fmt::format("signal: {}", name);
  }
  return fmt::format("signal: signal {}", signal);
}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

void Pipe::close() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

Result<std::size_t> Pipe::read(char* buf, std::size_t size) {
  if (!valid()) return fail("read on a closed pipe");
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(fmt::format("read pipe: {}", std::strerror(errno)));
  }
}

Status Pipe::write(std::string_view data) {
  if (!valid()) return fail("write on a closed pipe");
  // A reader that has ended (a dead shell) must give an error here, never
  // the signal that ends the panel, whatever the process does with it: it
  // is held back for this thread and a pending one taken away.
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  Status st = ok();
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (err == EPIPE) {
        timespec none{};
        while (::sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
        }
      }
      st = fail(fmt::format("write pipe: {}", std::strerror(err)));
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return st;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)),
      handle_(std::exchange(o.handle_, -1)),
      status_(std::move(o.status_)),
      input_(std::move(o.input_)),
      output_(std::move(o.output_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, 0);
    handle_ = std::exchange(o.handle_, -1);
    status_ = std::move(o.status_);
    input_ = std::move(o.input_);
    output_ = std::move(o.output_);
  }
  return *this;
}

Process::~Process() = default;

Result<ExitStatus> Process::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("wait: no process");
  bool ended = false;
  auto st = waitPid(pid_, true, ended);
  if (!st) return st;
  status_ = *st;
  return *st;
}

Result<std::optional<ExitStatus>> Process::tryWait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("wait: no process");
  bool ended = false;
  auto st = waitPid(pid_, false, ended);
  if (!st) return fail(st.error());
  if (ended) status_ = *st;
  return status_;
}

Result<std::optional<ExitStatus>> Process::waitFor(std::chrono::milliseconds limit) {
  auto st = tryWait();
  if (!st || *st || limit.count() <= 0) return st;
  // A pidfd turns readable when the child ends, so the wait costs nothing
  // meanwhile; without one (old kernels) the child is looked at in steps.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(limit.count()));
    ::close(fd);
    return tryWait();
  }
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
    st = tryWait();
    if (!st || *st || Clock::now() >= deadline) return st;
  }
}

Result<Process> launch(const LaunchSpec& spec) {
  if (spec.program.empty()) return fail("exec: no program given");
  std::string program = spec.program.string();
  bool search = program.find('/') == std::string::npos;
  // The child changes folder before it executes, so a relative program path
  // is made absolute against the panel's folder first.
  if (!search && spec.program.is_relative()) program = fs::absolute(spec.program).string();

  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText = buildEnvironment(spec.environment, spec.envOverrides);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd inRead, inWrite, outRead, outWrite, outFile;
  if (spec.input == StreamMode::kPipe) {
    if (auto st = makePipe(inRead, inWrite); !st) return fail(st.error());
  }
  if (spec.output == StreamMode::kPipe) {
    if (auto st = makePipe(outRead, outWrite); !st) return fail(st.error());
  } else if (spec.output == StreamMode::kAppendFile) {
    outFile.fd = ::open(spec.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (outFile.fd < 0) return fail(sysErrorText("open", spec.outputFile, errno));
  }

  // The parent's ends of the pipes go to the started child's object.
  const auto started = [&](pid_t pid) {
    Process proc;
    proc.pid_ = pid;
    if (spec.input == StreamMode::kPipe) proc.input_ = Pipe(inWrite.release());
    if (spec.output == StreamMode::kPipe) proc.output_ = Pipe(outRead.release());
    return proc;
  };
  int outFd = spec.output == StreamMode::kPipe ? outWrite.fd : outFile.fd;
  if (!spec.runAs.empty() && ::geteuid() == 0) {
    auto account = accountIds(spec.runAs);
    if (!account) return fail(account.error());
    Fd nullIn, nullOut;
    ChildSetup setup{.dir = spec.dir.empty() ? nullptr : spec.dir.c_str(),
                     .newSession = spec.newProcessGroup,
                     .account = &*account};
    if (spec.input == StreamMode::kPipe) {
      setup.input = inRead.fd;
    } else if (spec.input != StreamMode::kInherit) {
      nullIn.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      setup.input = nullIn.fd;
    }
    if (spec.output == StreamMode::kNull) {
      nullOut.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      setup.output = nullOut.fd;
    } else if (spec.output != StreamMode::kInherit) {
      setup.output = outFd;
    }
    auto pid = spawnAs(setup, program, search, argv.data(), envp.data(), spec.dir);
    if (!pid) return fail(pid.error());
    return started(*pid);
  }

  Fd lowDescriptor3;
  int descriptor3 = static_cast<int>(spec.descriptor3);
  if (descriptor3 >= 0 && descriptor3 < 3) {
    // A panel started without standard handles: out of their way first.
    lowDescriptor3.fd = ::fcntl(descriptor3, F_DUPFD_CLOEXEC, 3);
    if (lowDescriptor3.fd < 0) return fail(sysErrorText("fcntl", program, errno));
    descriptor3 = lowDescriptor3.fd;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (spec.input) {
    case StreamMode::kNull:
    case StreamMode::kAppendFile:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case StreamMode::kPipe:
      posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
      break;
    case StreamMode::kInherit:
      break;
  }
  switch (spec.output) {
    case StreamMode::kNull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      break;
    case StreamMode::kPipe:
    case StreamMode::kAppendFile:
      posix_spawn_file_actions_adddup2(&actions, outFd, 1);
      posix_spawn_file_actions_adddup2(&actions, outFd, 2);
      break;
    case StreamMode::kInherit:
      break;
  }
  // After the standard handles, which may have been made from a descriptor 3.
  if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
  // Nothing but the three standard descriptors (and the one given as 3)
  // reaches the child, even a descriptor that some library opened without
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, descriptor3 >= 0 ? 4 : 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.newProcessGroup) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = 0;
  int err = search
                ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    if (err == ENOENT && !spec.dir.empty() && !fs::is_directory(spec.dir)) {
      return fail(sysErrorText("chdir", spec.dir, err));
    }
    return fail(sysErrorText("exec", program, err));
  }
  return started(pid);
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  auto fields = procfs::statFields(pid);
  if (!fields) {
    // Without /proc, fall back to the signal test, which cannot see zombies.
    if (fs::exists("/proc/self/stat")) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }
  const std::string& state = (*fields)[procfs::kState];
  return !(state == "Z" || state == "X" || state == "x");
}

Result<std::uint64_t> processStartTime(int pid) {
  auto fields = pid > 0 ? procfs::statFields(pid) : std::nullopt;
  if (!fields) return failf("进程 {} 不存在", pid);
  auto start = procfs::parseNumber<std::uint64_t>((*fields)[procfs::kStartTime]);
  if (!start) return failf("进程 {} 的启动时间无法读取", pid);
  return *start;
}

Result<std::chrono::milliseconds> processAge(int pid) {
  auto start = processStartTime(pid);
  if (!start) return fail(start.error());
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  const auto started = std::chrono::milliseconds(*start * 1000 / static_cast<std::uint64_t>(ticks));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(timeSinceBoot());
  return now > started ? now - started : std::chrono::milliseconds(0);
}

std::vector<int> processDescendants(int pid) {
  return descendantsOf(childrenByParent(), {pid});
}

std::vector<int> processChildren(int pid) {
  // Each thread's children are listed under it; a kernel built without the
  // list has no such file, and the scan of every process answers instead.
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  std::vector<int> out;
  bool listed = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    if (!in) continue;
    listed = true;
    for (int child; in >> child;) out.push_back(child);
  }
  if (listed || !processAlive(pid)) return out;
  const auto children = childrenByParent();
  auto [first, last] = children.equal_range(pid);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

Status killProcessTree(int pid) {
  if (pid <= 1 || pid == ::getpid()) return failf("拒绝结束进程 {}", pid);
  if (!processAlive(pid)) return failf("进程 {} 不存在", pid);
  // Stop the whole tree first and look again until no new descendant turns
  // up, so that no process can fork a survivor between the scan and the kill.
  std::set<int> frozen{pid};
  ::kill(pid, SIGSTOP);
  for (int round = 0; round < 100; ++round) {
    bool grew = false;
    for (int child : descendantsOf(childrenByParent(), frozen)) {
      if (child == ::getpid()) continue;
      ::kill(child, SIGSTOP);
      grew |= frozen.insert(child).second;
    }
    if (!grew) break;
  }
  for (int p : frozen) ::kill(p, SIGKILL);
  return ok();
}

Status setNotInheritable(std::intptr_t handle) {
  int fd = static_cast<int>(handle);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return fail(fmt::format("fcntl {}: {}", fd, std::strerror(errno)));
  }
  return ok();
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

namespace {

LaunchSpec launchSpecOf(const CommandSpec& spec) {
  LaunchSpec ls;
  ls.program = spec.program;
  ls.args = spec.args;
  ls.commandLine = spec.commandLine;
  ls.dir = spec.dir;
  ls.environment = spec.environment;
  ls.envOverrides = spec.envOverrides;
  ls.window = spec.window;
  ls.input = StreamMode::kNull;
  ls.output = StreamMode::kPipe;
  ls.newProcessGroup = spec.ownProcessGroup;
  return ls;
}

// A group past its time limit asked to end: SIGTERM, then its output is
// read until the leader has ended or grace has passed. The leader is not
// reaped here, so its id (the group's) stays its own for the kill after.
// What the tree held before the signal is ended afterwards too: a process
// that left the group (setsid) is no longer the leader's once it has gone.
void askGroupToEnd(Process& proc, int fd, const CommandSpec& spec, CommandOutput& out, bool& eof) {
  std::vector<std::pair<int, std::uint64_t>> tree;
  for (int pid : processDescendants(proc.pid())) {
    if (auto started = processStartTime(pid)) tree.emplace_back(pid, *started);
  }
  if (::killpg(proc.pid(), SIGTERM) == 0) {
    const auto until = Clock::now() + spec.stopGrace;
    char buf[4096];
    while (Clock::now() < until) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(proc.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid != 0)
        break;
      if (eof) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        keepOutput(out, spec.outputLimit, {buf, static_cast<std::size_t>(n)});
      } else if (n == 0 || errno != EINTR) {
        eof = true;
      }
    }
  }
  for (const auto& [pid, started] : tree) {
    auto now = processStartTime(pid);
    if (now && *now == started) (void)::kill(pid, SIGKILL);
  }
}

// The run of a started program to its end or its time limit, counted from now.
Result<CommandOutput> collectOutput(Process& proc, const CommandSpec& spec) {
  const bool limited = spec.timeout.count() > 0;
  const auto deadline = Clock::now() + spec.timeout;
  CommandOutput out;
  int fd = static_cast<int>(proc.output().nativeHandle());
  bool eof = false;
  Clock::time_point eofAt;
  std::optional<Clock::time_point> exitedAt;
  char buf[16384];
  while (!eof || !exitedAt) {
    auto now = Clock::now();
    // Once the program itself has ended, only the reading is cut short.
    const bool stopAsked = spec.stop.stop_requested();
    if (exitedAt &&
        (now - *exitedAt >= spec.exitGrace || (limited && now >= deadline) || stopAsked))
      break;
    if ((limited && now >= deadline) || stopAsked) {
      out.timedOut = !stopAsked;
      out.stopped = stopAsked;
      if (spec.ownProcessGroup && spec.stopGrace.count() > 0) {
        CommandSpec asked = spec;
        if (stopAsked) asked.stopGrace = std::min(spec.stopGrace, kStopRequestGrace);
        askGroupToEnd(proc, fd, asked, out, eof);
      }
      (void)killProcessTree(proc.pid());
      if (spec.ownProcessGroup) (void)::killpg(proc.pid(), SIGKILL);
      break;
    }
    // After the end of its output a program is usually gone at once: a
    // short step keeps a quick command (a configuration test before each
    // save) from waiting for the step instead. One that lives on without
    // its output (a script that sent it elsewhere) is looked at less often.
    auto step = std::chrono::milliseconds(!eof                                          ? 100
                                          : now - eofAt < std::chrono::milliseconds(50) ? 1
                                                                                        : 50);
    if (limited) {
      step = std::min(step, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    if (!eof) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(step.count()));
      if (r > 0) {
        auto n = proc.output().read(buf, sizeof buf);
        if (!n || *n == 0) {
          eof = true;
          eofAt = Clock::now();
        } else {
          keepOutput(out, spec.outputLimit, {buf, *n});
        }
      }
    } else {
      std::this_thread::sleep_for(step);
    }
    if (!exitedAt) {
      auto st = proc.tryWait();
      if (st && *st) exitedAt = Clock::now();
    }
  }
  if (out.timedOut || out.stopped) {
    // Keep what the ended tree had written before it died.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      keepOutput(out, spec.outputLimit, {buf, static_cast<std::size_t>(n)});
    }
  }
  // A program the run left behind holding the output until the limit. The
  // group outlives its reaped leader while a member lives, so its id
  // cannot have passed to anyone else.
  if (spec.ownProcessGroup && ((limited && Clock::now() >= deadline) || out.stopped))
    (void)::killpg(proc.pid(), SIGKILL);
  proc.output().close();
  auto st = proc.wait();
  if (!st) return fail(st.error());
  out.status = *st;
  return out;
}

// What a prepared process runs until its moment: it says it is ready (one
// byte, which the panel takes before any output of the program), waits for
// a line on descriptor 3 and then becomes the program ($0 and the arguments
// after it), without the pipe. The end of the pipe without a line (the
// panel gone) ends it without running anything. The variable read into is
// the shell's own, not exported, so the program never sees it.
constexpr std::string_view kGateScript =
    "printf R; read -r vq_gate <&3 || exit 0; exec 3<&- \"$0\" \"$@\"";
// A script of the gate's own shell (`/bin/sh -- <path>`, as scriptInvocation
// gives it) is read by the waiting shell itself instead ($0 its path, no
// arguments, as there): the moment then costs the run no program start, so
// a thousand runs due together begin their scripts within a fraction of a
// second rather than behind a thousand starts of a shell. What the script
// sees is the same; the shell's error lines name it a second time (as the
// file being read), after the line number.
constexpr std::string_view kGateSourceScript =
    "printf R; read -r vq_gate <&3 || exit 0; exec 3<&-; unset vq_gate; . \"$0\"";
constexpr char kGateReady = 'R';
constexpr std::string_view kGateShell = "/bin/sh";
// How long a prepared process may take to reach its gate.
constexpr std::chrono::seconds kGateReadyLimit{10};

// Prepared processes waiting now. Each holds two of the panel's
// descriptors (its gate and its output) before its run would; together
// they may hold a quarter of the descriptors the panel may open.
std::atomic<std::size_t> gatesWaiting{0};

std::size_t gateLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return static_cast<std::size_t>(limit.rlim_cur) / 8;
}

// Whether the program is the gate's shell running one script by its full
// path, which the gate can read itself.
bool readsItself(const CommandSpec& spec) {
  return spec.program == kGateShell && spec.args.size() == 2 && spec.args[0] == "--" &&
         std::filesystem::path(spec.args[1]).is_absolute();
}

// Waits for the gate's byte on the process's output.
Status awaitGate(Process& proc) {
  const int fd = static_cast<int>(proc.output().nativeHandle());
  const auto deadline = Clock::now() + kGateReadyLimit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("the prepared process did not get ready");
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail("the prepared process did not get ready");
    char c = 0;
    auto n = proc.output().read(&c, 1);
    if (!n || *n != 1 || c != kGateReady)
      return fail("the prepared process ended before it was ready");
    return ok();
  }
}

}  // namespace

Result<CommandOutput> runCommand(const CommandSpec& spec) {
  auto proc = launch(launchSpecOf(spec));
  if (!proc) return fail(proc.error());
  return collectOutput(*proc, spec);
}

Result<PreparedCommand> prepareCommand(const CommandSpec& spec) {
  // The gate executes the program by its path: one the launch would search
  // for, or one that is not there to execute, is started at its moment
  // instead, so that its failure reads as runCommand's.
  if (!spec.program.is_absolute()) return fail(sysErrorText("exec", spec.program, ENOENT));
  if (::access(spec.program.c_str(), X_OK) != 0) {
    return fail(sysErrorText("exec", spec.program, errno));
  }
  if (gatesWaiting.load() >= gateLimit()) {
    return fail("too many prepared processes for the descriptor limit");
  }
  PreparedCommand prepared(spec);
  Fd gateRead, gateWrite;
  if (auto st = makePipe(gateRead, gateWrite); !st) return fail(st.error());
  LaunchSpec ls = launchSpecOf(spec);
  ls.program = kGateShell;
  if (readsItself(spec)) {
    ls.args = {"-c", std::string(kGateSourceScript), spec.args[1]};
  } else {
    ls.args = {"-c", std::string(kGateScript), spec.program.string()};
    ls.args.insert(ls.args.end(), spec.args.begin(), spec.args.end());
  }
  ls.descriptor3 = gateRead.fd;
  auto proc = launch(ls);
  if (!proc) return fail(proc.error());
  prepared.process_ = std::move(*proc);
  prepared.gate_ = Pipe(gateWrite.release());
  ++gatesWaiting;
  // Dropped on failure, which ends the process.
  if (auto st = awaitGate(prepared.process_); !st) return fail(st.error());
  return prepared;
}

void PreparedCommand::closeGate() {
  if (!gate_.valid()) return;
  gate_.close();
  --gatesWaiting;
}

void PreparedCommand::release() {
  if (releasedAt_ || done_) return;
  releasedAt_ = Clock::now();
  gone_ = !gate_.valid() || !gate_.write("\n").has_value();
  closeGate();
}

Result<CommandOutput> PreparedCommand::run(std::chrono::milliseconds timeout,
                                           std::stop_token stop) {
  if (done_) return fail("run: the prepared command has run");
  release();
  done_ = true;
  spec_.timeout = timeout;
  spec_.stop = std::move(stop);
  Process proc = std::move(process_);
  if (gone_) {
    // Ended from outside while it waited: collected, and started afresh.
    if (proc.pid() > 0) {
      (void)::kill(proc.pid(), SIGKILL);
      (void)proc.wait();
    }
    return runCommand(spec_);
  }
  return collectOutput(proc, spec_);
}

void PreparedCommand::cancel() {
  if (done_) return;
  done_ = true;
  closeGate();
  Process proc = std::move(process_);
  if (proc.pid() <= 0) return;
  if (releasedAt_ && !gone_) {
    // A run given up after its start: the program and what it started.
    (void)killProcessTree(proc.pid());
    if (spec_.ownProcessGroup) (void)::killpg(proc.pid(), SIGKILL);
  } else {
    // Still at its gate, it has started nothing that could outlive it.
    (void)::kill(proc.pid(), SIGKILL);
  }
  (void)proc.wait();
}

}  // namespace vq::platform
