/*
 * Hands out and checks login tokens without keeping a list of them: a token is proven by computing
 * its signature again from the fields it carries and the account name the caller gives. The key
 * comes from load, and both issue and verify go through signature, so any change to the text
 * signed there ends every token already handed out.
 */
#include "auth/device_token.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "auth/session.h"
#include "platform/file.h"
#include "util/text.h"

namespace vq::auth {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceHex = 32;
constexpr std::size_t kSignatureHex = 64;

bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string hexText(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; i++) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
}

}  // namespace

fs::path deviceKeyFile(const fs::path& root) {
  return root / "panel" / "config" / "device.key";
}

DeviceTokens DeviceTokens::load(const fs::path& root) {
  const fs::path file = deviceKeyFile(root);
  if (auto text = platform::readFile(file)) {
    // Trimming drops the line break that the write below appends. The 64 hex characters themselves
    // serve as the HMAC key; they are not decoded to 32 bytes, and decoding them would change
    // every signature.
    std::string_view key = trimSpace(*text);
    if (key.size() == kKeyBytes * 2 && isLowerHex(key)) return DeviceTokens(std::string(key));
  }
  std::string key = randomToken(kKeyBytes);
  if (platform::makeDirs(file.parent_path()))
    (void)platform::writeFileAtomic(file, key + "\n", fs::perms(0600));
  return DeviceTokens(std::move(key));
}

// For the name "ab" issued at 100 the signed text is "2:ab", "100" and the nonce on three lines. A
// failing HMAC gives an empty string, which verify refuses by its length.
std::string DeviceTokens::signature(std::string_view username, std::string_view issued,
                                    std::string_view nonce) const {
  // The name's length first: no other name, time and nonce sign the same text.
  const std::string message =
      fmt::format("{}:{}\n{}\n{}", username.size(), username, issued, nonce);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macLen))
    return {};
  return hexText(mac, macLen);
}

std::string DeviceTokens::issue(std::string_view username, SystemClock::time_point now) const {
  const std::string issued = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const std::string nonce = randomToken(kNonceHex / 2);
  return fmt::format("{}.{}.{}", issued, nonce, signature(username, issued, nonce));
}

std::optional<std::string> DeviceTokens::verify(std::string_view token, std::string_view username,
                                                SystemClock::time_point now) const {
  const auto firstDot = token.find('.');
  if (firstDot == std::string_view::npos) return std::nullopt;
  const auto secondDot = token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos) return std::nullopt;
  const std::string_view issued = token.substr(0, firstDot);
  const std::string_view nonce = token.substr(firstDot + 1, secondDot - firstDot - 1);
  const std::string_view sig = token.substr(secondDot + 1);
  if (nonce.size() != kNonceHex || !isLowerHex(nonce) || sig.size() != kSignatureHex)
    return std::nullopt;
  long long issuedSeconds = 0;
  // from_chars stops quietly at the first character that is no digit, so "12x" would read as 12;
  // comparing end with the field's end refuses it. It also takes a minus sign, hence the test for
  // negative values.
  auto [end, ec] = std::from_chars(issued.data(), issued.data() + issued.size(), issuedSeconds);
  if (ec != std::errc() || end != issued.data() + issued.size() || issuedSeconds < 0)
    return std::nullopt;
  const std::string want = signature(username, issued, nonce);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  if (want.size() != sig.size() || CRYPTO_memcmp(want.data(), sig.data(), sig.size()) != 0)
    return std::nullopt;
  const long long nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const long long age =
      nowSeconds > issuedSeconds ? nowSeconds - issuedSeconds : issuedSeconds - nowSeconds;
  // The lifetime is 15,552,000 seconds, and a token exactly that old is already refused.
  if (age >= kDeviceTokenLifetime.count()) return std::nullopt;
  return std::string(nonce);
}

}  // namespace vq::auth
