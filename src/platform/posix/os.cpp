#include "platform/os.h"

#include "platform/environment.h"
#include "platform/memory.h"

#include <malloc.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <cerrno>
#include <string>

#include "platform/file.h"

namespace vq::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void setEnvironmentValue(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::string hostName() {
  struct utsname uts {};
  if (::uname(&uts) != 0) return {};
  return uts.nodename;
}

std::string currentUserName() {
  if (auto user = environmentValue("USER"); user && !user->empty()) return *user;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

Result<fs::path> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(sysErrorText("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<std::size_t>(n));
  // A binary replaced while it runs (a rebuild, an upgrade) still names the
  // place it was started from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return fs::path(buf);
}

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // Large blocks (a listing of 200,000 items, a big answer) keep pages of
  // their own from the start (platform/memory.h).
  releaseFreeMemory();
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
  // Services start with a soft limit of 1,024 descriptors (systemd's
  // default), which a thousand scheduled runs at one minute, two pipes
  // each, pass; the hard limit is the system's own bound. Capped, as the
  // components inherit it and some close every descriptor below it.
  constexpr rlim_t kDescriptors = 65536;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kDescriptors) {
    limit.rlim_cur = std::min(limit.rlim_max, kDescriptors);
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::chrono::nanoseconds timeSinceBoot() {
#ifdef CLOCK_BOOTTIME
  constexpr clockid_t kClock = CLOCK_BOOTTIME;
#else
  constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
  timespec ts{};
  ::clock_gettime(kClock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace vq::platform
