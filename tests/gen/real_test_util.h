#pragma once
// Helpers of the tests that run the real components on the generated files:
// finding a program (the test skips without it), a free loopback port, and
// a child process that the test always ends.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "gen_test_util.h"
#include "platform/process.h"

namespace vq::gen::testing {

inline std::optional<fs::path> findProgram(std::string_view name) {
  for (const char* dir :
       {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

#define VQ_REQUIRE_PROGRAM(var, name)                            \
  auto var##_found = ::vq::gen::testing::findProgram(name);      \
  if (!var##_found) GTEST_SKIP() << name << " is not installed"; \
  const fs::path var = *var##_found

inline int freeLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline bool portOpen(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// Runs a program to its end (20 s at most); output and exit status.
inline platform::CommandOutput run(const fs::path& program, std::vector<std::string> args,
                                   std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::CommandSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.envOverrides = std::move(env);
  spec.timeout = std::chrono::seconds(20);
  auto out = platform::runCommand(spec);
  if (!out) {
    platform::CommandOutput failed;
    failed.output = out.error().message;
    failed.status.code = -1;
    return failed;
  }
  return *out;
}

// A component started by a test. The destructor ends its process tree and
// reaps it, whatever the test did.
class Component {
 public:
  Component(const fs::path& program, std::vector<std::string> args, const fs::path& log,
            std::vector<std::pair<std::string, std::string>> env = {})
      : log_(log) {
    platform::LaunchSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.output = platform::StreamMode::kAppendFile;
    spec.outputFile = log;
    spec.newProcessGroup = true;
    spec.envOverrides = std::move(env);
    auto p = platform::launch(spec);
    if (p) {
      proc_ = std::move(*p);
      started_ = true;
    } else {
      error_ = p.error().message;
    }
  }
  ~Component() { stop(); }
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  bool started() const { return started_; }
  const std::string& error() const { return error_; }
  std::string log() const { return readAll(log_); }
  bool running() {
    if (!started_) return false;
    auto st = proc_.tryWait();
    return st && !st->has_value();
  }
  // Waits until the port accepts connections while the process runs.
  bool waitPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!running()) return false;
      if (portOpen(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits for the process to end by itself; false when it is still there.
  bool waitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (!started_) return;
    if (running()) (void)platform::killProcessTree(proc_.pid());
    (void)proc_.wait();
    started_ = false;
  }

 private:
  fs::path log_;
  platform::Process proc_;
  bool started_ = false;
  std::string error_;
};

}  // namespace vq::gen::testing
