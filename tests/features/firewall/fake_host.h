#pragma once
// A firewall host whose commands never reach the machine: every call is
// recorded and answered by the test, and the panel it serves.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "features/firewall/firewall.h"
#include "features/firewall/firewall_commands.h"
#include "features/firewall/firewall_routes.h"
#include "server/router.h"
#include "support/http_client.h"

namespace vq::features::firewall {

inline hostcmd::CmdOutcome succeeded(std::string output = {}) {
  return {std::move(output), std::nullopt};
}
inline hostcmd::CmdOutcome failed(std::string output, std::string error = "exit status 1") {
  return {std::move(output), Error(std::move(error))};
}

class FakeHost {
 public:
  using Answer = std::function<hostcmd::CmdOutcome(const vq::features::firewall::Command&)>;

  FakeHost(std::string os, std::string native, std::vector<std::filesystem::path> saveFiles = {})
      : host_{.os = std::move(os),
              .native = std::move(native),
              .run = {},
              .iptablesSaveFiles = std::move(saveFiles)} {
    host_.run = [state = state_](const std::string& program, const std::vector<std::string>& args) {
      std::lock_guard lock(state->mu);
      state->calls.push_back({program, args});
      return state->answer ? state->answer(state->calls.back()) : succeeded();
    };
  }

  // A panel whose firewall routes work on this host (and that has no other
  // routes), its configuration set up by configure.
  test::TestServer::Options panel(std::function<void(vq::config::Config&)> configure = {}) const {
    test::TestServer::Options o;
    o.configure = std::move(configure);
    o.routes = [host = host_](server::Router& r, server::Server&) {
      features::firewall::registerRoutesWith(r, host);
    };
    return o;
  }

  void answer(Answer a) {
    std::lock_guard lock(state_->mu);
    state_->answer = std::move(a);
  }
  // The calls so far, which are then forgotten.
  std::vector<features::firewall::Command> takeCalls() {
    std::lock_guard lock(state_->mu);
    return std::exchange(state_->calls, {});
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<features::firewall::Command> calls;
    Answer answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  features::firewall::FirewallHost host_;
};

}  // namespace vq::features::firewall
