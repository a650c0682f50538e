#pragma once
// The administrator account file, panel/config/pwd.conf under the root. It
// alone decides the administrator's name and password; when it is missing it
// is written anew with the default account, so deleting it and restarting
// the panel is the way back in. A file that is there but holds no valid
// account (a cut hash line, say) is damaged: it is kept as it is and the
// panel refuses to start, since a silent reset would let anyone in with the
// published default, unless VQ_ADMIN_PASSWORD asks for the initial account.
//
// This unit must not call into config/ (config depends on auth), so the
// file's place is computed here and config::PasswordFile returns the same.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/settings.h"
#include "util/error.h"

namespace vq::auth {

namespace fs = std::filesystem;

// The environment variable that sets the initial administrator password
// when the default account is written; unset or empty gives the default of
// the settings table. Its value is never logged, shown or returned.
inline constexpr const char* kInitialPasswordEnv =
    platform::settingName(platform::Setting::kAdminPassword).data();

struct Account {
  std::string username;
  std::string md5Hex;  // 32 lower-case hex digits
};

// <root>/panel/config/pwd.conf
fs::path passwordFile(const fs::path& root);

// Reads the file's name and password lines; only a read failure is an
// error (of kind kNotFound for a missing file). Either field may be empty.
Result<Account> readPasswordFile(const fs::path& path);

bool isMD5Hex(std::string_view text);

// The file's valid account, else, for a missing file (or a damaged one with
// VQ_ADMIN_PASSWORD set), the default account (admin with the initial
// password), which is written to the file first; a failure of that write is
// ignored and the default account is used for this run. A damaged file
// without the variable fails with one line that names the file and the two
// ways out, and is left untouched.
Result<Account> loadAdminPassword(const fs::path& root);
// LoadAdminPassword's verdict with nothing written.
Status checkPasswordFile(const fs::path& root);

// Writes the four-line file atomically with mode 0600 (the folder is made
// first). A name holding a line break is refused, as it could not be read
// back.
Status writePasswordFile(const fs::path& root, std::string_view username, std::string_view md5Hex);

// MD5 of the text's bytes as 32 lower-case hex digits.
std::string hashMD5(std::string_view text);

// Compares in constant time: the digest of password against hex, trimmed
// of white space and lower-cased.
bool verifyMD5(std::string_view password, std::string_view hex);

// stored is the configuration's form "md5:<32 hex>"; anything else is false.
bool verifyPassword(std::string_view password, std::string_view stored);

}  // namespace vq::auth
