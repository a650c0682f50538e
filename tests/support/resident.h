#pragma once
// Memory tests of the panel running in the test's own process: its
// resident bytes, and large answers fetched by curl in a process of its
// own, so that the answer is never held here.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/files.h"

namespace vq::test {

inline uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// "STATUS BYTES" of the answer, which is dropped; the error's words when
// curl could not run (none when it is not installed).
inline std::optional<std::string> curlAnswerSize(uint16_t port, const std::string& sid,
                                                 const std::string& csrf, const std::string& method,
                                                 const std::string& target,
                                                 const std::string& jsonBody = "") {
  const auto curl = findProgram("curl");
  if (!curl) return std::nullopt;
  std::vector<std::string> args = {"-sS",
                                   "-o",
                                   "/dev/null",
                                   "-w",
                                   "%{http_code} %{size_download}",
                                   "-X",
                                   method,
                                   "-H",
                                   "Cookie: vq_sid=" + sid,
                                   "-H",
                                   "X-CSRF-Token: " + csrf};
  if (!jsonBody.empty()) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", jsonBody});
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  auto out = platform::runCommand({.program = *curl,
                                   .args = args,
                                   .window = platform::WindowMode::kDefault,
                                   .timeout = std::chrono::seconds(300)});
  return out ? out->output : out.error().message;
}

}  // namespace vq::test
