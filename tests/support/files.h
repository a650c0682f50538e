#pragma once
// Whole-file reads and writes, file modes, installed programs and leftover
// processes, for tests on real folders. The programs and processes are
// POSIX's (support/programs.cpp); the rest holds on every system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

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

// A file of the source tree. Built out of line: gcc 12 warns falsely
// (array-bounds) on some lengths of the source folder's literal joined inline.
fs::path sourcePath(std::string_view relative);

// The installed program of that name in the system's program folders
// (a test skips without it).
std::optional<fs::path> findProgram(std::string_view name);

#define VQ_REQUIRE_PROGRAM(var, name)                            \
  auto var##_found = ::vq::test::findProgram(name);              \
  if (!var##_found) GTEST_SKIP() << name << " is not installed"; \
  const fs::path var = *var##_found

// Running processes other than this one whose command line mentions the
// text: what a test left behind below its root.
std::vector<int> processesMentioning(std::string_view needle);

}  // namespace vq::test
