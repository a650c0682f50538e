/*
 * Launches a program in a process group of its own and follows it by polling until stop() ends it.
 * A failed launch leaves its message in error_ and started_ false, which running(), endStatus()
 * and stop() check before they touch proc_. Both timed waits are loops over running().
 */
#include "support/child_process.h"

#include <thread>

#include "support/files.h"
#include "support/ports.h"

namespace vq::test {

ChildProcess::ChildProcess(const fs::path& program, std::vector<std::string> args,
                           const fs::path& log,
                           std::vector<std::pair<std::string, std::string>> env)
    : log_(log) {
  platform::LaunchSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  if (log.empty()) {
    spec.output = platform::StreamMode::kNull;
  } else {
    spec.output = platform::StreamMode::kAppendFile;
    spec.outputFile = log;
  }
  spec.newProcessGroup = true;
  // A test's program (the panel, a server of its own) runs with the test's
  // whole environment, as a user starts it.
  spec.environment = platform::currentEnvironment();
  spec.envOverrides = std::move(env);
  auto p = platform::launch(spec);
  if (p) {
    proc_ = std::move(*p);
    started_ = true;
  } else {
    error_ = p.error().message;
  }
}

std::string ChildProcess::log() const {
  return log_.empty() ? std::string() : readAll(log_);
}

bool ChildProcess::running() {
  if (!started_) return false;
  auto st = proc_.tryWait();
  return st && !st->has_value();
}

bool ChildProcess::waitPort(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Checked before the port, so a program that dies early ends the wait at once instead of using
    // up the limit.
    if (!running()) return false;
    if (portOpen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool ChildProcess::waitExit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Catches an exit during the last sleep; with a zero limit this is the only check.
  return !running();
}

std::optional<platform::ExitStatus> ChildProcess::endStatus() {
  if (!started_) return std::nullopt;
  auto st = proc_.tryWait();
  // A failed query and a process that still runs both come out as nullopt.
  return st ? *st : std::nullopt;
}

void ChildProcess::stop() {
  if (!started_) return;
  // Clearing started_ below makes a second stop(), such as the destructor's, return at once.
  if (running()) (void)platform::killProcessTree(proc_.pid());
  (void)proc_.wait();
  started_ = false;
}

}  // namespace vq::test
