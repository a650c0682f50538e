#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/win32/process_tree.h"
#include "platform/win32/wide.h"
#include "platform/wincmd.h"

namespace vq::platform {

namespace {

using Clock = std::chrono::steady_clock;
using win::Handle;
using win::openDescendants;
using win::startTimeOf;
using win::TreeMember;

HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

std::string pathText(const fs::path& p) {
  return win::fromWide(p.native());
}

// Environment names compare without regard to case on Windows.
std::wstring upperName(std::string_view name) {
  std::wstring w = win::toWide(name);
  if (!w.empty()) ::CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return w;
}

// The name of an entry; the per-drive entries ("=C:=C:\\x") begin with "=".
std::string_view envName(std::string_view entry) {
  return entry.substr(0, entry.find('=', 1));
}

std::vector<std::string> buildEnvironment(
    const std::optional<std::vector<std::string>>& base,
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env = base ? *base : programEnvironment();
  if (overrides.empty()) return env;
  // A name given twice takes its last value.
  std::map<std::wstring, std::size_t> last;
  for (std::size_t i = 0; i < overrides.size(); ++i) last[upperName(overrides[i].first)] = i;
  std::vector<std::string> out;
  for (auto& entry : env) {
    if (!last.contains(upperName(envName(entry)))) out.push_back(std::move(entry));
  }
  for (const auto& [name, index] : last) {
    out.push_back(fmt::format("{}={}", overrides[index].first, overrides[index].second));
  }
  return out;
}

// The block CreateProcessW takes: sorted by name without regard to case, as
// Windows keeps its own, each entry ended by a NUL and the block by another.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  for (const auto& e : env) {
    if (e.find('=', 1) == std::string::npos) continue;
    entries.emplace_back(upperName(envName(e)), win::toWide(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::wstring block;
  for (const auto& [name, entry] : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

bool isFile(const fs::path& p) {
  DWORD attrs = ::GetFileAttributesW(win::systemPath(p).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// A name without an extension is tried as a program (.com, .exe). Batch
// files are left out on purpose: Windows runs them through cmd.exe, whose
// quoting rules differ from the ones every argument here is quoted by.
std::optional<fs::path> findWithSuffix(const fs::path& candidate) {
  if (candidate.has_extension()) {
    if (isFile(candidate)) return candidate;
    return std::nullopt;
  }
  for (const wchar_t* suffix : {L".com", L".exe"}) {
    fs::path p = candidate;
    p += suffix;
    if (isFile(p)) return p;
  }
  if (isFile(candidate)) return candidate;
  return std::nullopt;
}

fs::path systemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? fs::path(std::wstring(buf, n)) : fs::path();
}

// Where a program is taken from. Unlike CreateProcessW's own search, a bare
// name is looked up only in the absolute folders of PATH and in the system
// folder: never in the working folder, the panel's folder or a relative
// PATH entry, any of which could hold a planted taskkill.exe.
Result<fs::path> resolveProgram(const fs::path& program) {
  const std::wstring& text = program.native();
  if (text.find_first_of(L"\\/:") != std::wstring::npos) {
    std::error_code ec;
    fs::path full = program.is_absolute() ? program : fs::absolute(program, ec);
    if (auto found = findWithSuffix(full)) return *found;
    return fail(win::errorText("exec", pathText(program), ERROR_FILE_NOT_FOUND));
  }
  std::wstring path;
  if (DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0); n > 0) {
    path.resize(n);
    n = ::GetEnvironmentVariableW(L"PATH", path.data(), n);
    path.resize(n);
  }
  std::vector<fs::path> dirs;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    fs::path d(dir);
    if (!dir.empty() && d.is_absolute()) dirs.push_back(d);
    start = end + 1;
  }
  if (fs::path sys = systemDirectory(); !sys.empty()) dirs.push_back(sys);
  for (const auto& dir : dirs) {
    if (auto found = findWithSuffix(dir / program)) return *found;
  }
  return failf("exec: \"{}\": executable file not found in %PATH%", pathText(program));
}

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

Result<Handle> openNul(bool write) {
  SECURITY_ATTRIBUTES sa = inheritable();
  Handle h(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return fail(win::errorText("open", "NUL", ::GetLastError()));
  return h;
}

// An inheritable copy of one of the panel's standard handles, or the null
// device when the panel has none (a service, a windowless start).
Result<Handle> inheritStd(DWORD which, bool write) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  return openNul(write);
}

// A pipe whose child end is inheritable and whose panel end is opened for
// overlapped I/O, so the command runner can wait on the output and on the
// process at once. Anonymous pipes cannot do overlapped I/O, hence a named
// pipe with a name nobody can guess, of one instance, taken at once.
Status makePipe(bool panelReads, Handle& panelEnd, Handle& childEnd) {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::wstring name = win::toWide(
      fmt::format(R"(\\.\pipe\varnoke-{}-{}-{:016x})", ::GetCurrentProcessId(), ++counter, rng()));
  DWORD openMode = (panelReads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                   FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  panelEnd =
      Handle(::CreateNamedPipeW(name.c_str(), openMode, pipeMode, 1, 65536, 65536, 0, nullptr));
  if (!panelEnd.valid()) return fail(win::errorText("pipe", "", ::GetLastError()));
  SECURITY_ATTRIBUTES sa = inheritable();
  // The attribute rights let the child's runtime query and set the pipe's
  // mode, as some do on their standard handles.
  const DWORD access =
      (panelReads ? GENERIC_WRITE : GENERIC_READ) | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  childEnd = Handle(
      ::CreateFileW(name.c_str(), access, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!childEnd.valid()) {
    DWORD err = ::GetLastError();
    panelEnd.reset();
    return fail(win::errorText("pipe", "", err));
  }
  return ok();
}

Result<Handle> openAppend(const fs::path& path) {
  SECURITY_ATTRIBUTES sa = inheritable();
  // Others may read the log while the child writes, and delete or rotate it.
  Handle h(::CreateFileW(win::systemPath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win::errorText("open", pathText(path), ::GetLastError()));
  return h;
}

// The attribute list that limits inheritance to exactly the given handles.
class HandleList {
 public:
  Status init(const std::vector<HANDLE>& handles) {
    handles_ = handles;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return fail(win::errorText("InitializeProcThreadAttributeList", "", ::GetLastError()));
    }
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(win::errorText("UpdateProcThreadAttribute", "", ::GetLastError()));
    }
    return ok();
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
  }
  ~HandleList() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
  }

 private:
  std::vector<char> buf_;
  std::vector<HANDLE> handles_;
  bool initialised_ = false;
};

}  // namespace

std::string ExitStatus::text() const {
  // Windows exit codes are unsigned (0xC0000005 reads as 3221225477).
  return fmt::format("exit status {}", static_cast<std::uint32_t>(code));
}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

void Pipe::close() {
  if (handle_ != kInvalid) ::CloseHandle(asHandle(handle_));
  handle_ = kInvalid;
}

// The panel's pipe ends are overlapped handles; each call waits for its own
// transfer, so the blocking interface holds.
Result<std::size_t> Pipe::read(char* buf, std::size_t size) {
  if (!valid()) return fail("read on a closed pipe");
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  BOOL done = ::ReadFile(asHandle(handle_), buf, want, &n, &ov);
  DWORD err = done ? 0 : ::GetLastError();
  if (!done && err == ERROR_IO_PENDING) {
    done = ::GetOverlappedResult(asHandle(handle_), &ov, &n, TRUE);
    err = done ? 0 : ::GetLastError();
  }
  if (done) return static_cast<std::size_t>(n);
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED)
    return 0;
  return fail(win::errorText("read pipe", "", err));
}

Status Pipe::write(std::string_view data) {
  if (!valid()) return fail("write on a closed pipe");
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    BOOL done = ::WriteFile(asHandle(handle_), data.data(), want, &n, &ov);
    if (!done && ::GetLastError() == ERROR_IO_PENDING) {
      done = ::GetOverlappedResult(asHandle(handle_), &ov, &n, TRUE);
    }
    if (!done) return fail(win::errorText("write pipe", "", ::GetLastError()));
    data.remove_prefix(n);
  }
  return ok();
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)),
      handle_(std::exchange(o.handle_, -1)),
      status_(std::move(o.status_)),
      input_(std::move(o.input_)),
      output_(std::move(o.output_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) ::CloseHandle(asHandle(handle_));
    pid_ = std::exchange(o.pid_, 0);
    handle_ = std::exchange(o.handle_, -1);
    status_ = std::move(o.status_);
    input_ = std::move(o.input_);
    output_ = std::move(o.output_);
  }
  return *this;
}

