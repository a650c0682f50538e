#pragma once
// Whole-file reads and writes, file modes, special entries, installed
// programs and leftover processes, for tests on real folders. The programs
// and processes are POSIX's (support/programs.cpp); the rest holds on every
// system, and a case that needs what a system lacks skips there.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/process.h"

namespace vq::test {

namespace fs = std::filesystem;

// The whole file, empty when it cannot be read.
std::string readAll(const fs::path& p);
// Replaces the file (its folders created first).
void writeAll(const fs::path& p, std::string_view text);

// Whether the file has the permission bits want, as far as the system keeps
// them: all of them on POSIX; on Windows only whether the owner may write
// (the read-only flag).
::testing::AssertionResult hasMode(const fs::path& p, fs::perms want);

// Skips a case that sets itself up with symbolic links where the tests
// cannot make them: the C++ library of the Windows build has no
// create_symlink (it fails with "function not implemented"), the system's
// call needs a right most accounts lack (and under Wine reports success
// without making anything), and Wine shows a Unix link to a file as the file
// itself. The Windows side of links is tested on the links to folders Wine
// shows (win/tests/links_test.cpp).
#define VQ_REQUIRE_SYMLINKS()                                             \
  if (vq::platform::isWindows())                                          \
  GTEST_SKIP() << "the tests make no symbolic links on Windows (the C++ " \
                  "library's create_symlink is not implemented there)"

// Skips a case that needs a FIFO on a system without them in its file
// system (Windows).
#define VQ_REQUIRE_FIFOS() \
  if (vq::platform::isWindows()) GTEST_SKIP() << "Windows has no FIFOs in its file system"

// Makes a FIFO (a named pipe in the file system) at p with the system's
// mkfifo program.
::testing::AssertionResult makeFifo(const fs::path& p);

// A file of the source tree. Built out of line: gcc 12 warns falsely
// (array-bounds) on some lengths of the source folder's literal joined inline.
fs::path sourcePath(std::string_view relative);

// The installed program of that name in the system's program folders
// (a test skips without it).
std::optional<fs::path> findProgram(std::string_view name);

#define VQ_REQUIRE_PROGRAM(var, name)                            \
  auto var##_found = vq::test::findProgram(name);                \
  if (!var##_found) GTEST_SKIP() << name << " is not installed"; \
  const fs::path var = *var##_found

// Runs argv[0] with the other arguments (and env added to the
// environment) to its end or the limit; a program that cannot be started
// answers its reason as output with exit code 127.
platform::CommandOutput runOrFail(std::vector<std::string> argv,
                                  std::vector<std::pair<std::string, std::string>> env = {},
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));

// Running processes other than this one whose command line mentions the
// text: what a test left behind below its root.
std::vector<int> processesMentioning(std::string_view needle);

}  // namespace vq::test
