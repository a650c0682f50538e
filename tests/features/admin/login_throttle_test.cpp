// The login throttle: on its own with a clock the test drives, and through
// real sockets under a flood of guesses.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "auditlog/audit.h"
#include "auth/password.h"
#include "features/admin/login_throttle.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace vq::features::admin {
namespace {

using namespace std::chrono_literals;
using Clock = features::admin::LoginThrottle::Clock;

// The client of an address (its clientKey) or of a device token.
features::admin::LoginClient addr(const std::string& ip) {
  return features::admin::LoginClient{auditlog::clientKey(ip), false};
}
features::admin::LoginClient device(const std::string& nonce) {
  return features::admin::LoginClient{nonce, true};
}

// Fails one attempt of a client at t; the attempt must be let through.
void fail(features::admin::LoginThrottle& th, const features::admin::LoginClient& client,
          Clock::time_point t) {
  ASSERT_EQ(th.begin(client, t), 0) << client.key;
  th.finish(client, false, t);
}

// The hold after the n-th failure is the time until begin lets the next
// attempt through again.
TEST(LoginThrottle, HoldDoublesAfterTheFirstFailuresUpToTheCap) {
  features::admin::LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  const std::chrono::milliseconds holds[] = {300ms,   300ms,   300ms,  300ms,  300ms,
                                             600ms,   1200ms,  2400ms, 4800ms, 9600ms,
                                             19200ms, 38400ms, 60s,    60s,    60s};
  ASSERT_EQ(th.begin(addr("10.0.0.1"), t), 0);
  for (auto hold : holds) {
    th.finish(addr("10.0.0.1"), false, t);
    EXPECT_GT(th.begin(addr("10.0.0.1"), t + hold - 1ms), 0) << hold.count();
    t += hold;
    EXPECT_EQ(th.begin(addr("10.0.0.1"), t), 0) << hold.count();
  }
}

TEST(LoginThrottle, HeldAnswersTellTheWaitAndNeverLockOthers) {
  features::admin::LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  for (int i = 0; i < 12; i++) {
    fail(th, addr("10.0.0.1"), t);
    t += 60s;
  }
  fail(th, addr("10.0.0.1"), t);  // held for the cap now
  EXPECT_EQ(th.begin(addr("10.0.0.1"), t), 60);
  EXPECT_EQ(th.begin(addr("10.0.0.1"), t + 59'500ms), 1) << "rounded up, never 0";
  // Another address is let in at once, and its success does not free the
  // guessing one.
  EXPECT_EQ(th.begin(addr("10.0.0.2"), t), 0);
  th.finish(addr("10.0.0.2"), true, t);
  EXPECT_GT(th.begin(addr("10.0.0.1"), t + 1s), 0);
}

TEST(LoginThrottle, OneAttemptPerAddressIsCheckedAtATime) {
  features::admin::LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  ASSERT_EQ(th.begin(addr("10.0.0.1"), t), 0);
  EXPECT_EQ(th.begin(addr("10.0.0.1"), t), 1) << "a second connection while the first is checked";
  EXPECT_EQ(th.begin(addr("10.0.0.2"), t), 0);
  th.finish(addr("10.0.0.1"), true, t);
  EXPECT_EQ(th.begin(addr("10.0.0.1"), t), 0);
}

TEST(LoginThrottle, SuccessOrAQuietPeriodStartsOver) {
  features::admin::LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  for (int i = 0; i < 9; i++) {
    fail(th, addr("10.0.0.1"), t);
    t += 60s;
  }
  // A success clears the count: the next failure holds for 300 ms again.
  ASSERT_EQ(th.begin(addr("10.0.0.1"), t), 0);
  th.finish(addr("10.0.0.1"), true, t);
  fail(th, addr("10.0.0.1"), t);
  EXPECT_EQ(th.begin(addr("10.0.0.1"), t + 300ms), 0);
  th.finish(addr("10.0.0.1"), false, t + 300ms);

  // Fifteen minutes without a failure do the same; a wait of the cap does not.
  for (int i = 0; i < 12; i++) {
    t += 60s;
    fail(th, addr("10.0.0.1"), t);
  }
  EXPECT_GT(th.begin(addr("10.0.0.1"), t + 59s), 0);
  t += 61s;
  fail(th, addr("10.0.0.1"), t);
  EXPECT_GT(th.begin(addr("10.0.0.1"), t + 59s), 0) << "still at the cap after waiting it out";
  t += 16min;
  fail(th, addr("10.0.0.1"), t);
  EXPECT_EQ(th.begin(addr("10.0.0.1"), t + 300ms), 0);
}

// How many checked guesses the throttle allows one address in `elapsed`,
// the first at 0 and each next one as soon as the previous hold ends.
int allowedGuesses(std::chrono::milliseconds elapsed) {
  features::admin::LoginThrottle th;
  const auto start = Clock::time_point{} + 1h;
  auto t = start;
  for (int n = 0;; n++) {
    while (th.begin(addr("x"), t) != 0) t += 1ms;
    if (t - start > elapsed) return n;
    th.finish(addr("x"), false, t);
  }
}

// Apart from the bound of all addresses, which a hundred failures at once
// would fill.
features::admin::LoginThrottle::Limits withoutBoundInAll() {
  features::admin::LoginThrottle::Limits limits;
  limits.addressFailuresPerMinute = 1'000'000;
  limits.repeatFailuresPerMinute = 1'000'000;
  return limits;
}

TEST(LoginThrottle, FailuresInAllShortenTheRoadToTheCapOfAGuessingAddress) {
  features::admin::LoginThrottle th(withoutBoundInAll());
  auto t = Clock::time_point{} + 1h;
  // A hundred addresses guess once each. An address's first failures still
  // hold it no longer than the answer's delay: one typo during an attack
  // from elsewhere is no lockout.
  for (int i = 0; i < 100; i++) fail(th, addr(fmt::format("10.1.0.{}", i)), t);
  for (int i = 0; i < 5; i++) {
    fail(th, addr("10.2.0.1"), t);
    EXPECT_GT(th.begin(addr("10.2.0.1"), t + 299ms), 0) << i;
    t += 300ms;
  }
  // Past them, the failures in all add a doubling: 1200 ms, not 600.
  fail(th, addr("10.2.0.1"), t);
  EXPECT_GT(th.begin(addr("10.2.0.1"), t + 1199ms), 0);
  EXPECT_EQ(th.begin(addr("10.2.0.1"), t + 1200ms), 0);
  th.finish(addr("10.2.0.1"), true, t + 1200ms);
  // An address that has not failed is still let in at once.
  EXPECT_EQ(th.begin(addr("10.3.0.1"), t), 0);
}

TEST(LoginThrottle, ADeviceTokenIsCountedOnItsOwn) {
  features::admin::LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  // Its address is held at the cap, and thousands guess elsewhere (as far
  // as the bound of all addresses lets them).
  for (int i = 0; i < 13; i++) {
    fail(th, addr("10.0.0.1"), t);
    t += 60s;
  }
  fail(th, addr("10.0.0.1"), t);
  int guessed = 0;
  for (int i = 0; i < 1000; i++) {
    const auto other = addr(fmt::format("10.5.{}.{}", i / 250, i % 250));
    if (th.begin(other, t) != 0) continue;
    th.finish(other, false, t);
    guessed++;
  }
  EXPECT_GT(guessed, 0);
  EXPECT_LT(guessed, 1000);
  ASSERT_EQ(th.begin(addr("10.0.0.1"), t), 60);
  // The browser that logged in before is let in at once.
  EXPECT_EQ(th.begin(device("d1"), t), 0);
  th.finish(device("d1"), true, t);
  // Its own failures hold it as an address's would, without the doublings
  // of the failures in all: the sixth holds it 600 ms.
  for (int i = 0; i < 5; i++) {
    fail(th, device("d1"), t);
    t += 300ms;
  }
  fail(th, device("d1"), t);
  EXPECT_GT(th.begin(device("d1"), t + 599ms), 0);
  EXPECT_EQ(th.begin(device("d1"), t + 600ms), 0);
  th.finish(device("d1"), false, t + 600ms);
  // Another token, and the address, keep their own counts.
  EXPECT_EQ(th.begin(device("d2"), t + 600ms), 0);
  EXPECT_GT(th.begin(addr("10.0.0.1"), t + 600ms), 0);
  // A token's key is never an address's, whatever its text.
  EXPECT_EQ(th.begin(device(auditlog::clientKey("10.0.0.1")), t + 600ms), 0);
}

// Rotations through many addresses, each attempt from a new client, as
// fast as the throttle lets them: in any minute no more are checked than
// the bound of all addresses, while a browser with a device token is let
// in at once.
TEST(LoginThrottle, ARotationThroughManyAddressesGetsNoMoreChecksThanAFew) {
  const std::size_t bound = LoginLimits{}.addressFailuresPerMinute;
  struct Case {
    std::string name;
    int attempts;
    std::chrono::milliseconds apart;
    std::function<std::string(int)> address;
  };
  const std::vector<Case> cases = {
      {"2,000 IPv4 addresses in a minute", 2000, 30ms,
       [](int i) { return fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256); }},
      {"the 65,536 /64s of a /48 in a minute", 65536, 1ms,
       [](int i) { return fmt::format("2001:db8:5:{:x}::1", i); }},
      {"2,000 addresses an attempt each for ten minutes", 2000, 300ms,
       [](int i) { return fmt::format("10.9.{}.{}", i / 256, i % 256); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle th;
    const auto start = Clock::time_point{} + 1h;
    std::map<long long, std::size_t> checkedPerMinute;
    for (int i = 0; i < c.attempts; i++) {
      const auto t = start + i * c.apart;
      const LoginClient guesser = addr(c.address(i));
      if (th.begin(guesser, t) == 0) {
        checkedPerMinute[(t - start) / 1min]++;
        th.finish(guesser, false, t);
      }
      if (i % 500 == 250) {
        ASSERT_EQ(th.begin(device("browser"), t), 0) << i;
        th.finish(device("browser"), true, t);
      }
    }
    std::size_t checked = 0;
    for (auto [minute, n] : checkedPerMinute) {
      EXPECT_LE(n, bound) << "minute " << minute;
      checked += n;
    }
    EXPECT_GE(checked, bound) << "the bound itself is let through";
  }
}

// A rotation that keeps coming back to its addresses, slowly (0.4 guesses
// a second) or as fast as it is let, for ten minutes. Once each of its
// addresses has failed, the first try of a new browser is checked every
// time; a rotation that brings a fresh address for every guess fills the
// whole bound, and the new browser is refused (it has the console's code).
// Either way no minute sees more checks than the bound in all.
TEST(LoginThrottle, ARotationBackThroughItsAddressesLeavesRoomForANewBrowser) {
  const std::size_t bound = LoginLimits{}.addressFailuresPerMinute;
  struct Case {
    std::string name;
    int addresses;  // 0: a fresh one for every guess
    std::chrono::milliseconds apart;
    bool newBrowserChecked;
  };
  const std::vector<Case> cases = {
      {"24 addresses, 0.4 guesses a second", 24, 2500ms, true},
      {"100 addresses, 0.4 guesses a second", 100, 2500ms, true},
      {"24 addresses, ten guesses a second", 24, 100ms, true},
      {"a fresh address for every guess, 0.4 a second", 0, 2500ms, false},
      {"a fresh address for every guess, ten a second", 0, 100ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle th;
    const auto start = Clock::time_point{} + 1h;
    // Every address of the rotation has failed once, and the minute of
    // those first failures has passed.
    const auto settled = start + c.addresses * c.apart + 1min;
    std::map<long long, std::size_t> checkedPerMinute;
    int browsers = 0;
    for (auto t = start; t < start + 10min; t += c.apart) {
      const int i = static_cast<int>((t - start) / c.apart);
      const int n = c.addresses > 0 ? i % c.addresses : i;
      const LoginClient guesser = addr(fmt::format("10.20.{}.{}", n / 250, n % 250));
      if (th.begin(guesser, t) == 0) {
        checkedPerMinute[(t - start) / 1min]++;
        th.finish(guesser, false, t);
      }
      if (t < settled || i % 7 != 0) continue;
      const LoginClient browser = addr(fmt::format("10.30.{}.{}", browsers / 250, browsers % 250));
      browsers++;
      const long long wait = th.begin(browser, t);
      if (c.newBrowserChecked) {
        ASSERT_EQ(wait, 0) << "at " << (t - start) / 1s << " s";
        th.finish(browser, true, t);
      } else {
        EXPECT_GT(wait, 0) << "at " << (t - start) / 1s << " s";
      }
    }
    EXPECT_GT(browsers, 10);
    for (auto [minute, n] : checkedPerMinute) EXPECT_LE(n, bound) << "minute " << minute;
  }
}

// Addresses that failed before never fill the whole bound: the rest waits
// for first tries, which may fill it.
TEST(LoginThrottle, RepeatedGuessesLeaveTheRestOfTheBoundToFirstTries) {
  const LoginLimits limits;
  LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  const auto guesser = [](std::size_t i) { return addr(fmt::format("10.21.0.{}", i)); };
  for (std::size_t i = 0; i < limits.repeatFailuresPerMinute; i++) fail(th, guesser(i), t);
  t += 1min;  // the first failures have left the minute
  for (std::size_t i = 0; i < limits.repeatFailuresPerMinute; i++) fail(th, guesser(i), t);
  EXPECT_GT(th.begin(guesser(0), t + 1s), 0) << "a repeat past its share";
  for (std::size_t i = limits.repeatFailuresPerMinute; i < limits.addressFailuresPerMinute; i++)
    fail(th, addr(fmt::format("10.22.0.{}", i)), t);
  EXPECT_GT(th.begin(addr("10.22.1.1"), t), 0) << "a first try past the bound in all";
  EXPECT_EQ(th.begin(addr("10.22.1.1"), t + 1min), 0);
}

TEST(LoginThrottle, AttemptsBeingCheckedCountAgainstTheBoundInAll) {
  LoginThrottle th;
  const auto t = Clock::time_point{} + 1h;
  const std::size_t bound = LoginLimits{}.addressFailuresPerMinute;
  for (std::size_t i = 0; i < bound; i++)
    ASSERT_EQ(th.begin(addr(fmt::format("10.8.0.{}", i)), t), 0);
  // All of them at once, none answered yet: the next address waits.
  EXPECT_EQ(th.begin(addr("10.8.1.1"), t), 1);
  EXPECT_EQ(th.begin(device("browser"), t), 0);
  th.finish(device("browser"), true, t);
  // A success frees its place; a failure keeps it for the minute.
  th.finish(addr("10.8.0.0"), true, t);
  ASSERT_EQ(th.begin(addr("10.8.1.1"), t), 0);
  th.finish(addr("10.8.1.1"), false, t);
  for (std::size_t i = 1; i < bound; i++) th.finish(addr(fmt::format("10.8.0.{}", i)), false, t);
  EXPECT_EQ(th.begin(addr("10.8.1.2"), t + 59s), 1);
  EXPECT_EQ(th.begin(addr("10.8.1.2"), t + 60s), 0);
}

TEST(LoginThrottle, AnIPv6NetworkIsOneClient) {
  features::admin::LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  // A new address of one /64 for every attempt: the sixth is held.
  for (int i = 0; i < 5; i++) {
    fail(th, addr(fmt::format("2001:db8:1:2:{:x}::{:x}", i * 7919, i + 1)), t);
    t += 300ms;
  }
  fail(th, addr("2001:db8:1:2:ffff:ffff:ffff:ffff"), t);
  EXPECT_GT(th.begin(addr("2001:db8:1:2::abcd"), t + 300ms), 0);
  // The next /64 is another client; IPv4 in IPv6 is its IPv4 address.
  EXPECT_EQ(th.begin(addr("2001:db8:1:3::1"), t + 300ms), 0);
  for (int i = 0; i < 5; i++) {
    fail(th, addr(i % 2 ? "192.0.2.7" : "::ffff:192.0.2.7"), t);
    t += 300ms;
  }
  fail(th, addr("::ffff:192.0.2.7"), t);
  EXPECT_GT(th.begin(addr("192.0.2.7"), t + 300ms), 0);
}

// Workers that each take a new address of one /64 per attempt, against
// the throttle itself (no test may use a network outside 127.0.0.0/8).
TEST(LoginThrottle, RotationThroughAnIPv6NetworkIsThrottled) {
  features::admin::LoginThrottle th;
  constexpr int kWorkers = 64;
  constexpr int kAttemptsEach = 50;
  std::atomic<int> checked{0}, held{0};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kAttemptsEach; i++) {
        LoginClient c = addr(fmt::format("2001:db8:77:1:{:x}:{:x}::1", w, i));
        if (th.admit(c, Clock::now() + 5s) == 0) {
          checked++;
          th.finish(c, false, Clock::now());
        } else {
          held++;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(checked + held, kWorkers * kAttemptsEach);
  EXPECT_LE(checked.load(), allowedGuesses(elapsed) + 1)
      << checked.load() << " checks in " << elapsed.count() << " ms";
}

TEST(LoginThrottle, AnAttemptWaitsForItsTurnAndIsChecked) {
  features::admin::LoginThrottle th;
  const features::admin::LoginClient a = addr("10.6.0.1");
  ASSERT_EQ(th.admit(a, Clock::now() + 5s), 0);
  std::atomic<long long> second{-2};
  std::thread waiter([&] { second = th.admit(a, Clock::now() + 30s); });
  ASSERT_TRUE(test::eventually([&] { return th.waitingForTest() == 1; }));
  th.finish(a, true, Clock::now());
  waiter.join();
  EXPECT_EQ(second.load(), 0) << "let through once the first was done";
  th.finish(a, true, Clock::now());

  // A turn that does not come before the deadline is refused.
  ASSERT_EQ(th.admit(a, Clock::now() + 5s), 0);
  EXPECT_GT(th.admit(a, Clock::now() + 50ms), 0);
  th.finish(a, true, Clock::now());
}

TEST(LoginThrottle, WaitingIsBoundedPerClientAndInAll) {
  features::admin::LoginThrottle::Limits limits;
  limits.maxWaitingPerClient = 1;
  limits.maxWaitingInAll = 2;
  features::admin::LoginThrottle th(limits);
  const features::admin::LoginClient a = addr("10.7.0.1"), b = addr("10.7.0.2"),
                                     c = addr("10.7.0.3");
  for (const auto& client : {a, b, c}) ASSERT_EQ(th.admit(client, Clock::now() + 5s), 0);
  std::vector<std::thread> waiters;
  std::atomic<int> admitted{0};
  for (const auto& client : {a, b}) {
    waiters.emplace_back([&, client] {
      if (th.admit(client, Clock::now() + 60s) == 0) admitted++;
    });
  }
  // While one waits for a, a second one for a is refused at once, and so
  // is one for c: two wait in all.
  ASSERT_TRUE(test::eventually([&] { return th.waitingForTest() == 2; }));
  EXPECT_GT(th.admit(a, Clock::now() + 60s), 0);
  EXPECT_GT(th.admit(c, Clock::now() + 60s), 0);
  th.finish(a, true, Clock::now());
  th.finish(b, true, Clock::now());
  for (auto& w : waiters) w.join();
  EXPECT_EQ(admitted.load(), 2);
}

TEST(LoginThrottle, TheTableOfAddressesStaysBounded) {
  features::admin::LoginThrottle::Limits limits = withoutBoundInAll();
  limits.maxClients = 3;
  features::admin::LoginThrottle th(limits);
  auto t = Clock::time_point{} + 1h;
  for (int i = 0; i < 50; i++)
    fail(th, addr(fmt::format("10.4.0.{}", i)), t + std::chrono::seconds(i));
  // The newest guessers are still held; the oldest were dropped.
  EXPECT_GT(th.begin(addr("10.4.0.49"), t + 49s), 0);
  EXPECT_EQ(th.begin(addr("10.4.0.0"), t + 49s), 0);
}

TEST(LoginThrottle, FloodOfGuessesIsHeldWhileTheAdministratorLogsIn) {
  constexpr const char* kPassword = "right horse";
  test::TestServer::Options o;
  o.configure = [](vq::config::Config& c) {
    c.admin.username = "admin";
    c.admin.passwordHash = "md5:" + auth::hashMD5(kPassword);
  };
  test::TestServer ts(o);
  const std::regex kHeld(
      R"(\{"error":"登录尝试过于频繁，请 \d+ 秒后再试。也可在服务器上运行 varnoke -root \\u003c根目录\\u003e login-code，填入它显示的一次性登录码后登录","loginCode":true,"ok":false\}\n)");

  constexpr int kConnections = 256;
  constexpr int kGuessesEach = 12;
  std::atomic<int> checked{0}, held{0}, other{0};
  std::atomic<bool> badHeldText{false};
  std::mutex badMu;
  std::string badBody;  // the first refusal of another text
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  for (int i = 0; i < kConnections; i++) {
    guessers.emplace_back([&, i] {
      auto c = ts.client();
      for (int k = 0; k < kGuessesEach; k++) {
        auto res = c.post("/api/login",
                          fmt::format(R"({{"username":"admin","password":"g{}-{}"}})", i, k));
        if (res.status == 401) {
          checked++;
        } else if (res.status == 429) {
          held++;
          if (!std::regex_match(res.body, kHeld) && !badHeldText.exchange(true)) {
            std::lock_guard lock(badMu);
            badBody = res.body;
          }
        } else {
          other++;
        }
      }
    });
  }
  // Once the flood is being held, the right password from an address that
  // is not guessing logs in at once.
  ASSERT_TRUE(test::eventually([&] { return held.load() >= 100; }, 60s));
  auto admin = ts.client();
  admin.connectFrom("127.0.0.2");
  auto before = std::chrono::steady_clock::now();
  auto res =
      admin.post("/api/login", fmt::format(R"({{"username":"admin","password":"{}"}})", kPassword));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - before);
  EXPECT_EQ(res.status, 200) << res.body;
  std::printf("login from 127.0.0.2 during the flood took %lld ms\n",
              static_cast<long long>(took.count()));

  for (auto& g : guessers) g.join();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::printf("%d guesses checked, %d held in %lld ms\n", checked.load(), held.load(),
              static_cast<long long>(elapsed.count()));
  EXPECT_EQ(other.load(), 0);
  EXPECT_FALSE(badHeldText.load()) << badBody;
  EXPECT_EQ(checked + held, kConnections * kGuessesEach);
  // The last attempt let through may still be in flight when the clock is read.
  EXPECT_LE(checked.load(), allowedGuesses(elapsed) + 1);
}

}  // namespace
}  // namespace vq::features::admin