// Closing the handle neither waits for nor ends the child.
Process::~Process() {
  if (handle_ != -1) ::CloseHandle(asHandle(handle_));
}

Result<ExitStatus> Process::wait() {
  if (status_) return *status_;
  if (handle_ == -1) return fail("wait: no process");
  if (::WaitForSingleObject(asHandle(handle_), INFINITE) != WAIT_OBJECT_0) {
    return fail(win::errorText("wait", std::to_string(pid_), ::GetLastError()));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(asHandle(handle_), &code)) {
    return fail(win::errorText("wait", std::to_string(pid_), ::GetLastError()));
  }
  status_ = ExitStatus{static_cast<int>(code), 0};
  return *status_;
}

Result<std::optional<ExitStatus>> Process::tryWait() {
  if (status_) return status_;
  if (handle_ == -1) return fail("wait: no process");
  DWORD r = ::WaitForSingleObject(asHandle(handle_), 0);
  if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  if (r != WAIT_OBJECT_0)
    return fail(win::errorText("wait", std::to_string(pid_), ::GetLastError()));
  auto st = wait();
  if (!st) return fail(st.error());
  return status_;
}

Result<std::optional<ExitStatus>> Process::waitFor(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (handle_ == -1) return fail("wait: no process");
  const DWORD ms = limit.count() <= 0 ? 0 : static_cast<DWORD>(limit.count());
  DWORD r = ::WaitForSingleObject(asHandle(handle_), ms);
  if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  return tryWait();
}

