/*
 * Wraps the OpenSSL work of an issuance: making and sharing keys, building the signing request,
 * and converting certificates between PEM and DER. OpenSSL objects are held by owning pointers,
 * and results leave as plain strings, so callers other than those holding a Key have nothing to
 * free. Failures carry text from OpenSSL's per-thread error queue, which has to be emptied after
 * use so that an old entry does not explain a later failure.
 */
#include "acme/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vq::acme {

namespace {

// These deleters let unique_ptr release OpenSSL objects on every return path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// Reports the oldest queued error, usually the nearest to the cause, and drops the rest. With an
// empty queue only the given words remain.
std::string sslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Copies the text, because the buffer belongs to the BIO and goes with it.
std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Defined here because the header only declares the key type and does not include OpenSSL.
void KeyFree::operator()(EVP_PKEY* k) const {
  EVP_PKEY_free(k);
}

Key shareKey(EVP_PKEY* key) {
  // The count goes up before the new owner exists, so each owner frees its own reference. A null
  // key gives an empty Key.
  if (key) EVP_PKEY_up_ref(key);
  return Key(key);
}

Result<Key> generateP256() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("EC key generation failed"));
  return key;
}

Result<std::string> privateKeyPEM(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  // The null cipher means that the private key is written unencrypted.
  if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(sslError("PKCS#8 encoding failed"));
  }
  return bioText(b.get());
}

// Tells the key type only, not the curve; null counts as no.
bool isECKey(const EVP_PKEY* key) {
  return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
}

Result<std::string> makeCSR(EVP_PKEY* key, const std::string& domain) {
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req) return fail(sslError("X509_REQ_new failed"));
  // The subject stays empty: the name is in the subjectAltName alone, since
  // a common name holds at most 64 bytes and a domain may be longer.
  const std::string san = "DNS:" + domain;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!ext) return fail(sslError("subjectAltName"));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The stack now holds the extension, and freeing the stack frees both. The request keeps its own
  // encoded copy, so they are released before the result is checked, on success and failure alike.
  sk_X509_EXTENSION_push(exts, ext);
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (added != 1) return fail(sslError("request extensions"));
  // Version 0 is how PKCS#10 writes version 1. Signing comes last because the signature covers the
  // version, the key and the extensions; it returns the signature's size, hence the test against
  // zero.
  if (X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return fail(sslError("request signing"));
  }
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer; it is copied into the string and then has
  // to be freed with OPENSSL_free.
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return fail(sslError("request encoding"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Each read continues where the last one stopped, which keeps the order of the text. Text without
// a certificate gives an empty list, not a failure.
Result<std::vector<std::string>> chainFromPEM(std::string_view pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return fail(sslError("BIO_new_mem_buf failed"));
  std::vector<std::string> out;
  while (true) {
    std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    unsigned char* der = nullptr;
    const int len = i2d_X509(x.get(), &der);
    if (len <= 0) return fail(sslError("certificate encoding"));
    out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  return out;
}

// Each entry is parsed before it is written, so one that is no certificate fails the whole call
// and no partial chain is returned. An empty list gives empty text.
Result<std::string> chainToPEM(const std::vector<std::string>& ders) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b) return fail(sslError("BIO_new failed"));
  for (const auto& der : ders) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x || PEM_write_bio_X509(b.get(), x.get()) != 1) {
      return fail(sslError("certificate encoding"));
    }
  }
  return bioText(b.get());
}

std::optional<bool> pemPairMatches(std::string_view certPem, std::string_view keyPem) {
  Bio certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  Bio keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  if (!certBio || !keyBio) return std::nullopt;
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  std::optional<bool> out;
  if (cert && key) {
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and negative values for keys it
    // cannot compare, so testing for 1 turns a mismatch of kinds into false. The public key is
    // borrowed from the certificate and must not be freed.
    if (EVP_PKEY* pub = X509_get0_pubkey(cert.get())) out = EVP_PKEY_eq(pub, key.get()) == 1;
  }
  // A text without the expected block leaves an error queued, although that is an ordinary outcome
  // here.
  ERR_clear_error();
  return out;
}

}  // namespace vq::acme
