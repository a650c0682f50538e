#include "util/log.h"

#include <fmt/chrono.h>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace vq {

namespace {
// Guards the stderr stream so each line is written whole.
std::mutex logMutex;
}  // namespace

std::string logPrefix() {
  // fmt::localtime is the thread-safe local-time conversion on every platform.
  return fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(std::time(nullptr)));
}

void logLine(std::string_view text) {
  std::string line = logPrefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vq
