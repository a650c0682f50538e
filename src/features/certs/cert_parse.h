#pragma once
// PEM certificates and private keys as administrators paste them and ACME
// hands them over, read with OpenSSL. Nothing here touches the disk or
// the store.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/keys.h"
#include "json/json.h"
#include "util/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vq::features::certs {

using PKey = acme::Key;

// A parsed certificate as replies show it.
struct CertInfo {
  std::string subject;  // common name
  std::string issuer;   // common name
  std::string notBefore;
  std::string notAfter;  // local time, "YYYY-MM-DD HH:MM:SS"
  int64_t daysLeft = 0;  // whole days until notAfter, rounded down (-1 an hour after)
  std::optional<std::vector<std::string>> dnsNames;  // none: no DNS name at all
  std::string serial;                                // decimal
  std::chrono::system_clock::time_point notBeforeTime;
  std::chrono::system_clock::time_point notAfterTime;
};
json::Value certInfoJson(const CertInfo& info);

struct ParsedCert {
  CertInfo info;
  PKey publicKey;
};

// The first CERTIFICATE block of the text (other blocks are skipped): its
// failure to parse is the answer, later blocks are not tried.
Result<ParsedCert> parseCertPEM(std::string_view pem, std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());

// The first block that yields a key that can sign: SEC 1 (EC PRIVATE
// KEY), PKCS#1 (RSA PRIVATE KEY) or PKCS#8 (PRIVATE KEY) holding RSA,
// ECDSA or Ed25519. Anything else, X25519 included, is skipped.
Result<PKey> parsePrivateKeyPEM(std::string_view pem);

// Whether the certificate's key and the private key's public half are one
// key (RSA: modulus and exponent; ECDSA: curve and point; Ed25519: the
// key bytes). Any other certificate key counts as different.
bool publicKeysEqual(const EVP_PKEY* certKey, const EVP_PKEY* privateKey);

// "none" (unreadable file), "invalid" (does not parse), "expired",
// "expiring" (0 to 30 days left) or "valid".
std::string certStatus(
    const Result<std::string>& fileText,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The word for a parse outcome: "invalid" for a failure, else by days left.
std::string certStatusOf(const Result<ParsedCert>& parsed);

// CR LF as LF, and exactly one line feed at the end.
std::string normalizePEM(std::string_view text);

// The CERTIFICATE blocks of the text that decode as certificates, in order,
// each written anew from its DER (64-column Base64, ended by a line feed);
// empty when there is none. Nothing else of the text reaches the answer: a
// key pasted with the certificate (a combined file, a block left open
// before it) stays out, as the certificate file is readable by everyone.
std::string certificateBlocks(std::string_view text);

}  // namespace vq::features::certs
