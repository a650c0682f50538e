#include "features/admin/login_throttle.h"

#include <algorithm>

namespace vq::server {

namespace {

// Whole seconds, rounded up, and never 0: "0 秒后再试" would invite a retry
// that is refused again.
long long waitSeconds(LoginThrottle::Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return std::max<long long>(1, (ms + 999) / 1000);
}

}  // namespace

LoginThrottle::Clock::duration LoginThrottle::holdFor(int failures) const {
  std::size_t doublings =
      failures > limits_.failuresAtFirstHold ? std::size_t(failures - limits_.failuresAtFirstHold) : 0;
  if (limits_.failuresPerGlobalStep > 0) doublings += failuresInAll_ / limits_.failuresPerGlobalStep;
  Clock::duration hold = limits_.firstHold;
  for (std::size_t i = 0; i < doublings && hold < limits_.maxHold; i++) hold *= 2;
  return std::min<Clock::duration>(hold, limits_.maxHold);
}

void LoginThrottle::forgetQuiet(Clock::time_point now) {
  if (now - lastFailureInAll_ > limits_.quiet) failuresInAll_ = 0;
  // A whole sweep at most once a minute keeps each attempt cheap.
  if (now - lastSweep_ < std::chrono::minutes(1)) return;
  lastSweep_ = now;
  std::erase_if(byAddress_, [&](const auto& item) {
    const Record& rec = item.second;
    return !rec.inFlight && now - rec.lastFailure > limits_.quiet;
  });
}

void LoginThrottle::makeRoom() {
  if (byAddress_.size() < limits_.maxAddresses) return;
  auto oldest = byAddress_.end();
  for (auto it = byAddress_.begin(); it != byAddress_.end(); ++it) {
    if (it->second.inFlight) continue;
    if (oldest == byAddress_.end() || it->second.lastFailure < oldest->second.lastFailure)
      oldest = it;
  }
  if (oldest != byAddress_.end()) byAddress_.erase(oldest);
}

long long LoginThrottle::begin(const std::string& addr, Clock::time_point now) {
  std::lock_guard lock(mu_);
  forgetQuiet(now);
  auto it = byAddress_.find(addr);
  if (it == byAddress_.end()) {
    makeRoom();
    it = byAddress_.emplace(addr, Record{}).first;
  }
  Record& rec = it->second;
  if (rec.failures > 0 && now - rec.lastFailure > limits_.quiet) rec = Record{};
  // One check at a time per address: concurrent connections from one
  // address must not all slip in before the first failure is counted.
  if (rec.inFlight) return waitSeconds(limits_.firstHold);
  if (now < rec.heldUntil) return waitSeconds(rec.heldUntil - now);
  rec.inFlight = true;
  return 0;
}

void LoginThrottle::finish(const std::string& addr, bool success, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(addr);
  if (success) {
    if (it != byAddress_.end()) byAddress_.erase(it);
    return;
  }
  if (it == byAddress_.end()) {
    makeRoom();
    it = byAddress_.emplace(addr, Record{}).first;
  }
  Record& rec = it->second;
  rec.inFlight = false;
  if (now - lastFailureInAll_ > limits_.quiet) failuresInAll_ = 0;
  failuresInAll_++;
  lastFailureInAll_ = now;
  rec.failures++;
  rec.lastFailure = now;
  rec.heldUntil = now + holdFor(rec.failures);
}

}  // namespace vq::server
