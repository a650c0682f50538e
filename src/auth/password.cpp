/*
 * Reads, judges and writes the administrator's account file, and compares typed passwords with MD5
 * hex digests. storedAccount sorts the file into three outcomes: a valid account, nothing (the
 * initial account applies) or an error. Checking and loading both start from that verdict, so they
 * agree on what counts as damaged, and of the two only loading writes.
 */
#include "auth/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <optional>

#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/settings.h"
#include "util/text.h"

namespace vq::auth {

namespace {

constexpr std::string_view kFileHeader =
    "# Varnoke 管理员账号密码（password 使用 MD5 加密）\n"
    "# 忘记密码时：删除本文件并重启面板，即恢复默认账号 admin 与初始密码\n";

std::string initialPasswordHash() {
  return hashMD5(platform::settingText(platform::Setting::kAdminPassword));
}

}  // namespace

fs::path passwordFile(const fs::path& root) {
  return root / "panel" / "config" / "pwd.conf";
}

// Unknown keys and lines without "=" are skipped, and when a key occurs twice the later line wins.
// Whether the fields make a usable account is not judged here but in storedAccount.
Result<Account> readPasswordFile(const fs::path& path) {
  auto text = platform::readFile(path);
  if (!text) return fail(text.error());
  Account acc;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    // A last line without a line break leaves rest empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" splits the line, so "username=a=b" gives the name "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lowerAscii(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));
    if (key == "username" || key == "user") {
      acc.username = std::string(value);
    } else if (key == "password" || key == "pass") {
      acc.md5Hex = lowerAscii(value);
    }
  }
  return acc;
}

bool isMD5Hex(std::string_view text) {
  return text.size() == 32 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

namespace {

// The file's account; nothing for a missing file, which the initial
// account replaces; else the reason the file holds none.
Result<std::optional<Account>> storedAccount(const fs::path& root) {
  const fs::path file = passwordFile(root);
  auto acc = readPasswordFile(file);
  std::string cause;
  if (!acc) {
    // An empty optional is a success that means "use the initial account". It has to be told apart
    // from other read failures, which would otherwise stop a first start.
    if (acc.error().is(platform::kNotFound)) return std::optional<Account>();
    cause = "无法读取: " + acc.error().message;
  } else if (acc->username.empty()) {
    cause = "没有用户名";
  } else if (!isMD5Hex(acc->md5Hex)) {
    cause = "密码不是 32 位 MD5";
  } else {
    return std::optional<Account>(*acc);
  }
  // An administrator who sets the initial password asks for the reset.
  if (platform::settingFromEnv(platform::Setting::kAdminPassword)) return std::optional<Account>();
  return failf("密码文件 {} 已损坏（{}）：请按原格式修复它，或删除它后重启面板以恢复初始账号 admin",
               platform::pathToUtf8(file), cause);
}

}  // namespace

Status checkPasswordFile(const fs::path& root) {
  auto stored = storedAccount(root);
  if (!stored) return fail(stored.error());
  return ok();
}

Result<Account> loadAdminPassword(const fs::path& root) {
  auto stored = storedAccount(root);
  if (!stored) return fail(stored.error());
  // The first star opens the Result, the second the optional inside it.
  if (*stored) return **stored;
  Account def{"admin", initialPasswordHash()};
  (void)writePasswordFile(root, def.username, def.md5Hex);
  return def;
}

Status writePasswordFile(const fs::path& root, std::string_view username, std::string_view md5Hex) {
  // A break would end the username line early, and the rest of the name would be read as a line of
  // its own, even as another key.
  if (username.find_first_of("\r\n") != std::string_view::npos)
    return fail("管理员用户名不能包含换行符");
  fs::path file = passwordFile(root);
  if (auto st = platform::makeDirs(file.parent_path()); !st) return st;
  std::string text(kFileHeader);
  text += "username=";
  text += username;
  text += "\npassword=";
  text += md5Hex;
  text += "\n";
  return platform::writeFileAtomic(file, text, fs::perms::owner_read | fs::perms::owner_write);
}

std::string hashMD5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half comes first: byte 0xaf becomes "af".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

bool verifyMD5(std::string_view password, std::string_view hex) {
  std::string want = hashMD5(password);
  std::string got = lowerAscii(trimSpace(hex));
  // Needed before the comparison, which reads want.size() bytes from both strings; a shorter
  // stored value would be read past its end.
  if (want.size() != got.size()) return false;
  return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

// The prefix is matched with its case, so "MD5:" is refused. A bare "md5:" leaves an empty digest,
// which fails on length in verifyMD5.
bool verifyPassword(std::string_view password, std::string_view stored) {
  constexpr std::string_view prefix = "md5:";
  if (!stored.starts_with(prefix)) return false;
  return verifyMD5(password, stored.substr(prefix.size()));
}

}  // namespace vq::auth
