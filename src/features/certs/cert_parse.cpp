/*
 * Turns PEM text into certificate details and usable keys by way of OpenSSL, and cleans PEM text
 * for storing. pemBlocks cuts the text into decoded blocks; parseCertPEM reads the first
 * certificate among them, parsePrivateKeyPEM the first key that can sign, and certificateBlocks
 * writes the certificates out again. publicKeysEqual then tells whether a certificate and a key
 * belong together. OpenSSL's error queue is shared by all calls on a thread, so it is emptied
 * after steps that may fail, or a later call would report an old error.
 */
#include "features/certs/cert_parse.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <ctime>

#include "auditlog/audit.h"

namespace vq::features::certs {

namespace {

using Clock = std::chrono::system_clock;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* d) const { OSSL_DECODER_CTX_free(d); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

struct PemBlock {
  std::string type;
  std::string der;
};

// Every block the text holds, in order. A block whose body is not Base64
// is passed over, as if its lines were any other text.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  // The BIO reads text in place without copying it, so the view must stay valid for the whole
  // loop.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  for (;;) {
    // Remembered to tell below whether a failed read moved forward at all.
    const size_t before = BIO_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int got = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    // OpenSSL allocated all three buffers; they are owned from here on, so each way out of this
    // round frees them.
    std::unique_ptr<char, OpenSSLFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpenSSLFree> d(data);
    if (got == 1) {
      out.push_back(
          {name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
      continue;
    }
    const unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    // No further BEGIN line is the normal end of the text. Other errors mean a broken block, and
    // the loop goes on behind it, so a good block after a bad one is still found.
    if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
    // Without this check, an error that consumes no input would repeat for ever.
    if (static_cast<size_t>(BIO_pending(bio.get())) >= before) break;  // nothing consumed
  }
  return out;
}

std::string sslErrorText(std::string_view fallback) {
  // Takes the oldest error in the queue, the one nearest the cause, and drops the rest. Some codes
  // have no reason text, and then the fallback is used.
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  const char* reason = err ? ERR_reason_error_string(err) : nullptr;
  return reason ? reason : std::string(fallback);
}

std::string utf8Of(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  // Allocates the buffer only on success, so the failure path has nothing to free. The length is
  // passed on because the value may contain zero bytes.
  const int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

// The last common name, as a name with several is shown by its most
// specific one.
std::string commonName(const X509_NAME* name) {
  std::string cn;
  // The search starts after index i, so -1 begins at the first entry and each hit continues behind
  // itself. With common names at 1 and 3, the one at 3 is kept; with none the result is empty.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
    cn = utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  }
  return cn;
}

// An absent or unreadable time becomes the epoch, which daysBetween counts as long past.
Clock::time_point timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  using namespace std::chrono;
  // The fields are in UTC, so the time is built with calendar types; mktime would apply the local
  // zone. tm counts years from 1900 and months from 0: 125 and 0 mean January 2025.
  const sys_days day = year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                       static_cast<unsigned>(tm.tm_mday);
  return time_point_cast<Clock::duration>(day + std::chrono::hours(tm.tm_hour) +
                                          std::chrono::minutes(tm.tm_min) +
                                          std::chrono::seconds(tm.tm_sec));
}

std::optional<std::vector<std::string>> dnsNamesOf(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) out.push_back(utf8Of(g->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  // A certificate naming only IP addresses, say, is treated like one without the extension, so
  // certInfoJson gives null and never an empty list.
  if (out.empty()) return std::nullopt;
  return out;
}

// Decimal text, because a serial number may be much longer than 64 bits.
std::string serialOf(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (!bn) return {};
  char* dec = BN_bn2dec(bn);
  std::string text = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return text;
}

int64_t daysBetween(Clock::time_point now, Clock::time_point end) {
  const double hours = std::chrono::duration<double, std::ratio<3600>>(end - now).count();
  // Rounded down, not towards zero: an hour past the end gives -1, which certStatusOf calls
  // expired, where truncation would give 0. With 36 hours left the result is 1.
  return static_cast<int64_t>(std::floor(hours / 24));
}

// Where each PEM type is decoded as, and which key types it may hold.
struct KeyForm {
  std::string_view pemType;
  const char* structure;
  const char* keyType;  // null: whatever the PKCS#8 envelope names
};
// Labels are matched whole, so an "ENCRYPTED PRIVATE KEY" block fits no row and is passed over.
constexpr KeyForm kKeyForms[] = {
    {"EC PRIVATE KEY", "type-specific", "EC"},
    {"RSA PRIVATE KEY", "type-specific", "RSA"},
    {"PRIVATE KEY", "PrivateKeyInfo", nullptr},
};
// A PKCS#8 envelope can also hold keys that only agree on secrets, such as X25519; they decode
// well but cannot sign, so canSign turns them away.
constexpr const char* kSigningKeyTypes[] = {"RSA", "EC", "ED25519"};

bool canSign(const EVP_PKEY* k) {
  for (const char* t : kSigningKeyTypes) {
    if (EVP_PKEY_is_a(k, t)) return true;
  }
  return false;
}

PKey decodeKey(const KeyForm& form, const std::string& der) {
  EVP_PKEY* key = nullptr;
  // The context keeps the address of key and fills it in while decoding, so key is only meaningful
  // after OSSL_DECODER_from_data.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", form.structure, form.keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  const bool decoded = OSSL_DECODER_from_data(ctx.get(), &p, &left) == 1;
  ERR_clear_error();
  // Owned before the checks, so a key that decoded but is refused gets freed.
  PKey owned(key);
  if (!decoded || !owned || !canSign(owned.get())) return nullptr;
  return owned;
}

}  // namespace

json::Value certInfoJson(const CertInfo& info) {
  json::Value names = nullptr;
  if (info.dnsNames) names = *info.dnsNames;
  return {{"subject", info.subject},   {"issuer", info.issuer},     {"notBefore", info.notBefore},
          {"notAfter", info.notAfter}, {"daysLeft", info.daysLeft}, {"dnsNames", names},
          {"serial", info.serial}};
}

Result<ParsedCert> parseCertPEM(std::string_view pem, Clock::time_point now) {
  // Only the first certificate counts, which in a chain file is by custom the site's own. If it is
  // broken the call fails instead of trying the next.
  for (const auto& block : pemBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    // d2i_X509 moves the pointer it is given, hence a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    std::unique_ptr<X509, X509Free> cert(
        d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) return fail("证书内容解析失败: " + sslErrorText("无法解析 X.509 证书"));
    ParsedCert out;
    CertInfo& info = out.info;
    info.subject = commonName(X509_get_subject_name(cert.get()));
    info.issuer = commonName(X509_get_issuer_name(cert.get()));
    info.notBeforeTime = timeOf(X509_get0_notBefore(cert.get()));
    info.notAfterTime = timeOf(X509_get0_notAfter(cert.get()));
    info.notBefore = auditlog::localTimeText(info.notBeforeTime);
    info.notAfter = auditlog::localTimeText(info.notAfterTime);
    info.daysLeft = daysBetween(now, info.notAfterTime);
    info.dnsNames = dnsNamesOf(cert.get());
    info.serial = serialOf(cert.get());
    // Null for a key OpenSSL cannot read. That does not fail the parse: publicKey stays empty, and
    // publicKeysEqual then answers false.
    EVP_PKEY* key = X509_get_pubkey(cert.get());  // a reference of its own
    ERR_clear_error();
    out.publicKey.reset(key);
    return out;
  }
  return fail("未找到 CERTIFICATE 内容，请粘贴 PEM 格式证书");
}

