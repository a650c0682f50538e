#pragma once
// The real program on a temporary root and a free loopback port, logged in:
// for tests that watch the process itself, such as its peak resident size
// while a gigabyte streams through it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vq::test {

class PanelBinary {
 public:
  // env is laid over the test's environment for the panel (its PATH, say).
  explicit PanelBinary(std::vector<std::pair<std::string, std::string>> env = {});
  // The administrator's password of the panel.
  static constexpr std::string_view kAdminPassword = "binary-pw";
  // Empty once the panel runs and the client is logged in.
  const std::string& problem() const { return problem_; }
  const fs::path& root() const { return root_.path(); }
  uint16_t port() const { return port_; }
  int pid() const { return panel_ ? panel_->pid() : 0; }
  HttpClient& client() { return client_; }
  // Waits up to limit for the panel to end; how it ended, nothing while it runs.
  std::optional<platform::ExitStatus> waitEnd(std::chrono::milliseconds limit);
  // The process's peak resident size so far, in KiB (-1 when unknown).
  long peakKiB() const;

 private:
  TempDir root_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> panel_;
  HttpClient client_{0};
  std::string problem_;
};

}  // namespace vq::test
