#pragma once
// The keys and requests of an issuance, made with OpenSSL: ECDSA P-256
// keys, their PKCS#8 PEM form, certificate signing requests, and the chain
// an authority hands back turned into PEM blocks.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vq::acme {

struct KeyFree {
  void operator()(EVP_PKEY* k) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A second owner of the same key.
Key shareKey(EVP_PKEY* key);

Result<Key> generateP256();
// PKCS#8 in a "PRIVATE KEY" block.
Result<std::string> privateKeyPEM(EVP_PKEY* key);
// Whether the key is an ECDSA key.
bool isECKey(const EVP_PKEY* key);

// DER of a request signed by key, for the one domain as its common name
// and its only DNS name.
Result<std::string> makeCSR(EVP_PKEY* key, const std::string& domain);

// The DER of each certificate of a PEM chain, in order.
Result<std::vector<std::string>> chainFromPEM(std::string_view pem);
// Whether the first certificate of certPem holds the public half of the
// private key in keyPem: keys of two kinds (an ECDSA certificate, an RSA
// key) never match. Nothing when either text holds no such block. The
// check a TLS library makes itself only compares keys of one kind: a
// certificate beside a key of another kind loads, and every handshake
// then fails.
std::optional<bool> pemPairMatches(std::string_view certPem, std::string_view keyPem);

// Each DER certificate as a "CERTIFICATE" block, joined.
Result<std::string> chainToPEM(const std::vector<std::string>& ders);

}  // namespace vq::acme
