#include "features/admin/login_throttle.h"

#include <algorithm>

namespace vq::features::admin {

namespace {

// Whole seconds, rounded up, and never 0: "0 秒后再试" would invite a retry
// that is refused again.
long long waitSeconds(LoginThrottle::Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return std::max<long long>(1, (ms + 999) / 1000);
}

}  // namespace

std::string LoginThrottle::tableKey(const LoginClient& client) {
  // No address holds a blank, so a token never meets an address's record.
  return client.device ? "device " + client.key : client.key;
}

LoginThrottle::Clock::duration LoginThrottle::holdFor(const LoginClient& client,
                                                      int failures) const {
  const bool pastFirstHolds = failures > limits_.failuresAtFirstHold;
  std::size_t doublings = pastFirstHolds ? std::size_t(failures - limits_.failuresAtFirstHold) : 0;
  // The guessing of others weighs only on an address that is guessing
  // itself: one typo during an attack from elsewhere stays a short pause.
  if (!client.device && pastFirstHolds && limits_.failuresPerGlobalStep > 0)
    doublings += failuresInAll_ / limits_.failuresPerGlobalStep;
  Clock::duration hold = limits_.firstHold;
  for (std::size_t i = 0; i < doublings && hold < limits_.maxHold; i++) hold *= 2;
  return std::min<Clock::duration>(hold, limits_.maxHold);
}

void LoginThrottle::forgetQuiet(Clock::time_point now) {
  if (now - lastFailureInAll_ > limits_.quiet) failuresInAll_ = 0;
  // A whole sweep at most once a minute keeps each attempt cheap.
  if (now - lastSweep_ < std::chrono::minutes(1)) return;
  lastSweep_ = now;
  std::erase_if(byClient_, [&](const auto& item) {
    const Record& rec = item.second;
    return !rec.inFlight && rec.waiting == 0 && now - rec.lastFailure > limits_.quiet;
  });
}

void LoginThrottle::makeRoom() {
  if (byClient_.size() < limits_.maxClients) return;
  auto oldest = byClient_.end();
  for (auto it = byClient_.begin(); it != byClient_.end(); ++it) {
    // A record in use is referred to by the attempts that use it.
    if (it->second.inFlight || it->second.waiting > 0) continue;
    if (oldest == byClient_.end() || it->second.lastFailure < oldest->second.lastFailure)
      oldest = it;
  }
  if (oldest != byClient_.end()) byClient_.erase(oldest);
}

LoginThrottle::Record& LoginThrottle::recordOf(const LoginClient& client, Clock::time_point now) {
  auto key = tableKey(client);
  auto it = byClient_.find(key);
  if (it == byClient_.end()) {
    makeRoom();
    it = byClient_.emplace(std::move(key), Record{}).first;
  }
  Record& rec = it->second;
  if (rec.failures > 0 && now - rec.lastFailure > limits_.quiet) {
    rec.failures = 0;
    rec.heldUntil = {};
  }
  return rec;
}

long long LoginThrottle::boundInAll(Clock::time_point now, bool repeat) {
  constexpr auto kWindow = std::chrono::minutes(1);
  while (!addressFailures_.empty() && now - addressFailures_.front() >= kWindow)
    addressFailures_.pop_front();
  const std::size_t bound =
      repeat ? std::min(limits_.repeatFailuresPerMinute, limits_.addressFailuresPerMinute)
             : limits_.addressFailuresPerMinute;
  const std::size_t taken = addressFailures_.size() + addressesInFlight_;
  if (taken < bound) return 0;
  // Full with attempts being checked alone: one of them ends in a moment.
  if (addressFailures_.empty()) return waitSeconds(limits_.firstHold);
  // The bound has room again once the failures past it have left the minute.
  const std::size_t leaving = std::min(taken - bound, addressFailures_.size() - 1);
  return waitSeconds(addressFailures_[leaving] + kWindow - now);
}

long long LoginThrottle::tryBegin(const LoginClient& client, Record& rec, Clock::time_point now) {
  if (rec.inFlight) return kInFlight;
  if (now < rec.heldUntil) return waitSeconds(rec.heldUntil - now);
  if (!client.device) {
    if (long long wait = boundInAll(now, rec.failures > 0); wait > 0) return wait;
    addressesInFlight_++;
  }
  rec.inFlight = true;
  return 0;
}

long long LoginThrottle::begin(const LoginClient& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  forgetQuiet(now);
  long long wait = tryBegin(client, recordOf(client, now), now);
  return wait == kInFlight ? waitSeconds(limits_.firstHold) : wait;
}

long long LoginThrottle::admit(const LoginClient& client, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = Clock::now();
    forgetQuiet(now);
    Record& rec = recordOf(client, now);
    long long wait = tryBegin(client, rec, now);
    if (wait != kInFlight) return wait;
    if (now >= deadline || rec.waiting >= limits_.maxWaitingPerClient ||
        waitingInAll_ >= limits_.maxWaitingInAll)
      return waitSeconds(limits_.firstHold);
    // The record is neither dropped nor swept while an attempt waits on it.
    rec.waiting++;
    waitingInAll_++;
    turn_.wait_until(lock, deadline, [&] { return !rec.inFlight; });
    rec.waiting--;
    waitingInAll_--;
  }
}

void LoginThrottle::finish(const LoginClient& client, bool success, Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    if (!client.device) {
      addressesInFlight_ -= std::min<std::size_t>(addressesInFlight_, 1);
      if (!success) addressFailures_.push_back(now);
    }
    auto it = byClient_.find(tableKey(client));
    if (success) {
      if (it != byClient_.end()) {
        if (it->second.waiting > 0) {
          it->second = Record{.waiting = it->second.waiting};
        } else {
          byClient_.erase(it);
        }
      }
    } else {
      Record& rec = recordOf(client, now);
      rec.inFlight = false;
      if (!client.device) {
        if (now - lastFailureInAll_ > limits_.quiet) failuresInAll_ = 0;
        failuresInAll_++;
        lastFailureInAll_ = now;
      }
      rec.failures++;
      rec.lastFailure = now;
      rec.heldUntil = now + holdFor(client, rec.failures);
    }
  }
  turn_.notify_all();
}

int LoginThrottle::waitingForTest() {
  std::lock_guard lock(mu_);
  return waitingInAll_;
}

}  // namespace vq::features::admin
