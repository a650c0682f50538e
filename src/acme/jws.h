#pragma once
// The signed requests of ACME (RFC 8555 section 6.2, RFC 7515 flattened
// JSON serialisation) for an ECDSA P-256 account key: its JWK and
// thumbprint, ES256 signatures, and the HS256 external account binding.

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "util/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vq::acme {

// {"crv","kty","x","y"} in the member order RFC 7638 hashes.
Result<json::Value> publicJWK(EVP_PKEY* key);
// base64url of SHA-256 over the JWK's compact text.
Result<std::string> jwkThumbprint(EVP_PKEY* key);

// The flattened JWS of payload (already JSON text, or empty for a
// POST-as-GET) under the protected header, signed with ES256.
Result<std::string> signES256(EVP_PKEY* key, const json::Value& header, std::string_view payload);

// The externalAccountBinding member of a newAccount payload: the account's
// JWK signed with the MAC key under the key identifier, for the URL.
Result<json::Value> externalBinding(EVP_PKEY* accountKey, const std::string& kid,
                                    std::string_view macKey, const std::string& url);

}  // namespace vq::acme