Result<Process> launch(const LaunchSpec& spec) {
  if (spec.program.empty()) return fail("exec: no program given");
  auto exe = resolveProgram(spec.program);
  if (!exe) return fail(exe.error());
  if (!spec.dir.empty()) {
    DWORD attrs = ::GetFileAttributesW(spec.dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return fail(win::errorText("chdir", pathText(spec.dir), ERROR_DIRECTORY));
    }
  }

  std::vector<std::string> argv;
  argv.push_back(pathText(*exe));
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::wstring cmdline =
      win::toWide(spec.commandLine ? *spec.commandLine : wincmd::commandLine(argv));
  std::wstring envBlock = environmentBlock(buildEnvironment(spec.environment, spec.envOverrides));

  // The child's ends: all inheritable, and the only handles it inherits.
  Handle childIn, childOut, childErr, panelIn, panelOut;
  switch (spec.input) {
    case StreamMode::kPipe:
      if (auto st = makePipe(false, panelIn, childIn); !st) return fail(st.error());
      break;
    case StreamMode::kInherit: {
      auto h = inheritStd(STD_INPUT_HANDLE, false);
      if (!h) return fail(h.error());
      childIn = std::move(*h);
      break;
    }
    default: {
      auto h = openNul(false);
      if (!h) return fail(h.error());
      childIn = std::move(*h);
    }
  }
  switch (spec.output) {
    case StreamMode::kPipe:
      if (auto st = makePipe(true, panelOut, childOut); !st) return fail(st.error());
      break;
    case StreamMode::kAppendFile: {
      auto h = openAppend(spec.outputFile);
      if (!h) return fail(h.error());
      childOut = std::move(*h);
      break;
    }
    case StreamMode::kInherit: {
      auto out = inheritStd(STD_OUTPUT_HANDLE, true);
      if (!out) return fail(out.error());
      auto err = inheritStd(STD_ERROR_HANDLE, true);
      if (!err) return fail(err.error());
      childOut = std::move(*out);
      childErr = std::move(*err);
      break;
    }
    case StreamMode::kNull: {
      auto h = openNul(true);
      if (!h) return fail(h.error());
      childOut = std::move(*h);
    }
  }
  HANDLE errHandle = childErr.valid() ? childErr.get() : childOut.get();

  std::vector<HANDLE> handles{childIn.get(), childOut.get()};
  if (childErr.valid()) handles.push_back(childErr.get());
  HandleList list;
  if (auto st = list.init(handles); !st) return fail(st.error());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = childOut.get();
  si.StartupInfo.hStdError = errHandle;
  si.lpAttributeList = list.get();
  if (spec.window != WindowMode::kDefault) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (spec.newConsole) {
    flags |= CREATE_NEW_CONSOLE;
  } else if (spec.window == WindowMode::kHiddenNoWindow) {
    flags |= CREATE_NO_WINDOW;
  }
  if (spec.newProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;

  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe->c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                        envBlock.data(), spec.dir.empty() ? nullptr : spec.dir.c_str(),
                        &si.StartupInfo, &pi)) {
    return fail(win::errorText("exec", pathText(*exe), ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);

  Process proc;
  proc.pid_ = static_cast<int>(pi.dwProcessId);
  proc.handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  if (panelIn.valid()) proc.input_ = Pipe(reinterpret_cast<std::intptr_t>(panelIn.release()));
  if (panelOut.valid()) proc.output_ = Pipe(reinterpret_cast<std::intptr_t>(panelOut.release()));
  return proc;
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return false;
  DWORD code = 0;
  if (!::GetExitCodeProcess(h.get(), &code)) return false;
  return code == STILL_ACTIVE;
}

Result<std::uint64_t> processStartTime(int pid) {
  if (pid <= 0) return failf("进程 {} 不存在", pid);
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return failf("进程 {} 不存在", pid);
  auto start = win::startTimeOf(h.get());
  if (!start) return failf("进程 {} 的启动时间无法读取", pid);
  return *start;
}

Result<std::chrono::milliseconds> processAge(int pid) {
  auto start = processStartTime(pid);
  if (!start) return fail(start.error());
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // FILETIME counts 100 ns steps.
  return std::chrono::milliseconds(ticks > *start ? (ticks - *start) / 10000 : 0);
}

std::vector<int> processDescendants(int pid) {
  std::vector<int> out;
  Handle root(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  auto rootStart = root.valid() ? startTimeOf(root.get()) : std::nullopt;
  for (const auto& m : openDescendants(pid, rootStart, 0)) out.push_back(m.pid);
  return out;
}

std::vector<int> processChildren(int pid) {
  std::vector<int> out;
  Handle root(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  auto rootStart = root.valid() ? startTimeOf(root.get()) : std::nullopt;
  for (const auto& m : openDescendants(pid, rootStart, 0, true)) out.push_back(m.pid);
  return out;
}

Status killProcessTree(int pid) {
  // 4 is the System process.
  if (pid <= 0 || pid == 4 || static_cast<DWORD>(pid) == ::GetCurrentProcessId()) {
    return failf("拒绝结束进程 {}", pid);
  }
  Handle root(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                            FALSE, static_cast<DWORD>(pid)));
  DWORD code = 0;
  if (!root.valid() || !::GetExitCodeProcess(root.get(), &code) || code != STILL_ACTIVE) {
    return failf("进程 {} 不存在", pid);
  }
  const auto rootStart = startTimeOf(root.get());
  // Opened before taskkill runs: once it has ended part of the tree, the
  // rest can no longer be found through their parents.
  std::vector<TreeMember> tree = openDescendants(pid, rootStart, PROCESS_TERMINATE);
  CommandSpec cmd;
  cmd.program = pathFromUtf8(wincmd::kTaskkill);
  cmd.args = wincmd::taskkillTreeArgs(pid);
  cmd.window = WindowMode::kHiddenNoWindow;
  auto out = runCommand(cmd);
  if (out && out->success()) return ok();

  // Where taskkill is missing or cannot end trees (Wine's knows no /T), the
  // tree is ended here as taskkill would: the root first, so that it starts
  // nothing new, then its descendants, looking again for children that were
  // started meanwhile.
  ::TerminateProcess(root.get(), 1);
  std::set<int> ended;
  for (int round = 0; round < 5 && !tree.empty(); ++round) {
    for (auto& m : tree) {
      if (ended.insert(m.pid).second) ::TerminateProcess(m.handle.get(), 1);
    }
    tree = openDescendants(pid, rootStart, PROCESS_TERMINATE);
    std::erase_if(tree, [&](const TreeMember& m) { return ended.contains(m.pid); });
  }
  // TerminateProcess only starts the end.
  if (::WaitForSingleObject(root.get(), 2000) != WAIT_OBJECT_0) {
    if (!out) return fail(out.error());
    std::string_view text = out->output;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    }
    const std::string reason = out->failure() ? out->failure()->message : "";
    return fail(text.empty() ? "taskkill: " + reason
                             : fmt::format("taskkill: {}: {}", reason, text));
  }
  return ok();
}

Status setNotInheritable(std::intptr_t handle) {
  if (!::SetHandleInformation(asHandle(handle), HANDLE_FLAG_INHERIT, 0)) {
    return fail(win::errorText("SetHandleInformation", "", ::GetLastError()));
  }
  return ok();
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) env.push_back(win::fromWide(p));
  ::FreeEnvironmentStringsW(block);
  return env;
}

