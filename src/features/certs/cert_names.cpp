#include "features/certs/cert_names.h"

#include <utility>

#include "platform/path_rules.h"
#include "util/text.h"

namespace vq::features::certs {

namespace {

constexpr std::string_view kDomainCuts = "\n\r ,;\t";

// Replacements in the order they are tried at each place. Each replacement
// starts with "_" and no two begin alike, and a "_" of the domain is
// replaced too: two domains never share a file ("*.x" and "_wildcard_.x").
constexpr std::pair<std::string_view, std::string_view> kFileNameCuts[] = {
    {"*", "_wildcard_"}, {"_", "_5f_"},   {":", "_3a_"}, {"/", "_2f_"},
    {"\\", "_5c_"},      {"..", "._2e_"}, {" ", "_20_"},
};

struct ProviderName {
  std::string_view key;
  std::string_view label;
};
constexpr ProviderName kProviderLabels[] = {
    {"letsencrypt", "Let's Encrypt"},
    {"zerossl", "ZeroSSL"},
    {"manual", "手动上传"},
};

std::string slashed(std::string_view p) {
  std::string out(trimSpace(p));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

const std::vector<AcmeCA> kAcmeCAs = {
    {"letsencrypt", "Let's Encrypt", false, platform::Setting::kAcmeLetsEncryptDirectory},
    {"zerossl", "ZeroSSL", true, platform::Setting::kAcmeZeroSSLDirectory},
};

std::vector<std::string> splitDomains(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(kDomainCuts, start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = trimSpace(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::string certFileBase(std::string_view domain) {
  const std::string d = lowerAscii(trimSpace(domain));
  std::string out;
  for (size_t i = 0; i < d.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kFileNameCuts) {
      if (std::string_view(d).substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(d[i++]);
  }
  // "con.example.com" is a valid domain, but on Windows every file whose
  // name starts with a device name and a dot opens the device. No other
  // base starts with "_" and a letter of a device name.
  if (!platform::storedAsNamed(out + ".pem")) out.insert(0, "_");
  return out;
}

bool sameRel(std::string_view a, std::string_view b) {
  return slashed(a) == slashed(b);
}

std::string providerLabel(std::string_view provider) {
  const std::string key = lowerAscii(trimSpace(provider));
  for (const auto& p : kProviderLabels) {
    if (key == p.key) return std::string(p.label);
  }
  if (provider.empty()) return "—";
  return std::string(provider);
}

Result<AcmeCAChoice> acmeCAOf(std::string_view provider) {
  std::string key = lowerAscii(trimSpace(provider));
  if (key.empty()) key = kAcmeCAs.front().key;
  for (const auto& ca : kAcmeCAs) {
    if (ca.key == key) return AcmeCAChoice{ca, key};
  }
  return fail("不支持的证书机构: " + std::string(provider));
}

}  // namespace vq::features::certs
