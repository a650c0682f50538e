#pragma once
// Names and small facts of the operating system the panel runs on. These
// are the only compile-time platform tests outside the implementation
// folders; everything else asks this header.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vq::platform {

namespace fs = std::filesystem;

// The operating system's name as the panel reports it and as the service
// folder is named (<paths.service>/<osName>).
constexpr std::string_view osName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unix";
#endif
}

// The processor architecture in the usual short names ("amd64", "arm64").
constexpr std::string_view archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

constexpr bool isWindows() {
  return osName() == "windows";
}

// What follows a program's base name on disk: ".exe" on Windows.
constexpr std::string_view programSuffix() {
  return isWindows() ? ".exe" : "";
}

// The separator between the folders of PATH and between the entries of a
// Java class path.
constexpr char pathListSeparator() {
  return isWindows() ? ';' : ':';
}

// base followed by the program suffix ("php-cgi" -> "php-cgi.exe" on Windows).
inline std::string programName(std::string_view base) {
  std::string name(base);
  name.append(programSuffix());
  return name;
}

// The program's arguments as UTF-8, argv[0] first. Windows hands main its
// arguments in the ANSI code page, so they are read from the wide command
// line there; argc and argv serve POSIX.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The value of an environment variable as UTF-8; nothing when it is unset.
std::optional<std::string> environmentValue(const char* name);

// The host's name; empty when the system does not tell it.
std::string hostName();

// The account the panel runs as, the way the system's shell names it:
// USERNAME on Windows; USER on POSIX, else the effective user's name.
// Empty when neither is known.
std::string currentUserName();

// The full path of the running executable.
Result<fs::path> executablePath();

// Process-wide settings made once at start-up, before any thread runs: a
// write to a closed pipe or socket fails with an error instead of ending the
// process, the character type is UTF-8 so that libraries convert file
// names (archive entries) correctly, large blocks of memory go back to
// the system when freed, and on POSIX the process may open as many
// descriptors as its hard limit allows (up to 65,536).
void prepareProcess();

// Time since the machine started, counting the time it was suspended: a
// clock that is never set, against which a wall clock that was set shows.
std::chrono::nanoseconds timeSinceBoot();

}  // namespace vq::platform
