// The device token of a browser that logged in before, through real
// sockets: guesses sent from the administrator's own address never hold
// him back, and right passwords sent at once are all let in.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

#include "auth/device_token.h"
#include "features/admin/admin_account.h"
#include "features/admin/login_throttle.h"
#include "platform/os.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/http_client.h"

namespace vq::features::admin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "device pw";

std::string loginBody(std::string_view user, std::string_view password) {
  return json::write(json::Value{{"username", user}, {"password", password}});
}

// A login on a fresh connection from addr, with the device cookie when
// token is not empty.
test::HttpResponse login(test::TestServer& ts, const std::string& addr, std::string_view password,
                         const std::string& token = {}) {
  auto c = ts.client();
  c.connectFrom(addr);
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty())
    headers.emplace_back("Cookie", fmt::format("{}={}", auth::kDeviceCookie, token));
  return c.request("POST", "/api/login", loginBody("admin", password), headers);
}

const std::regex kDeviceCookie(
    R"(vq_dev=(\d+\.[0-9a-f]{32}\.[0-9a-f]{64}); Path=/api/login; Max-Age=15552000; HttpOnly; SameSite=Strict)");

// The token a successful login gave; empty when it gave none.
std::string deviceToken(const test::HttpResponse& res) {
  for (const auto& cookie : res.headerValues("Set-Cookie")) {
    std::smatch m;
    if (std::regex_match(cookie, m, kDeviceCookie)) return m[1];
  }
  return {};
}

// Sends wrong passwords from addr, one after the other, until stopped.
class Guesser {
 public:
  Guesser(test::TestServer& ts, std::string addr)
      : thread_([this, &ts, addr = std::move(addr)] {
          while (!stop_) {
            int status = login(ts, addr, "guess").status;
            if (status == 429) held_++;
            if (status != 401 && status != 429) unexpected_++;
          }
        }) {}
  ~Guesser() {
    stop_ = true;
    thread_.join();
  }
  int held() const { return held_; }
  int unexpected() const { return unexpected_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0}, unexpected_{0};
  std::thread thread_;
};

TEST(LoginDevice, ABrowserThatLoggedInBeforeIsLetInWhileItsAddressGuesses) {
  test::TestServer ts(test::adminAccount(kPassword));
  const std::string shared = "127.0.0.1";
  auto first = login(ts, shared, kPassword);
  ASSERT_EQ(first.status, 200) << first.body;
  std::string token = deviceToken(first);
  ASSERT_FALSE(token.empty()) << "no device cookie among the login's cookies";

  Guesser guesser(ts, shared);
  ASSERT_TRUE(test::eventually([&] { return guesser.held() >= 20; }, 60s));
  // Without a valid token the right password waits with the guesser's
  // address: a missing, forged or tampered token, or one of another name.
  std::string tampered = token;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  const auto now = std::chrono::system_clock::now();
  const auto panelKey = auth::DeviceTokens::load(ts.root());
  const std::string untrusted[] = {
      "",
      "not-a-token",
      tampered,
      auth::DeviceTokens(std::string(64, 'f')).issue("admin", now),
      panelKey.issue("root", now),
      panelKey.issue("admin", now - auth::kDeviceTokenLifetime - 1h),
  };
  for (const auto& bad : untrusted) {
    EXPECT_TRUE(
        test::eventually([&] { return login(ts, shared, kPassword, bad).status == 429; }, 30s))
        << "token '" << bad << "'";
  }
  // With it, every login gets in at once, each time with a fresh token.
  for (int i = 0; i < 10; i++) {
    auto res = login(ts, shared, kPassword, token);
    ASSERT_EQ(res.status, 200) << i << ": " << res.body;
    std::string next = deviceToken(res);
    ASSERT_FALSE(next.empty());
    EXPECT_NE(next, token);
    token = next;
  }
  EXPECT_EQ(guesser.unexpected(), 0);
}

// Wrong passwords from count addresses, one each, 16 at a time (guess(i)
// sends the i-th and answers its status); once 100 are held back,
// deviceLogin runs beside them. Each guess is checked (401) or held (429),
// and no more are checked than the bound of all addresses allows in the
// minutes the flood takes.
void floodBesideADeviceLogin(int count, const std::function<int(int)>& guess,
                             const std::function<void()>& deviceLogin) {
  constexpr int kWorkers = 16;
  std::atomic<int> next{0}, checked{0}, held{0}, unexpected{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        const int status = guess(i);
        if (status == 401) {
          checked++;
        } else if (status == 429) {
          held++;
        } else {
          unexpected++;
        }
      }
    });
  }
  const bool someHeld = test::eventually([&] { return held.load() >= 100; }, 60s);
  if (someHeld) deviceLogin();
  for (auto& w : workers) w.join();
  ASSERT_TRUE(someHeld);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::printf("%d checked, %d held in %lld ms\n", checked.load(), held.load(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(checked + held, count);
  const auto minutes = std::chrono::ceil<std::chrono::minutes>(elapsed).count();
  EXPECT_LE(checked.load(), static_cast<int>(LoginLimits{}.addressFailuresPerMinute *
                                             static_cast<std::size_t>(minutes)));
}

// Guesses from 2,000 loopback addresses, one each, over real sockets: no
// more passwords are checked than the bound of all addresses allows in the
// minutes the flood takes, and the browser that logged in before gets in at
// once from yet another address.
TEST(LoginDevice, ARotationThroughTwoThousandAddressesIsBoundInAll) {
  test::TestServer ts(test::adminAccount(kPassword));
  auto first = login(ts, "127.0.0.1", kPassword);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = deviceToken(first);
  ASSERT_FALSE(token.empty());

  floodBesideADeviceLogin(
      2000,
      [&](int i) {
        return login(ts, fmt::format("127.3.{}.{}", i / 250, i % 250 + 1), "guess").status;
      },
      [&] {
        const auto before = std::chrono::steady_clock::now();
        auto res = login(ts, "127.4.0.1", kPassword, token);
        EXPECT_EQ(res.status, 200) << res.body;
        std::printf("the device login took %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - before)
                                               .count()));
      });
}

