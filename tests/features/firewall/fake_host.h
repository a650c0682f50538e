#pragma once
// A firewall host whose commands never reach the machine: every call is
// recorded and answered by the test.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "features/firewall/firewall.h"
#include "features/firewall/firewall_commands.h"

namespace vq::firewall {

inline hostcmd::CmdOutcome succeeded(std::string output = {}) {
  return {std::move(output), std::nullopt};
}
inline hostcmd::CmdOutcome failed(std::string output, std::string error = "exit status 1") {
  return {std::move(output), Error(std::move(error))};
}

class FakeHost {
 public:
  using Answer = std::function<hostcmd::CmdOutcome(const Command&)>;

  // Put in place of the system's host for the routes until the object ends.
  FakeHost(std::string os, std::string native, std::vector<fs::path> saveFiles = {}) {
    FirewallHost h{.os = std::move(os),
                   .native = std::move(native),
                   .run = {},
                   .iptablesSaveFiles = std::move(saveFiles)};
    h.run = [state = state_](const std::string& program, const std::vector<std::string>& args) {
      std::lock_guard lock(state->mu);
      state->calls.push_back({program, args});
      return state->answer ? state->answer(state->calls.back()) : succeeded();
    };
    setFirewallHostForTest(std::move(h));
  }
  ~FakeHost() { setFirewallHostForTest(std::nullopt); }

  void answer(Answer a) {
    std::lock_guard lock(state_->mu);
    state_->answer = std::move(a);
  }
  // The calls so far, which are then forgotten.
  std::vector<Command> takeCalls() {
    std::lock_guard lock(state_->mu);
    return std::exchange(state_->calls, {});
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Command> calls;
    Answer answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vq::firewall