namespace {

// Reads a child's output through one overlapped transfer at a time and
// waits on the transfer and the process together.
class OutputPump {
 public:
  OutputPump(HANDLE pipe, CommandOutput& out, std::size_t limit)
      : pipe_(pipe),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        out_(out),
        limit_(limit) {
    ov_.hEvent = event_.get();
    start();
  }
  ~OutputPump() { cancel(); }

  bool eof() const { return eof_; }
  HANDLE event() const { return event_.get(); }

  // Collects a finished transfer and starts the next.
  void collect() {
    if (!pending_) return;
    DWORD n = 0;
    if (::GetOverlappedResult(pipe_, &ov_, &n, FALSE)) {
      keepOutput(out_, limit_, {buf_, n});
      pending_ = false;
      start();
    } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
      pending_ = false;
      eof_ = true;
    }
  }

  // Gives up the transfer under way, keeping what it had already read.
  void cancel() {
    if (!pending_) return;
    ::CancelIoEx(pipe_, &ov_);
    DWORD n = 0;
    if (::GetOverlappedResult(pipe_, &ov_, &n, TRUE)) keepOutput(out_, limit_, {buf_, n});
    pending_ = false;
  }

 private:
  void start() {
    while (!eof_) {
      ::ResetEvent(event_.get());
      DWORD n = 0;
      if (::ReadFile(pipe_, buf_, sizeof buf_, &n, &ov_)) {
        keepOutput(out_, limit_, {buf_, n});
        continue;
      }
      if (::GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
        return;
      }
      eof_ = true;  // broken pipe: every writer has closed its end
    }
  }

