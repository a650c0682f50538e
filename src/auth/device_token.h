#pragma once
// Device tokens: a browser that has logged in keeps a signed token in the
// cookie vq_dev, which names the account it logged in as. The login
// throttle counts the attempts that carry a valid token on their own, so
// that guesses sent by others from the same address (a NAT, an office, a
// proxy) never hold the administrator back.
//
// A token reads "<issued, Unix seconds>.<nonce, 32 hex>.<signature, 64 hex>",
// the signature being HMAC-SHA256 over the account name, the issue time and
// the nonce under the panel's device key. The key is a secret of the panel:
// 32 random bytes in panel/config/device.key (mode 0600), made at first use
// and never logged, shown or returned. Deleting the file (and restarting)
// makes every token worthless.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq::auth {

namespace fs = std::filesystem;

inline constexpr std::string_view kDeviceCookie = "vq_dev";
// How long a token is taken (and the cookie kept by the browser).
inline constexpr std::chrono::seconds kDeviceTokenLifetime{180LL * 24 * 3600};

// <root>/panel/config/device.key
fs::path deviceKeyFile(const fs::path& root);

class DeviceTokens {
 public:
  using SystemClock = std::chrono::system_clock;

  // The key of root's file; a missing or malformed file is written anew
  // with a fresh key. When that write fails the fresh key serves this run
  // only (tokens then end with the process).
  static DeviceTokens load(const fs::path& root);

  // key: the secret (the file's text), never empty.
  explicit DeviceTokens(std::string key) : key_(std::move(key)) {}

  // A fresh token for the account.
  std::string issue(std::string_view username, SystemClock::time_point now) const;

  // The token's nonce when it is one of this key, made for exactly this
  // account name and issued less than the lifetime away from now (either
  // way: a clock set back does not end it); none otherwise.
  std::optional<std::string> verify(std::string_view token, std::string_view username,
                                    SystemClock::time_point now) const;

 private:
  std::string signature(std::string_view username, std::string_view issued,
                        std::string_view nonce) const;

  std::string key_;
};

}  // namespace vq::auth
