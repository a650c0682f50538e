// The login door under a rotation of guesses through many loopback
// addresses, over real sockets: a new browser's right password is checked
// while the rotation keeps coming back to its addresses, and once fresh
// addresses fill the whole bound the refusal names the console's one-time
// code, which the real program prints and which lets exactly one login in.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "auth/login_code.h"
#include "auth/password.h"
#include "features/admin/admin_account.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "vq_test_paths.h"

namespace vq::features::admin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "door pw";

test::HttpResponse loginFrom(test::TestServer& ts, const std::string& from,
                             std::string_view password, std::string_view code = {}) {
  auto c = ts.client();
  c.connectFrom(from);
  json::Value body{{"username", "admin"}, {"password", password}};
  if (!code.empty()) body["code"] = code;
  return c.post("/api/login", json::write(body));
}

// Wrong passwords from the addresses address(0), address(1), ... in turn,
// on a few connections at once, until stopped.
class Rotation {
 public:
  Rotation(test::TestServer& ts, std::function<std::string(int)> address, int modulo)
      : address_(std::move(address)), modulo_(modulo) {
    for (int w = 0; w < 4; w++) {
      workers_.emplace_back([this, &ts] {
        while (!stop_) {
          const int i = next_++;
          const int status = loginFrom(ts, address_(modulo_ > 0 ? i % modulo_ : i), "guess").status;
          if (status == 401) checked_++;
          if (status == 429) held_++;
          if (status != 401 && status != 429) unexpected_++;
          // A refusal comes back at once: the rotation stays a rotation, not
          // a busy loop that starves the panel of the machine.
          if (status == 429) std::this_thread::sleep_for(20ms);
        }
      });
    }
  }
  ~Rotation() {
    stop_ = true;
    for (auto& w : workers_) w.join();
  }
  int held() const { return held_; }
  int unexpected() const { return unexpected_; }

 private:
  std::function<std::string(int)> address_;
  int modulo_;
  std::atomic<bool> stop_{false};
  std::atomic<int> next_{0}, checked_{0}, held_{0}, unexpected_{0};
  std::vector<std::thread> workers_;
};

// The code the real program prints for the root.
std::string consoleCode(const std::filesystem::path& root) {
  auto run = test::runOrFail({VQ_BINARY, "-root", root.string(), "login-code"});
  std::smatch m;
  if (!run.success() || !std::regex_search(run.output, m, std::regex("一次性登录码: (\\S+)\n")))
    ADD_FAILURE() << run.output;
  return m.size() > 1 ? m[1].str() : std::string();
}

TEST(LoginDoor, ANewBrowserGetsInThroughARotationAndByTheConsoleCode) {
  test::TestServer ts(test::adminAccount(kPassword));
  ASSERT_TRUE(auth::writePasswordFile(ts.root(), "admin", auth::hashMD5(kPassword)));
  int browsers = 0;
  auto newBrowser = [&] {
    const int n = browsers++;
    return fmt::format("127.9.{}.{}", n / 250, n % 250 + 1);
  };

  // Twenty-four addresses, each coming back after the others: once each
  // has failed, their guesses no longer keep a first try out.
  Rotation returning(
      ts, [](int i) { return fmt::format("127.8.0.{}", i + 1); }, 24);
  ASSERT_TRUE(test::eventually([&] { return returning.held() >= 50; }, 60s));
  ASSERT_TRUE(
      test::eventually([&] { return loginFrom(ts, newBrowser(), kPassword).status == 200; }, 180s));
  for (int i = 0; i < 5; i++) {
    auto res = loginFrom(ts, newBrowser(), kPassword);
    EXPECT_EQ(res.status, 200) << i << ": " << res.body;
  }

  // A fresh address for every guess fills the rest: the refusal asks for
  // the code and says where it comes from.
  Rotation fresh(
      ts, [](int i) { return fmt::format("127.10.{}.{}", i / 250 % 250, i % 250 + 1); }, 0);
  test::HttpResponse refused;
  ASSERT_TRUE(test::eventually(
      [&] { return (refused = loginFrom(ts, newBrowser(), kPassword)).status == 429; }, 60s));
  auto answer = json::parse(refused.body);
  ASSERT_TRUE(answer) << refused.body;
  EXPECT_EQ((*answer)["loginCode"], true);
  EXPECT_NE((*answer)["error"].get<std::string>().find("login-code"), std::string::npos);

  // The code lets one login be checked, a wrong password's too, and is
  // then used up.
  std::string code = consoleCode(ts.root());
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(loginFrom(ts, newBrowser(), "typo", code).status, 401);
  auto again = loginFrom(ts, newBrowser(), kPassword, code);
  EXPECT_EQ(again.status, 429) << again.body;
  EXPECT_NE(again.body.find("一次性登录码无效或已过期"), std::string::npos) << again.body;
  code = consoleCode(ts.root());
  auto in = loginFrom(ts, newBrowser(), kPassword, code);
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(loginFrom(ts, newBrowser(), kPassword, code).status, 429) << "used twice";
  EXPECT_EQ(returning.unexpected() + fresh.unexpected(), 0);
}

TEST(LoginDoor, TheConsoleRefusesARootWithoutAnAccount) {
  test::TempDir root;
  auto run = test::runOrFail({VQ_BINARY, "-root", root.path().string(), "login-code"});
  EXPECT_FALSE(run.success()) << run.output;
  EXPECT_NE(run.output.find("没有面板账号文件"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(auth::loginCodeFile(root.path())));
}

}  // namespace
}  // namespace vq::features::admin
