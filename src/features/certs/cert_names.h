#pragma once
// Names around certificates: a site's domain text cut into domains, the
// file names of a domain's certificate and key, the certificate
// authorities the panel knows and how their keys read on the page.

#include <string>
#include <string_view>
#include <vector>

#include "platform/settings.h"
#include "util/error.h"

namespace vq::features::certs {

// The domains of a site's domain text, cut at line ends, blanks, commas,
// semicolons and tabs; empty pieces dropped.
std::vector<std::string> splitDomains(std::string_view text);

// The base of a domain's file names: trimmed, lower-cased, "*" as
// "_wildcard_" and "_", ":", "/", "\\", ".." and blanks as escapes of their
// own, so no domain can name a file outside the certificate folder and no
// two domains name the same file.
std::string certFileBase(std::string_view domain);

// Two stored paths that name one file whatever their separators (letter
// case counts).
bool sameRel(std::string_view a, std::string_view b);

// "Let's Encrypt", "ZeroSSL", "手动上传", any other key as it is, "—" for
// none.
std::string providerLabel(std::string_view provider);

// A certificate authority the panel can order from.
struct AcmeCA {
  std::string_view key;
  std::string_view name;
  bool requiresEab = false;
  platform::Setting directory;  // where its ACME directory is
};
// In the order the page offers them; the first is the default.
extern const std::vector<AcmeCA> kAcmeCAs;

struct AcmeCAChoice {
  AcmeCA ca;
  std::string key;  // normalised: trimmed, lower-cased, empty as the default
};
// "不支持的证书机构: %s" (the key as given) for a key the table lacks.
Result<AcmeCAChoice> acmeCAOf(std::string_view provider);

}  // namespace vq::features::certs
