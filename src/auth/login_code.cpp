#include "auth/login_code.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <mutex>
#include <system_error>

#include "platform/file.h"
#include "util/text.h"

namespace vq::auth {

namespace {

// No 0/O or 1/I: a code read off a console is typed without doubt. 32
// letters, so that a random byte picks one without bias.
constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
static_assert(kAlphabet.size() == 32);
constexpr std::size_t kCodeLength = 16;
constexpr std::size_t kGroup = 4;
// Longer input is no code at all, and is not hashed.
constexpr std::size_t kMaxTyped = 64;

std::string digestHex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr)) return {};
  return fmt::format("{:02x}", fmt::join(digest, digest + len, ""));
}

// The code's characters alone, upper case.
std::string normalized(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == ' ' || c == '-' || c == '\t') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

struct StoredCode {
  long long expires = 0;  // Unix seconds
  std::string digest;     // 64 lower-case hex digits
};

// "<expires> <digest>\n"; anything else is no code.
bool parseStored(std::string_view text, StoredCode& out) {
  text = trimSpace(text);
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view when = text.substr(0, blank);
  auto [end, ec] = std::from_chars(when.data(), when.data() + when.size(), out.expires);
  if (ec != std::errc() || end != when.data() + when.size()) return false;
  out.digest = std::string(text.substr(blank + 1));
  return out.digest.size() == 64;
}

long long unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Uses of this process one at a time, so that two logins bringing the same
// code never both read it before either removed it.
std::mutex& useMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

fs::path loginCodeFile(const fs::path& root) {
  return root / "panel" / "config" / "login-code";
}

Result<std::string> issueLoginCode(const fs::path& root,
                                   std::chrono::system_clock::time_point now) {
  unsigned char bytes[kCodeLength];
  if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1)
    return fail("生成登录码失败: 系统随机数不可用");
  std::string code;
  for (unsigned char b : bytes) code.push_back(kAlphabet[b % 32]);
  const fs::path file = loginCodeFile(root);
  if (auto st = platform::makeDirs(file.parent_path()); !st)
    return fail(st.error().wrap("保存登录码失败: "));
  const long long expires = unixSeconds(now) + kLoginCodeLifetime.count();
  if (auto st = platform::writeFileAtomic(file, fmt::format("{} {}\n", expires, digestHex(code)),
                                          fs::perms(0600));
      !st)
    return fail(st.error().wrap("保存登录码失败: "));
  std::string shown;
  for (std::size_t i = 0; i < code.size(); i++) {
    if (i > 0 && i % kGroup == 0) shown.push_back('-');
    shown.push_back(code[i]);
  }
  return shown;
}

bool useLoginCode(const fs::path& root, std::string_view typed,
                  std::chrono::system_clock::time_point now) {
  if (typed.empty() || typed.size() > kMaxTyped) return false;
  const std::string given = normalized(typed);
  if (given.size() != kCodeLength) return false;
  const std::string want = digestHex(given);
  std::lock_guard lock(useMutex());
  const fs::path file = loginCodeFile(root);
  auto text = platform::readFile(file);
  if (!text) return false;
  std::error_code ec;
  StoredCode stored;
  const long long nowSeconds = unixSeconds(now);
  if (!parseStored(*text, stored) || nowSeconds >= stored.expires ||
      stored.expires - nowSeconds > kLoginCodeLifetime.count()) {
    fs::remove(file, ec);
    return false;
  }
  if (want.size() != stored.digest.size() ||
      CRYPTO_memcmp(want.data(), stored.digest.data(), want.size()) != 0)
    return false;
  // Whoever removes the file has used the code: another process (a second
  // panel on a copy of the root never runs, but a script might) gets none.
  return fs::remove(file, ec);
}

}  // namespace vq::auth
