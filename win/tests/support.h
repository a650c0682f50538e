#pragma once
// Shared bits of the Windows tests: a temporary folder, the helper
// programs beside the test executable, and a poll with a deadline.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "platform/os.h"
#include "platform/process.h"

namespace vq::wintest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::mt19937_64 rng{std::random_device{}()};
    path_ = fs::temp_directory_path() / ("vq-win-" + std::to_string(rng()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline fs::path helperProgram(const char* name) {
  return platform::executablePath()->parent_path() / name;
}

inline fs::path childProgram() {
  return helperProgram(VQ_TEST_CHILD);
}

// Polls cond every 50 ms until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The first line a child writes to its output pipe, without the line end;
// empty when the pipe ends first.
inline std::string readLine(platform::Pipe& pipe) {
  std::string line;
  char c;
  for (;;) {
    auto n = pipe.read(&c, 1);
    if (!n || *n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n' || s.front() == ' ')) s.erase(0, 1);
  return s;
}

}  // namespace vq::wintest