  HANDLE pipe_;
  Handle event_;
  OVERLAPPED ov_{};
  char buf_[16384];
  bool pending_ = false;
  bool eof_ = false;
  CommandOutput& out_;
  std::size_t limit_;
};

}  // namespace

Result<CommandOutput> runCommand(const CommandSpec& spec) {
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
  auto proc = launch(ls);
  if (!proc) return fail(proc.error());
  // A handle of our own to wait on; the pid stays the child's while the
  // Process object holds its handle.
  Handle waitable(
      ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(proc->pid())));

  const bool limited = spec.timeout.count() > 0;
  const auto deadline = Clock::now() + spec.timeout;
  CommandOutput out;
  OutputPump pump(asHandle(proc->output().nativeHandle()), out, spec.outputLimit);
  std::optional<Clock::time_point> exitedAt;
  auto wait = [&](std::chrono::milliseconds step) {
    HANDLE objects[2];
    DWORD count = 0;
    if (!pump.eof()) objects[count++] = pump.event();
    if (!exitedAt && waitable.valid()) objects[count++] = waitable.get();
    if (count == 0) {
      std::this_thread::sleep_for(step);
      return;
    }
    DWORD r = ::WaitForMultipleObjects(count, objects, FALSE, static_cast<DWORD>(step.count()));
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) {
      if (objects[r - WAIT_OBJECT_0] == pump.event()) {
        pump.collect();
      } else {
        exitedAt = Clock::now();
      }
    }
  };
  while (!pump.eof() || !exitedAt) {
    auto now = Clock::now();
    // Once the program itself has ended, only the reading is cut short.
    const bool stopAsked = spec.stop.stop_requested();
    if (exitedAt &&
        (now - *exitedAt >= spec.exitGrace || (limited && now >= deadline) || stopAsked))
      break;
    if ((limited && now >= deadline) || stopAsked) {
      out.timedOut = !stopAsked;
      out.stopped = stopAsked;
      (void)killProcessTree(proc->pid());
      // The wait below must end even if the tree could not be ended.
      if (waitable.valid()) ::TerminateProcess(waitable.get(), 1);
      break;
    }
    auto step = std::chrono::milliseconds(100);
    if (limited)
      step = std::min(step, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (!waitable.valid() && !exitedAt) {
      // Without a handle to wait on, ask the process object between reads.
      auto st = proc->tryWait();
      if (st && *st) exitedAt = Clock::now();
    }
    wait(step);
  }
  if (out.timedOut || out.stopped) {
    // Keep what the ended tree had written before it died.
    const auto drainUntil = Clock::now() + std::chrono::seconds(1);
    while (!pump.eof() && Clock::now() < drainUntil) wait(std::chrono::milliseconds(50));
  }
  pump.cancel();
  proc->output().close();
  auto st = proc->wait();
  if (!st) return fail(st.error());
  out.status = *st;
  return out;
}

// Windows starts every program at its moment, as before: nothing waits
// ahead, and the members below serve only the declarations.
Result<PreparedCommand> prepareCommand(const CommandSpec&) {
  return fail("prepared processes are not made on this system");
}

void PreparedCommand::release() {
  if (!releasedAt_) releasedAt_ = std::chrono::steady_clock::now();
}

Result<CommandOutput> PreparedCommand::run(std::chrono::milliseconds timeout,
                                           std::stop_token stop) {
  if (done_) return fail("run: the prepared command has run");
  done_ = true;
  release();
  spec_.timeout = timeout;
  spec_.stop = std::move(stop);
  return runCommand(spec_);
}

void PreparedCommand::cancel() {
  done_ = true;
}

}  // namespace vq::platform
