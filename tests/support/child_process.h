#pragma once
// A program a test starts and always ends: the destructor ends its process
// tree and reaps it, whatever the test did.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace vq::test {

namespace fs = std::filesystem;

class ChildProcess {
 public:
  // Output goes to the end of `log`, or nowhere when log is empty.
  ChildProcess(const fs::path& program, std::vector<std::string> args, const fs::path& log = {},
               std::vector<std::pair<std::string, std::string>> env = {});
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  const std::string& error() const { return error_; }
  int pid() const { return started_ ? proc_.pid() : 0; }
  std::string log() const;
  bool running();
  // Waits until the port accepts connections while the process runs.
  bool waitPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the process to end by itself; false when it is still there.
  bool waitExit(std::chrono::milliseconds limit);
  // How it ended; nothing while it runs.
  std::optional<platform::ExitStatus> endStatus();
  void stop();

 private:
  fs::path log_;
  platform::Process proc_;
  bool started_ = false;
  std::string error_;
};

}  // namespace vq::test
