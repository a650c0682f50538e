#pragma once
// Slows password guessing without ever locking the administrator out.
//
// Failed logins are counted per client and in all. A client is either a
// browser that logged in before and sends a valid device token
// (auth/device_token.h), counted by its token, or else the address it
// comes from: an IPv4 address, or the /64 network of an IPv6 one (one
// subscriber's share, which a guesser can walk through at will), IPv4 in
// IPv6 counting as IPv4 (clientKey of the audit log).
//
// After a failure a client is held for a while: the first few failures
// hold it for 300 ms, no longer than the answer of a failed login is
// delayed anyway, so that a person who mistypes never meets the throttle;
// each further failure doubles the hold, up to a minute. While a client is
// held its attempts are refused before the password is looked at. Only one
// attempt of a client is checked at a time, so that concurrent connections
// cannot all slip in before the first failure is counted; the others wait
// for their turn (admit, up to a deadline) and are then checked, so that a
// right password sent twice at once is never refused.
//
// Past its first few failures, an address's hold doubles once more for
// every hundred failures in all, so that many addresses guessing together
// reach the cap sooner. And since every new address (every /64) brings its
// own first few checks, the checks of all addresses together are bounded
// too: no more failures in any minute than a few addresses get on their
// own, counting the attempts being checked, so that guessing from
// thousands of addresses gains nothing over guessing from a few. While
// that bound is full, an address is refused before its password is looked
// at.
//
// Addresses that have failed within the quiet period may fill only two
// thirds of that bound; the rest is kept for the first tries of addresses
// that have not, the administrator's from a new browser among them. A
// rotation that keeps coming back to its addresses, however slowly, never
// keeps him out, and the bound in all stays what it was. A rotation that
// brings a fresh address for every guess can still fill the whole bound;
// against that, the refusal names the one-time code of the machine's
// console (auth/login_code.h), whose login the throttle does not see.
//
// A device token's count is its own: failures of others never hold it,
// its failures do not count in all, and the bound does not apply to it:
// the administrator logs in at once from any browser that logged in
// before, also while others guess from his own address or from anywhere.
// Without a flood, an address that has not failed is never held.
//
// A success clears its client; a client (and the count in all) is
// forgotten after a quiet period without failures, longer than the cap so
// that waiting out the cap never resets the doubling.
//
// The time is passed in by the caller of begin, so tests drive it. Thread-
// safe: one lock of its own guards the table, taken inside no other lock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vq::features::admin {

struct LoginLimits {
  std::chrono::milliseconds firstHold{300};
  int failuresAtFirstHold = 5;
  std::chrono::milliseconds maxHold{60'000};
  std::chrono::milliseconds quiet{15 * 60'000};
  std::size_t failuresPerGlobalStep = 100;
  // Failed checks of addresses (not of device tokens) in any minute, with
  // the ones being checked, at most: what two addresses get in their first
  // minute.
  std::size_t addressFailuresPerMinute = 24;
  // Of those, what addresses that have failed before may take: attempts of
  // theirs are checked only while fewer are in the minute.
  std::size_t repeatFailuresPerMinute = 16;
  // Clients remembered at most; past it the one idle longest is dropped.
  std::size_t maxClients = 100'000;
  // Attempts waiting for their turn, per client and in all: past them an
  // attempt is refused at once, so that waiting never takes every worker.
  int maxWaitingPerClient = 32;
  int maxWaitingInAll = 64;
};

// Who an attempt counts against.
struct LoginClient {
  std::string key;      // clientKey of the address, or the device token's nonce
  bool device = false;  // a valid device token
  bool operator==(const LoginClient&) const = default;
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  using Limits = LoginLimits;

  LoginThrottle() = default;
  explicit LoginThrottle(Limits limits) : limits_(limits) {}

  // Whether an attempt of the client may be checked now. When it may (0),
  // the attempt is in flight until finish(); otherwise the answer is the
  // number of whole seconds (at least 1) to wait. An attempt that finds
  // another of its client in flight is refused.
  long long begin(const LoginClient& client, Clock::time_point now);
  // As begin at the current time, but an attempt that finds another of its
  // client in flight waits for its turn until the deadline (and is refused
  // when it has not come, or when too many wait already).
  long long admit(const LoginClient& client, Clock::time_point deadline);
  // Ends an attempt that begin() or admit() let through.
  void finish(const LoginClient& client, bool success, Clock::time_point now);

  // Attempts waiting in admit now.
  int waitingForTest();

 private:
  struct Record {
    int failures = 0;
    bool inFlight = false;
    int waiting = 0;  // attempts waiting in admit for this one's turn
    Clock::time_point heldUntil{};
    Clock::time_point lastFailure{};
  };
  // What an attempt meets: its turn (0), another one in flight (-1), or a
  // hold of that many seconds.
  static constexpr long long kInFlight = -1;

  static std::string tableKey(const LoginClient& client);
  Record& recordOf(const LoginClient& client, Clock::time_point now);
  long long tryBegin(const LoginClient& client, Record& rec, Clock::time_point now);
  // 0 when the bound of all addresses has room for one more attempt of an
  // address that has (repeat) or has not failed before, else the whole
  // seconds until it has.
  long long boundInAll(Clock::time_point now, bool repeat);
  Clock::duration holdFor(const LoginClient& client, int failures) const;
  void forgetQuiet(Clock::time_point now);
  void makeRoom();

  Limits limits_;
  std::mutex mu_;
  std::condition_variable turn_;  // a finish() may have given a waiting attempt its turn
  std::unordered_map<std::string, Record> byClient_;  // guarded by mu_
  int waitingInAll_ = 0;                              // guarded by mu_
  std::size_t failuresInAll_ = 0;                     // guarded by mu_
  Clock::time_point lastFailureInAll_{};              // guarded by mu_
  Clock::time_point lastSweep_{};                     // guarded by mu_
  // The failures of addresses in the last minute, oldest first, and the
  // attempts of addresses being checked.
  std::deque<Clock::time_point> addressFailures_;  // guarded by mu_
  std::size_t addressesInFlight_ = 0;              // guarded by mu_
};

}  // namespace vq::features::admin
