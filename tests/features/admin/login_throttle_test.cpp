// The login throttle: on its own with a clock the test drives, and through
// real sockets under a flood of guesses.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "auth/password.h"
#include "features/admin/login_throttle.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace vq::server {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

// Fails one attempt from addr at t; the attempt must be let through.
void fail(LoginThrottle& th, const std::string& addr, Clock::time_point t) {
  ASSERT_EQ(th.begin(addr, t), 0) << addr;
  th.finish(addr, false, t);
}

// The hold after the n-th failure is the time until begin lets the next
// attempt through again.
TEST(LoginThrottle, HoldDoublesAfterTheFirstFailuresUpToTheCap) {
  LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  const std::chrono::milliseconds holds[] = {300ms,  300ms,  300ms,  300ms,   300ms,
                                             600ms,  1200ms, 2400ms, 4800ms,  9600ms,
                                             19200ms, 38400ms, 60s,   60s,     60s};
  ASSERT_EQ(th.begin("10.0.0.1", t), 0);
  for (auto hold : holds) {
    th.finish("10.0.0.1", false, t);
    EXPECT_GT(th.begin("10.0.0.1", t + hold - 1ms), 0) << hold.count();
    t += hold;
    EXPECT_EQ(th.begin("10.0.0.1", t), 0) << hold.count();
  }
}

TEST(LoginThrottle, HeldAnswersTellTheWaitAndNeverLockOthers) {
  LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  for (int i = 0; i < 12; i++) {
    fail(th, "10.0.0.1", t);
    t += 60s;
  }
  fail(th, "10.0.0.1", t);  // held for the cap now
  EXPECT_EQ(th.begin("10.0.0.1", t), 60);
  EXPECT_EQ(th.begin("10.0.0.1", t + 59'500ms), 1) << "rounded up, never 0";
  // Another address is let in at once, and its success does not free the
  // guessing one.
  EXPECT_EQ(th.begin("10.0.0.2", t), 0);
  th.finish("10.0.0.2", true, t);
  EXPECT_GT(th.begin("10.0.0.1", t + 1s), 0);
}

TEST(LoginThrottle, OneAttemptPerAddressIsCheckedAtATime) {
  LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  ASSERT_EQ(th.begin("10.0.0.1", t), 0);
  EXPECT_EQ(th.begin("10.0.0.1", t), 1) << "a second connection while the first is checked";
  EXPECT_EQ(th.begin("10.0.0.2", t), 0);
  th.finish("10.0.0.1", true, t);
  EXPECT_EQ(th.begin("10.0.0.1", t), 0);
}

TEST(LoginThrottle, SuccessOrAQuietPeriodStartsOver) {
  LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  for (int i = 0; i < 9; i++) {
    fail(th, "10.0.0.1", t);
    t += 60s;
  }
  // A success clears the count: the next failure holds for 300 ms again.
  ASSERT_EQ(th.begin("10.0.0.1", t), 0);
  th.finish("10.0.0.1", true, t);
  fail(th, "10.0.0.1", t);
  EXPECT_EQ(th.begin("10.0.0.1", t + 300ms), 0);
  th.finish("10.0.0.1", false, t + 300ms);

  // Fifteen minutes without a failure do the same; a wait of the cap does not.
  for (int i = 0; i < 12; i++) {
    t += 60s;
    fail(th, "10.0.0.1", t);
  }
  EXPECT_GT(th.begin("10.0.0.1", t + 59s), 0);
  t += 61s;
  fail(th, "10.0.0.1", t);
  EXPECT_GT(th.begin("10.0.0.1", t + 59s), 0) << "still at the cap after waiting it out";
  t += 16min;
  fail(th, "10.0.0.1", t);
  EXPECT_EQ(th.begin("10.0.0.1", t + 300ms), 0);
}

TEST(LoginThrottle, FailuresInAllShortenTheRoadToTheCap) {
  LoginThrottle th;
  auto t = Clock::time_point{} + 1h;
  // A hundred addresses guess once each: a new address's first failure
  // then holds it twice as long.
  for (int i = 0; i < 100; i++) fail(th, fmt::format("10.1.0.{}", i), t);
  fail(th, "10.2.0.1", t);
  EXPECT_GT(th.begin("10.2.0.1", t + 599ms), 0);
  EXPECT_EQ(th.begin("10.2.0.1", t + 600ms), 0);
  th.finish("10.2.0.1", true, t + 600ms);
  // An address that has not failed is still let in at once.
  EXPECT_EQ(th.begin("10.3.0.1", t), 0);
}

TEST(LoginThrottle, TheTableOfAddressesStaysBounded) {
  LoginThrottle::Limits limits;
  limits.maxAddresses = 3;
  LoginThrottle th(limits);
  auto t = Clock::time_point{} + 1h;
  for (int i = 0; i < 50; i++) fail(th, fmt::format("10.4.0.{}", i), t + std::chrono::seconds(i));
  // The newest guessers are still held; the oldest were dropped.
  EXPECT_GT(th.begin("10.4.0.49", t + 49s), 0);
  EXPECT_EQ(th.begin("10.4.0.0", t + 49s), 0);
}

// How many checked guesses the throttle allows one address in `elapsed`,
// the first at 0 and each next one as soon as the previous hold ends.
int allowedGuesses(std::chrono::milliseconds elapsed) {
  LoginThrottle th;
  const auto start = Clock::time_point{} + 1h;
  auto t = start;
  for (int n = 0;; n++) {
    while (th.begin("x", t) != 0) t += 1ms;
    if (t - start > elapsed) return n;
    th.finish("x", false, t);
  }
}

TEST(LoginThrottle, FloodOfGuessesIsHeldWhileTheAdministratorLogsIn) {
  constexpr const char* kPassword = "right horse";
  test::TestServer::Options o;
  o.configure = [](config::Config& c) {
    c.admin.username = "admin";
    c.admin.passwordHash = "md5:" + auth::HashMD5(kPassword);
  };
  test::TestServer ts(o);
  const std::regex kHeld(R"(\{"error":"登录尝试过于频繁，请 \d+ 秒后再试","ok":false\}\n)");

  constexpr int kConnections = 256;
  constexpr int kGuessesEach = 12;
  std::atomic<int> checked{0}, held{0}, other{0};
  std::atomic<bool> badHeldText{false};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  for (int i = 0; i < kConnections; i++) {
    guessers.emplace_back([&, i] {
      auto c = ts.client();
      for (int k = 0; k < kGuessesEach; k++) {
        auto res = c.post("/api/login", fmt::format(R"({{"username":"admin","password":"g{}-{}"}})", i, k));
        if (res.status == 401) {
          checked++;
        } else if (res.status == 429) {
          held++;
          if (!std::regex_match(res.body, kHeld)) badHeldText = true;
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
  auto res = admin.post("/api/login", fmt::format(R"({{"username":"admin","password":"{}"}})", kPassword));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
  EXPECT_EQ(res.status, 200) << res.body;
  std::printf("login from 127.0.0.2 during the flood took %lld ms\n",
              static_cast<long long>(took.count()));

  for (auto& g : guessers) g.join();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("%d guesses checked, %d held in %lld ms\n", checked.load(), held.load(),
              static_cast<long long>(elapsed.count()));
  EXPECT_EQ(other.load(), 0);
  EXPECT_FALSE(badHeldText.load());
  EXPECT_EQ(checked + held, kConnections * kGuessesEach);
  // The last attempt let through may still be in flight when the clock is read.
  EXPECT_LE(checked.load(), allowedGuesses(elapsed) + 1);
}

}  // namespace
}  // namespace vq::server
