/*
 * Runs the built program as a child process on a temporary root, with a configuration saved there
 * beforehand, then logs in over HTTP. The constructor stops at the first step that fails and
 * leaves the reason in problem_, so a test checks problem() before it uses the client.
 */
#include "support/panel_binary.h"

#include <fmt/format.h>

#include <fstream>

#include "config/config.h"
#include "support/ports.h"
#include "vq_test_paths.h"

namespace vq::test {

PanelBinary::PanelBinary(std::vector<std::pair<std::string, std::string>> env) {
  port_ = static_cast<uint16_t>(freeLoopbackPort());
  config::Config cfg = config::defaultConfig();
  cfg.port = port_;
  cfg.panel.bind = "127.0.0.1";
  if (!cfg.save(root())) {
    problem_ = "cannot write the configuration";
    return;
  }
  env.emplace_back("VQ_ADMIN_PASSWORD", std::string(kAdminPassword));
  panel_ =
      std::make_unique<ChildProcess>(VQ_BINARY, std::vector<std::string>{"-root", root().string()},
                                     root() / "panel-test.log", std::move(env));
  if (!panel_->started()) {
    problem_ = panel_->error();
    return;
  }
  if (!panel_->waitPort(port_)) {
    problem_ = "no answer on the port: " + panel_->log();
    return;
  }
  client_ = HttpClient(port_);
  auto login = client_.post(
      "/api/login", fmt::format(R"({{"username":"admin","password":"{}"}})", kAdminPassword));
  if (login.status != 200) {
    problem_ = "login failed: " + login.body;
    return;
  }
  // The login's Set-Cookie has already filled sid(); only the CSRF token has to come from the
  // body.
  client_.setSession(client_.sid(), login.json()["csrf"].get<std::string>());
}

std::optional<platform::ExitStatus> PanelBinary::waitEnd(std::chrono::milliseconds limit) {
  if (!panel_) return std::nullopt;
  (void)panel_->waitExit(limit);
  return panel_->endStatus();
}

long PanelBinary::peakKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // "VmHWM:" is 6 characters; stol skips the blanks and stops at the unit, so "VmHWM:   20480
    // kB" gives 20480.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace vq::test
