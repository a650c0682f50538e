// Device tokens: what is taken as one, and the key kept between runs.

#include "auth/device_token.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/os.h"
#include "support/temp_dir.h"

namespace vq::auth {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// Issues device tokens with one key and verifies them with the same key, another key, or a key
// loaded again from disk. A token starts with its issue time and ends with a signature after the
// last dot. The name is not taken from the token but passed to verify, which yields the token's
// nonce on success. Times are passed in as arguments, so the first test can hit the end of the
// lifetime to the second. The second test goes through load, which makes the key file under the
// root when it is missing.
TEST(DeviceToken, VerifiedOnlyAsIssued) {
  const DeviceTokens key(std::string(64, 'a'));
  const auto t = SystemClock::time_point{} + 20000 * 24h;
  const std::string token = key.issue("管理员", t);
  const auto dot = token.rfind('.');
  std::string flipped = token;
  // Swapping to 0, or to 1 where a 0 stood, guarantees a changed digit whatever the signature
  // begins with.
  flipped[dot + 1] = flipped[dot + 1] == '0' ? '1' : '0';
  std::string otherTime = token;
  otherTime[0] = otherTime[0] == '1' ? '2' : '1';
  struct Case {
    const char* what;
    std::string token;
    std::string name;
    SystemClock::time_point now;
    bool valid;
  } cases[] = {
      {"as issued", token, "管理员", t, true},
      {"a day later", token, "管理员", t + 24h, true},
      {"clock set back a day", token, "管理员", t - 24h, true},
      {"just before the lifetime ends", token, "管理员", t + kDeviceTokenLifetime - 1s, true},
      {"lifetime over", token, "管理员", t + kDeviceTokenLifetime, false},
      {"another name", token, "admin", t, false},
      {"name with a blank", token, "管理员 ", t, false},
      {"signature changed", flipped, "管理员", t, false},
      {"issue time changed", otherTime, "管理员", t, false},
      {"another key", DeviceTokens(std::string(64, 'b')).issue("管理员", t), "管理员", t, false},
      {"empty", "", "管理员", t, false},
      {"no dots", "abc", "管理员", t, false},
      {"upper-case hex", token.substr(0, dot + 1) + "A" + token.substr(dot + 2), "管理员", t,
       false},
      {"negative time", "-" + token, "管理员", t, false},
      {"trailing text", token + ".x", "管理员", t, false},
  };
  for (const auto& c : cases) {
    // The end of the lifetime is exclusive: one second before it the token holds, at exactly that
    // moment it is refused.
    EXPECT_EQ(key.verify(c.token, c.name, c.now).has_value(), c.valid) << c.what;
  }
  // Each token has its own nonce: the throttle counts a browser by it.
  auto a = key.verify(key.issue("管理员", t), "管理员", t);
  // Same key, name and time as the token before, so only the nonce can tell the two apart.
  auto b = key.verify(key.issue("管理员", t), "管理员", t);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 32u);
}

TEST(DeviceToken, KeyIsMadeOnceAndKeptSecret) {
  test::TempDir root("vq-device-key");
  const auto now = SystemClock::now();
  // The loaded object is gone after this statement, so the later load can verify the token only
  // with the key from the file.
  const std::string token = DeviceTokens::load(root.path()).issue("admin", now);
  const fs::path file = deviceKeyFile(root.path());
  auto text = platform::readFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 65u) << "64 hex digits and a line feed";
  if (!platform::isWindows()) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  }
  // The first 64 characters are the key without its line feed; the token goes to the client and
  // must not contain it.
  EXPECT_EQ(token.find(text->substr(0, 64)), std::string::npos);
  // The next run reads the same key: tokens outlive a restart.
  EXPECT_TRUE(DeviceTokens::load(root.path()).verify(token, "admin", now));
  // A damaged file is replaced by a new key, which ends the old tokens.
  ASSERT_TRUE(platform::writeFileAtomic(file, "short\n", fs::perms(0600)));
  EXPECT_FALSE(DeviceTokens::load(root.path()).verify(token, "admin", now));
  auto replaced = platform::readFile(file);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 65u);
}

}  // namespace
}  // namespace vq::auth
