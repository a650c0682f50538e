/*
 * Sets a local account's password by putting a new hash into the shadow file. setAccountPassword
 * checks that the account exists and computes the hash first, so the slow hashing does not hold up
 * others waiting for the lock. It then takes the system-wide lock and keeps it across reading,
 * editing and replacing the file.
 */
#include "platform/host_account.h"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/posix/shadow.h"

namespace vq::platform {

namespace {

constexpr const char* kShadowFile = "/etc/shadow";

// An unknown user also returns 0, with found left null, so both have to be tested.
bool accountExists(const std::string& user) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  return ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found;
}

// The hash in the system's preferred method (libxcrypt's default prefix,
// yescrypt on current Debian) with a fresh salt.
Result<std::string> hashPassword(const std::string& password) {
  // The null prefix and zero count select the library's defaults, and the null random bytes make
  // it draw its own. The result is malloc memory, hence std::free.
  std::unique_ptr<char, decltype(&std::free)> salt(crypt_gensalt_ra(nullptr, 0, nullptr, 0),
                                                   &std::free);
  if (!salt) return failf("crypt_gensalt: {}", std::strerror(errno));
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  errno = 0;
  const char* hashed = crypt_r(password.c_str(), salt.get(), data.get());
  const int err = errno;
  // crypt_r can report failure by a string that starts with '*', which no valid hash does, so it
  // must not reach the file.
  std::string out = hashed && hashed[0] != '*' ? std::string(hashed) : std::string();
  // The work area holds material derived from the password.
  explicit_bzero(data.get(), sizeof(crypt_data));
  if (out.empty()) return failf("crypt: {}", std::strerror(err ? err : EINVAL));
  return out;
}

// lckpwdf is the lock every shadow-utils tool takes before it rewrites the
// account files; it waits up to 15 seconds for another holder.
class ShadowLock {
 public:
  // Members are initialized in the order of their declaration, so held_ runs lckpwdf before err_
  // picks up errno.
  ShadowLock() : held_(::lckpwdf() == 0), err_(errno) {}
  ~ShadowLock() {
    if (held_) ::ulckpwdf();
  }
  ShadowLock(const ShadowLock&) = delete;
  ShadowLock& operator=(const ShadowLock&) = delete;
  bool held() const { return held_; }
  int error() const { return err_; }

 private:
  bool held_;
  int err_;
};

// Whole days, rounded down: 172805 seconds after the epoch give 2.
std::int64_t daysSinceEpoch() {
  using namespace std::chrono;
  return duration_cast<days>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Status setAccountPassword(std::string_view user, std::string_view password) {
  const std::string name(user);
  if (!accountExists(name)) return failf("user '{}' does not exist", name);
  std::string secret(password);
  auto hash = hashPassword(secret);
  // Wiped before the hash is checked, so the copy is cleared on the failure path too.
  explicit_bzero(secret.data(), secret.size());
  if (!hash) return fail(hash.error());
  // Held until the function returns. Releasing it between the read and the replace would let
  // another tool's change be overwritten with older text.
  ShadowLock lock;
  if (!lock.held())
    return failf("cannot lock {}: {}", kShadowFile,
                 std::strerror(lock.error() ? lock.error() : EAGAIN));
  auto text = readFile(kShadowFile);
  if (!text) return fail(text.error());
  auto updated = shadow::replaceHash(*text, name, *hash, daysSinceEpoch());
  if (!updated) {
    if (updated.error().is(shadow::kNoEntry))
      return failf("user '{}' has no entry in {}", name, kShadowFile);
    return fail(updated.error());
  }
  return replaceFileAtomic(kShadowFile, *updated);
}

}  // namespace vq::platform
