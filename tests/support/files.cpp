/*
 * Gives tests whole-file access, mode checks, FIFOs and paths into the source tree. An unreadable
 * file comes back as an empty string, while hasMode and makeFifo return gtest results that carry
 * the reason for a failure.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/os.h"
#include "platform/process.h"
#include "vq_test_paths.h"

namespace vq::test {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, std::string_view text) {
  // A bare file name has an empty parent path, so there is no folder to create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // The temporary stream closes with this statement, so a reader called next sees the text.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

::testing::AssertionResult hasMode(const fs::path& p, fs::perms want) {
  std::error_code ec;
  const fs::perms got = fs::status(p, ec).permissions() & fs::perms::mask;
  if (ec) return ::testing::AssertionFailure() << p << ": " << ec.message();
  const auto writable = [](fs::perms m) { return (m & fs::perms::owner_write) != fs::perms::none; };
  // For example, 0644 passes for a wanted 0600 on Windows, as both are owner-writable, but fails
  // elsewhere.
  const bool same = platform::isWindows() ? writable(got) == writable(want) : got == want;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << p << " has mode " << std::oct << static_cast<unsigned>(got) << ", not "
         << static_cast<unsigned>(want);
}

::testing::AssertionResult makeFifo(const fs::path& p) {
  platform::CommandSpec spec;
  spec.program = "mkfifo";
  spec.args = {"-m", "644", p.string()};
  auto out = platform::runCommand(spec);
  if (!out) return ::testing::AssertionFailure() << "mkfifo: " << out.error().message;
  if (!out->success())
    return ::testing::AssertionFailure() << "mkfifo " << p << ": " << out->output;
  return ::testing::AssertionSuccess();
}

fs::path sourcePath(std::string_view relative) {
  return fs::path(VQ_SOURCE_DIR) / fs::path(relative);
}

}  // namespace vq::test