Result<PKey> parsePrivateKeyPEM(std::string_view pem) {
  for (const auto& block : pemBlocks(pem)) {
    for (const auto& form : kKeyForms) {
      if (block.type != form.pemType) continue;
      // A block that does not decode is no error yet; the search goes on, so certificates or "EC
      // PARAMETERS" ahead of the key do no harm.
      if (PKey key = decodeKey(form, block.der)) return key;
    }
  }
  return fail("无法解析私钥内容（支持 PKCS#1 / PKCS#8 / EC 格式）");
}

bool publicKeysEqual(const EVP_PKEY* certKey, const EVP_PKEY* privateKey) {
  if (!certKey || !privateKey || !canSign(certKey)) return false;
  // Only 1 means equal; different types or an unsupported comparison give negative values, which a
  // plain truth test would take for a match.
  const bool same = EVP_PKEY_eq(certKey, privateKey) == 1;
  ERR_clear_error();
  return same;
}

std::string certStatusOf(const Result<ParsedCert>& parsed) {
  if (!parsed) return "invalid";
  if (parsed->info.daysLeft < 0) return "expired";
  // Days are rounded down, so 30 days and 23 hours left is still "expiring" and 31 full days is
  // "valid". On the last day the value is 0, not yet "expired".
  if (parsed->info.daysLeft <= 30) return "expiring";
  return "valid";
}

std::string certStatus(const Result<std::string>& fileText, Clock::time_point now) {
  if (!fileText) return "none";
  return certStatusOf(parseCertPEM(*fileText, now));
}

std::string normalizePEM(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone one stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The text ends in exactly one newline: "a\r\n\r\n" becomes "a\n", and empty input becomes a
  // single newline.
  out.push_back('\n');
  return out;
}

std::string certificateBlocks(std::string_view text) {
  // Each block is written anew from the certificate it decodes to, never
  // copied as text: a block left open, or one whose END line is missing,
  // then cannot carry the lines after it (a key) into the file.
  std::string out;
  for (const auto& block : pemBlocks(text)) {
    if (block.type != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    std::unique_ptr<X509, X509Free> cert(
        d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
    // Unlike parseCertPEM, a certificate that does not decode is left out and the rest kept, in
    // their order. The result is empty when none is readable.
    if (!cert || !pem || PEM_write_bio_X509(pem.get(), cert.get()) != 1) {
      ERR_clear_error();
      continue;
    }
    char* data = nullptr;
    // data points into the BIO's own memory, so it is copied before pem goes out of scope and must
    // not be freed here.
    const long len = BIO_get_mem_data(pem.get(), &data);
    if (len > 0) out.append(data, static_cast<size_t>(len));
  }
  return out;
}

}  // namespace vq::features::certs
