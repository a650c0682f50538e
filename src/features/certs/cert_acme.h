#pragma once
// One certificate for one domain from an ACME authority, proved with
// HTTP-01 challenge files in the site's own root, which Nginx serves. The
// run writes nothing but the authority's account key and the challenge
// files, and removes every challenge file it wrote on its way out; the
// caller stores and deploys what it gives back. It holds no lock of the
// panel.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "acme/keys.h"
#include "util/error.h"

namespace vq::features::certs {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kAcmeRunLimit{240};

struct AcmeRun {
  std::string domain{};
  std::string provider{};  // an authority key (normalised or not)
  std::string email{};
  std::string eabKid{};
  std::string eabHmac{};  // Base64 text
  fs::path accountKey{};  // <root>/panel/acme/account-<key>.key
  fs::path siteRoot{};    // absolute
  std::chrono::steady_clock::time_point deadline{};
  std::function<bool()> cancelled{};  // a stopping panel ends the run
};

struct IssuedCert {
  std::string chainPEM;  // the domain's certificate first
  std::string keyPEM;    // PKCS#8
};

Result<IssuedCert> issueACMECert(const AcmeRun& run);

// <root>/panel/acme/account-<key>.key
fs::path accountKeyPath(const fs::path& root, std::string_view key);

// The ECDSA key in the file, or a new P-256 key written over it (folder
// 0700, file 0600) when the file is missing or holds no usable key.
Result<acme::Key> loadOrCreateAccountKey(const fs::path& path);

// The bytes of an EAB key in either Base64 alphabet, padded or not.
Result<std::string> decodeEABKey(std::string_view text);

// Whether a challenge token may become a file name: base64url characters
// only, as RFC 8555 requires of it.
bool safeChallengeToken(std::string_view token);

}  // namespace vq::features::certs
