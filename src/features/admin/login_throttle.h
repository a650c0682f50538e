#pragma once
// Slows password guessing without ever locking the account out.
//
// Failed logins are counted per client address and in all. After a failure
// an address is held for a while: the first few failures hold it for 300 ms,
// no longer than the answer of a failed login is delayed anyway, so that a
// person who mistypes never meets the throttle; each further failure doubles
// the hold, up to a minute. While an address is held, and while one of
// its attempts is still being checked, its attempts are refused before the
// password is looked at. Every hundred failures in all add one doubling, so
// that many addresses guessing together reach the cap sooner. An address
// that has not failed is never held: the administrator logs in at once from
// anywhere else, also while others guess.
//
// A success clears its address; an address (and the count in all) is
// forgotten after a quiet period without failures, longer than the cap so
// that waiting out the cap never resets the doubling.
//
// The time is passed in by the caller, so tests drive it. Thread-safe: one
// lock of its own guards the table, taken inside no other lock.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vq::server {

struct LoginLimits {
  std::chrono::milliseconds firstHold{300};
  int failuresAtFirstHold = 5;
  std::chrono::milliseconds maxHold{60'000};
  std::chrono::milliseconds quiet{15 * 60'000};
  std::size_t failuresPerGlobalStep = 100;
  // Addresses remembered at most; past it the one idle longest is dropped.
  std::size_t maxAddresses = 100'000;
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  using Limits = LoginLimits;

  LoginThrottle() = default;
  explicit LoginThrottle(Limits limits) : limits_(limits) {}

  // Whether an attempt from addr may be checked now. When it may (0), the
  // attempt is in flight until finish(); otherwise the answer is the number
  // of whole seconds (at least 1) to wait.
  long long begin(const std::string& addr, Clock::time_point now);
  // Ends an attempt that begin() let through.
  void finish(const std::string& addr, bool success, Clock::time_point now);

 private:
  struct Record {
    int failures = 0;
    bool inFlight = false;
    Clock::time_point heldUntil{};
    Clock::time_point lastFailure{};
  };

  Clock::duration holdFor(int failures) const;
  void forgetQuiet(Clock::time_point now);
  void makeRoom();

  Limits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Record> byAddress_;  // guarded by mu_
  std::size_t failuresInAll_ = 0;                      // guarded by mu_
  Clock::time_point lastFailureInAll_{};               // guarded by mu_
  Clock::time_point lastSweep_{};                      // guarded by mu_
};

}  // namespace vq::server
