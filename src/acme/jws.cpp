/*
 * Builds the signed JSON messages of ACME from an EC account key and, for external bindings, a
 * shared MAC key. Both kinds sign the text "header.payload", each part already in base64url, and
 * flattened() puts those same two strings beside the signature. The public key's JSON form serves
 * three ends: it goes into request headers, is the payload of an external binding, and is hashed
 * for the thumbprint.
 */
#include "acme/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "acme/base64.h"

namespace vq::acme {

namespace {

// The width of x and y in the JWK, and of r and s in a signature.
constexpr int kCoordBytes = 32;  // P-256

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The number is allocated by OpenSSL and owned by Bn from then on. A key without the parameter,
// such as an RSA key, fails here.
Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return fail("账户密钥不是 EC 密钥");
  Bn bn(raw);
  std::string out(kCoordBytes, '\0');
  // Pads on the left with zeros, since a JWK coordinate has a fixed width: a 31-byte number gets
  // one zero byte in front. A number longer than 32 bytes, as on P-384, fails.
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), kCoordBytes) !=
      kCoordBytes) {
    return fail("账户密钥不是 P-256 密钥");
  }
  return out;
}

// Gives the 32 raw bytes, not hex.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Takes header and payload already encoded, since the signature covers exactly those characters;
// only the signature is encoded here.
json::Value flattened(const std::string& header64, const std::string& payload64,
                      std::string_view signature) {
  return {{"protected", header64}, {"payload", payload64}, {"signature", base64Url(signature)}};
}

}  // namespace

Result<json::Value> publicJWK(EVP_PKEY* key) {
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return fail(x.error());
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return fail(y.error());
  return json::Value{{"crv", "P-256"}, {"kty", "EC"}, {"x", base64Url(*x)}, {"y", base64Url(*y)}};
}

Result<std::string> jwkThumbprint(EVP_PKEY* key) {
  auto jwk = publicJWK(key);
  if (!jwk) return fail(jwk.error());
  // The hash covers the exact text, so a change in member order or spacing would give another
  // thumbprint and make every key authorisation wrong.
  return base64Url(sha256(json::write(*jwk)));
}

Result<std::string> signES256(EVP_PKEY* key, const json::Value& header, std::string_view payload) {
  const std::string header64 = base64Url(json::write(header));
  const std::string payload64 = base64Url(payload);
  const std::string input = header64 + "." + payload64;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The call without an output buffer only asks for the largest possible signature size. The
  // second call signs and sets len to the real size, which can be smaller, so the parsing below
  // goes by len and not by der.size().
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return fail("签名失败");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return fail("签名失败");
  }
  // JWS wants r and s side by side, each of the curve's size, not DER.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)), ECDSA_SIG_free);
  if (!sig) return fail("签名失败");
  // DER drops leading zeros and its length varies; here r always fills bytes 0 to 31 and s bytes
  // 32 to 63.
  std::string raw(2 * kCoordBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, kCoordBytes) != kCoordBytes ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + kCoordBytes, kCoordBytes) != kCoordBytes) {
    return fail("签名失败");
  }
  return json::write(flattened(header64, payload64, raw));
}

// Ties the new account key to an account the authority already knows: the payload is the public
// key, and the MAC shows possession of the key issued with kid.
Result<json::Value> externalBinding(EVP_PKEY* accountKey, const std::string& kid,
                                    std::string_view macKey, const std::string& url) {
  auto jwk = publicJWK(accountKey);
  if (!jwk) return fail(jwk.error());
  const std::string header64 =
      base64Url(json::write(json::Value{{"alg", "HS256"}, {"kid", kid}, {"url", url}}));
  const std::string payload64 = base64Url(json::write(*jwk));
  const std::string input = header64 + "." + payload64;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len)) {
    return fail("EAB 签名失败");
  }
  // The view points into the local buffer, which is enough because flattened() encodes it before
  // this returns.
  return flattened(header64, payload64, std::string_view(reinterpret_cast<char*>(mac), len));
}

}  // namespace vq::acme