// Set only in the process that the outer test starts inside a network
// namespace of its own, where a /48 of documentation addresses is local.
constexpr const char* kNamespaceVar = "VQ_LOGIN_TEST_NETNS";
constexpr const char* kPanelV6 = "2001:db8:77::1";

TEST(LoginDevice, ARotationThroughAnIPv6PrefixIsBoundInAll) {
  if (platform::environmentValue(kNamespaceVar)) GTEST_SKIP() << "already inside";
  for (const char* tool : {"unshare", "ip", "sysctl"}) {
    if (!test::findProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  auto probe = test::runOrFail({"unshare", "--net", "--", "true"});
  if (!probe.success()) GTEST_SKIP() << "no network namespace can be made here: " << probe.output;
  // Every address of the /48 is this host's inside; binding to one that is
  // not configured needs ip_nonlocal_bind, which is the namespace's own.
  const std::string setUp = fmt::format(
      "ip link set lo up && ip -6 addr add {0}/128 dev lo && "
      "ip -6 route add local 2001:db8:77::/48 dev lo && "
      "sysctl -qw net.ipv6.ip_nonlocal_bind=1 && exec \"$0\" \"$@\"",
      kPanelV6);
  auto inner = test::runOrFail({"unshare", "--net", "--", "sh", "-c", setUp,
                                std::filesystem::read_symlink("/proc/self/exe").string(),
                                "--gtest_filter=LoginDeviceInside.*"},
                               {{kNamespaceVar, "1"}}, 300s);
  EXPECT_TRUE(inner.success()) << inner.output;
  EXPECT_NE(inner.output.find("[       OK ] LoginDeviceInside.ARotationThroughASlash48"),
            std::string::npos)
      << inner.output;
  EXPECT_EQ(inner.output.find("SKIPPED"), std::string::npos) << inner.output;
}

// Guesses from 4,096 /64s spread over a /48, one each, while the browser
// that logged in before logs in from yet another one.
TEST(LoginDeviceInside, ARotationThroughASlash48IsBoundInAll) {
  if (!platform::environmentValue(kNamespaceVar))
    GTEST_SKIP() << "runs inside the namespace that the outer test makes";
  test::TestServer::Options o = test::adminAccount(kPassword);
  auto account = o.configure;
  o.configure = [account](config::Config& c) {
    account(c);
    c.panel.bind = kPanelV6;
  };
  test::TestServer ts(o);
  auto loginFrom = [&](const std::string& from, std::string_view password,
                       const std::string& token = {}) {
    auto c = ts.client();
    c.connectTo(kPanelV6);
    c.connectFrom(from);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty())
      headers.emplace_back("Cookie", fmt::format("{}={}", auth::kDeviceCookie, token));
    return c.request("POST", "/api/login", loginBody("admin", password), headers);
  };
  auto first = loginFrom("2001:db8:77:1::1", kPassword);
  ASSERT_EQ(first.status, 200) << first.body << first.error;
  const std::string token = deviceToken(first);
  ASSERT_FALSE(token.empty());

  floodBesideADeviceLogin(
      4096,
      [&](int i) {
        return loginFrom(fmt::format("2001:db8:77:{:x}::{:x}", i * 16 + 2, i + 1), "guess").status;
      },
      [&] {
        auto res = loginFrom("2001:db8:77:ffff::1", kPassword, token);
        EXPECT_EQ(res.status, 200) << res.body << res.error;
      });
}

TEST(LoginDevice, TwentyRightLoginsAtOnceAreAllLetIn) {
  test::TestServer ts(test::adminAccount(kPassword));
  auto first = login(ts, "127.0.0.1", kPassword);
  ASSERT_EQ(first.status, 200);
  const std::string token = deviceToken(first);
  constexpr int kAtOnce = 20;
  // From one address without a token, and from one browser with its token.
  for (const std::string& withToken : {std::string(), token}) {
    std::latch go(kAtOnce);
    std::vector<int> statuses(kAtOnce);
    std::vector<std::thread> logins;
    for (int i = 0; i < kAtOnce; i++) {
      logins.emplace_back([&, i] {
        go.arrive_and_wait();
        statuses[i] = login(ts, "127.0.0.5", kPassword, withToken).status;
      });
    }
    for (auto& t : logins) t.join();
    EXPECT_EQ(statuses, std::vector<int>(kAtOnce, 200))
        << (withToken.empty() ? "address" : "token");
  }
}

TEST(LoginDevice, AFailureWithTheTokenHoldsOnlyThatBrowser) {
  test::TestServer ts(test::adminAccount(kPassword));
  auto first = login(ts, "127.0.0.1", kPassword);
  const std::string token = deviceToken(first);
  ASSERT_FALSE(token.empty());
  // Failures with the token count against it: its address, and a login
  // without it, are not held.
  for (int i = 0; i < 8; i++) {
    auto res = login(ts, "127.0.0.6", "typo", token);
    EXPECT_TRUE(res.status == 401 || res.status == 429) << res.status;
  }
  EXPECT_EQ(login(ts, "127.0.0.6", kPassword).status, 200);
}

}  // namespace
}  // namespace vq::features::admin
