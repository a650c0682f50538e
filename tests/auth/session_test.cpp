#include "auth/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vq::auth {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand; shared with a sweeper thread.
struct FakeClock {
  std::atomic<int64_t> offsetMs{0};
  MonoClock::time_point base = MonoClock::now();
  MonoClock::time_point now() const { return base + std::chrono::milliseconds(offsetMs.load()); }
  void advance(std::chrono::milliseconds d) { offsetMs += d.count(); }
};

Store::Options fakeOptions(FakeClock& clock, std::chrono::milliseconds sweep = 0ms) {
  Store::Options o;
  o.sweepInterval = sweep;
  o.now = [&clock] { return clock.now(); };
  return o;
}

bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomToken, LengthAndAlphabet) {
  for (size_t n : {0u, 1u, 24u, 32u}) {
    auto t = RandomToken(n);
    EXPECT_EQ(t.size(), 2 * n);
    EXPECT_TRUE(isLowerHex(t)) << t;
  }
  EXPECT_NE(RandomToken(32), RandomToken(32));
}

TEST(SessionStore, CreateGivesDistinctLiveSessions) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  auto a = store.Create("admin");
  auto b = store.Create("admin");
  EXPECT_EQ(a.ID.size(), 64u);
  EXPECT_EQ(a.CSRF.size(), 48u);
  EXPECT_TRUE(isLowerHex(a.ID) && isLowerHex(a.CSRF));
  EXPECT_NE(a.ID, b.ID);
  EXPECT_NE(a.CSRF, b.CSRF);
  for (const auto& s : {a, b}) {
    auto got = store.Get(s.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Username, "admin");
    EXPECT_EQ(got->CSRF, s.CSRF);
  }
}

TEST(SessionStore, SlidingExpiry) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  auto s = store.Create("admin");
  // Each lookup within 12 hours restarts the 12 hours.
  for (int i = 0; i < 3; i++) {
    clock.advance(11h);
    ASSERT_TRUE(store.Get(s.ID)) << "lookup " << i;
  }
  clock.advance(12h);
  EXPECT_TRUE(store.Get(s.ID)) << "exactly 12 hours is still live";
  clock.advance(12h + 1s);
  EXPECT_FALSE(store.Get(s.ID));
  EXPECT_EQ(store.SizeForTest(), 0u) << "an expired lookup removes the session";
}

TEST(SessionStore, EmptyAndUnknownIds) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  store.Create("admin");
  EXPECT_FALSE(store.Get(""));
  EXPECT_FALSE(store.Get(std::string(64, '0')));
  store.Delete("nope");
  EXPECT_EQ(store.SizeForTest(), 1u);
}

TEST(SessionStore, DeleteAndDeleteUser) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  auto a1 = store.Create("admin");
  auto a2 = store.Create("admin");
  auto big = store.Create("Admin");
  store.Delete(a1.ID);
  EXPECT_FALSE(store.Get(a1.ID));
  EXPECT_TRUE(store.Get(a2.ID));
  store.DeleteUser("admin");
  EXPECT_FALSE(store.Get(a2.ID));
  EXPECT_TRUE(store.Get(big.ID)) << "names compare with letter case";
}

TEST(SessionStore, SweepRemovesOnlyExpired) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  auto old = store.Create("admin");
  clock.advance(6h);
  auto young = store.Create("admin");
  clock.advance(6h + 1s);
  store.Sweep();
  EXPECT_EQ(store.SizeForTest(), 1u);
  EXPECT_TRUE(store.Get(young.ID));
  EXPECT_FALSE(store.Get(old.ID));
}

TEST(SessionStore, EveryWayASessionEndsIsTold) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  std::vector<std::string> told;
  store.OnEnd([&](const std::string& id) { told.push_back(id); });
  auto out = store.Create("admin");
  auto lapsed = store.Create("admin");
  auto swept = store.Create("admin");
  auto renamed = store.Create("old");
  auto live = store.Create("admin");

  store.Delete(out.ID);
  store.Delete(out.ID);  // gone already: nothing more to tell
  EXPECT_EQ(told, std::vector<std::string>{out.ID});

  clock.advance(10h);
  ASSERT_TRUE(store.Get(live.ID));
  ASSERT_TRUE(store.Get(renamed.ID));
  ASSERT_TRUE(store.Get(swept.ID));
  clock.advance(2h + 1s);
  EXPECT_FALSE(store.Get(lapsed.ID));  // expired on its lookup
  EXPECT_EQ(told.back(), lapsed.ID);
  ASSERT_TRUE(store.Get(live.ID));
  ASSERT_TRUE(store.Get(renamed.ID));
  clock.advance(10h + 1s);  // past swept's 12 hours, within the others'
  store.Sweep();
  EXPECT_EQ(told.back(), swept.ID);
  store.DeleteUser("old");
  EXPECT_EQ(told.back(), renamed.ID);
  EXPECT_EQ(told.size(), 4u);
  EXPECT_TRUE(store.Get(live.ID));
}

TEST(SessionStore, SweeperRunsInBackground) {
  FakeClock clock;
  Store store(fakeOptions(clock, 10ms));
  store.Create("admin");
  clock.advance(13h);
  // No lookup happens: only the sweeper can empty the table.
  for (int i = 0; i < 500 && store.SizeForTest() != 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store.SizeForTest(), 0u);
}

TEST(SessionStore, ConcurrentUse) {
  Store store(Store::Options{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; i++) {
        bool admin = t % 2 == 1;
        auto s = store.Create(admin ? "admin" : "other");
        // Only "other" sessions are swept away by name meanwhile.
        if (admin) {
          EXPECT_TRUE(store.Get(s.ID));
        }
        if (i % 3 == 0) store.Delete(s.ID);
        if (i % 50 == 0) store.DeleteUser("other");
        store.Sweep();
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace vq::auth
