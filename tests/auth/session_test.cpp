/*
 * Exercises the session store: random tokens, a sliding 12-hour term, removal by ID, by user and
 * by sweep, and the callback told about ended sessions. Tests that depend on time hand a FakeClock
 * to the Store through fakeOptions and move it by hand, so hours pass at once. The store keeps
 * calling that clock, also from its sweeper thread, so the clock has to be declared before the
 * store. Sessions are mostly judged through get(), which renews a live session and removes an
 * expired one, so the order of lookups matters.
 */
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
  // Atomic because the sweeper may call now() while the test thread advances the clock; base is
  // not written after construction.
  std::atomic<int64_t> offsetMs{0};
  MonoClock::time_point base = MonoClock::now();
  MonoClock::time_point now() const { return base + std::chrono::milliseconds(offsetMs.load()); }
  void advance(std::chrono::milliseconds d) { offsetMs += d.count(); }
};

// The lambda holds the clock by reference. Locals are destroyed in reverse order, so a clock
// declared before its store outlives it.
Store::Options fakeOptions(FakeClock& clock, std::chrono::milliseconds sweep = 0ms) {
  Store::Options o;
  o.sweepInterval = sweep;
  o.now = [&clock] { return clock.now(); };
  return o;
}

// An empty string passes, which the zero-length token case relies on; length is checked
// separately.
bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomToken, LengthAndAlphabet) {
  for (size_t n : {0u, 1u, 24u, 32u}) {
    auto t = randomToken(n);
    EXPECT_EQ(t.size(), 2 * n);
    EXPECT_TRUE(isLowerHex(t)) << t;
  }
  EXPECT_NE(randomToken(32), randomToken(32));
}

TEST(SessionStore, CreateGivesDistinctLiveSessions) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  auto a = store.create("admin");
  auto b = store.create("admin");
  // Two hex digits per byte: 32 bytes for the ID and 24 for the CSRF token.
  EXPECT_EQ(a.ID.size(), 64u);
  EXPECT_EQ(a.CSRF.size(), 48u);
  EXPECT_TRUE(isLowerHex(a.ID) && isLowerHex(a.CSRF));
  EXPECT_NE(a.ID, b.ID);
  EXPECT_NE(a.CSRF, b.CSRF);
  for (const auto& s : {a, b}) {
    auto got = store.get(s.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Username, "admin");
    EXPECT_EQ(got->CSRF, s.CSRF);
  }
}

TEST(SessionStore, SlidingExpiry) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  auto s = store.create("admin");
  // Each lookup within 12 hours restarts the 12 hours.
  for (int i = 0; i < 3; i++) {
    // Three steps reach 33 hours in total, so the session survives only if each get() restarts its
    // term.
    clock.advance(11h);
    ASSERT_TRUE(store.get(s.ID)) << "lookup " << i;
  }
  // The lookup at the limit also renews the session, so the next step has to pass a whole new
  // term.
  clock.advance(12h);
  EXPECT_TRUE(store.get(s.ID)) << "exactly 12 hours is still live";
  clock.advance(12h + 1s);
  EXPECT_FALSE(store.get(s.ID));
  EXPECT_EQ(store.sizeForTest(), 0u) << "an expired lookup removes the session";
}

TEST(SessionStore, EmptyAndUnknownIds) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  store.create("admin");
  EXPECT_FALSE(store.get(""));
  EXPECT_FALSE(store.get(std::string(64, '0')));
  store.remove("nope");
  EXPECT_EQ(store.sizeForTest(), 1u);
}

TEST(SessionStore, DeleteAndDeleteUser) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  auto a1 = store.create("admin");
  auto a2 = store.create("admin");
  auto big = store.create("Admin");
  store.remove(a1.ID);
  EXPECT_FALSE(store.get(a1.ID));
  EXPECT_TRUE(store.get(a2.ID));
  store.deleteUser("admin");
  EXPECT_FALSE(store.get(a2.ID));
  EXPECT_TRUE(store.get(big.ID)) << "names compare with letter case";
}

TEST(SessionStore, SweepRemovesOnlyExpired) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  auto old = store.create("admin");
  clock.advance(6h);
  auto young = store.create("admin");
  clock.advance(6h + 1s);
  // Here old has been idle for 12h 1s and young for 6h 1s. The size is read before any lookup,
  // because get() would itself remove old and hide a sweep that did nothing.
  store.sweep();
  EXPECT_EQ(store.sizeForTest(), 1u);
  EXPECT_TRUE(store.get(young.ID));
  EXPECT_FALSE(store.get(old.ID));
}

TEST(SessionStore, EveryWayASessionEndsIsTold) {
  FakeClock clock;
  Store store(fakeOptions(clock));
  std::vector<std::string> told;
  store.onEnd([&](const std::string& id) { told.push_back(id); });
  auto out = store.create("admin");
  auto lapsed = store.create("admin");
  auto swept = store.create("admin");
  auto renamed = store.create("old");
  auto live = store.create("admin");

  store.remove(out.ID);
  store.remove(out.ID);  // gone already: nothing more to tell
  EXPECT_EQ(told, std::vector<std::string>{out.ID});

  // Three sessions are renewed at 10h and lapsed is not, so at 12h 1s only lapsed is past its
  // term.
  clock.advance(10h);
  ASSERT_TRUE(store.get(live.ID));
  ASSERT_TRUE(store.get(renamed.ID));
  ASSERT_TRUE(store.get(swept.ID));
  clock.advance(2h + 1s);
  EXPECT_FALSE(store.get(lapsed.ID));  // expired on its lookup
  EXPECT_EQ(told.back(), lapsed.ID);
  // These two are renewed at 12h 1s, while swept was last seen at 10h. At 22h 2s swept has been
  // idle for 12h 2s and the others for 10h 1s.
  ASSERT_TRUE(store.get(live.ID));
  ASSERT_TRUE(store.get(renamed.ID));
  clock.advance(10h + 1s);  // past swept's 12 hours, within the others'
  store.sweep();
  EXPECT_EQ(told.back(), swept.ID);
  store.deleteUser("old");
  EXPECT_EQ(told.back(), renamed.ID);
  EXPECT_EQ(told.size(), 4u);
  EXPECT_TRUE(store.get(live.ID));
}

TEST(SessionStore, SweeperRunsInBackground) {
  FakeClock clock;
  Store store(fakeOptions(clock, 10ms));
  store.create("admin");
  // The polling below allows about five seconds of real time (500 waits of 10ms) and stops as soon
  // as the table is empty.
  clock.advance(13h);
  // No lookup happens: only the sweeper can empty the table.
  for (int i = 0; i < 500 && store.sizeForTest() != 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store.sizeForTest(), 0u);
}

TEST(SessionStore, ConcurrentUse) {
  Store store(Store::Options{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is copied because the loop goes on changing it; store can be shared by reference because
    // the threads are joined before it is destroyed.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; i++) {
        bool admin = t % 2 == 1;
        auto s = store.create(admin ? "admin" : "other");
        // Only "other" sessions are swept away by name meanwhile.
        if (admin) {
          // Holds under load because an admin session is removed only by the thread that created
          // it, after this check.
          EXPECT_TRUE(store.get(s.ID));
        }
        if (i % 3 == 0) store.remove(s.ID);
        if (i % 50 == 0) store.deleteUser("other");
        store.sweep();
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace vq::auth
