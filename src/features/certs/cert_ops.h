#pragma once
// What the certificate endpoints do, apart from HTTP: the list of
// certificate domains, one domain's files, saving a pasted certificate
// and key, deploying a domain's files into its site, the history and the
// settings. Changes to a site go through the transactional save under the
// configuration lock; the certificate lock is taken inside it, for the
// store only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "features/certs/cert_store.h"
#include "json/json.h"
#include "txn/save_plan.h"

namespace vq::services {
class Manager;
}

namespace vq::features::certs {

struct CertEnv {
  const std::filesystem::path& root;
  vq::config::Shared& shared;
  vq::services::Manager* mgr;  // null without the service stack: Nginx counts as stopped
  CertManager& certs;
};

struct CertFailure {
  int status = 500;
  std::string message;
  std::optional<std::string> nginxOutput =
      std::nullopt;  // Nginx's test refused the site's new files
};
template <class T>
using CertResult = std::expected<T, CertFailure>;

struct Paging {
  int64_t page = 1;
  int64_t size = 20;
};
// page below 1 counts as 1; a size outside 1 to 200 as the default.
Paging clampPaging(int64_t page, int64_t size, int64_t defaultSize);

// {items, total, page, size, settings, providers} (and storeWarning when
// the store could not be read whole).
json::Value listCerts(const CertEnv& env, Paging paging);
CertResult<json::Value> certDetails(const CertEnv& env, const std::string& domain);

struct PastedCert {
  std::string domain;
  std::string cert;
  std::string key;
};
void fields(json::Fields& f, PastedCert& b);
// {message, info}
CertResult<json::Value> savePastedCert(const CertEnv& env, PastedCert body);

struct DeployRequest {
  std::string domain;
  bool forceHttps = false;
  int64_t sslPort = 0;
};
void fields(json::Fields& f, DeployRequest& b);
// The message.
CertResult<std::string> deployCert(const CertEnv& env, const DeployRequest& body);

// The steps that bring a site's Nginx file in line with its ssl block: a
// hand-edited file is patched in place, every other file generated anew.
std::vector<txn::GenStep> siteSSLSteps(const vq::config::Site& site, std::string_view errorPrefix);

// Which of the two files could not be written, and why.
struct PairFailure {
  bool key = false;
  std::string cause;
};
// "写入证书文件失败: ..." or "写入私钥文件失败: ..."
std::string pairFailureText(const PairFailure& f);
// The certificate (0644) and its key (0600) as one pair: when the key
// cannot be written the old certificate file is put back, so Nginx never
// finds a certificate beside the key of another. Neither is written when a
// link leads either out of the root ("非法路径").
std::optional<PairFailure> writeCertPair(const std::filesystem::path& root,
                                         const std::filesystem::path& certPath,
                                         const std::filesystem::path& keyPath,
                                         const std::string& cert, const std::string& key);

// A certificate or key file's path, refused ("非法路径") when a link leads
// it (or its folder) out of the root: no route reads, writes or deploys a
// file elsewhere through one planted in panel/certs.
Status certPathConfined(const std::filesystem::path& root, const std::filesystem::path& path);
// The file's text, or the refusal of certPathConfined, or the read error.
Result<std::string> readCertFile(const std::filesystem::path& root,
                                 const std::filesystem::path& path);

json::Value certRecords(CertManager& certs, Paging paging);
// {message, removed}
CertResult<json::Value> clearCertRecords(CertManager& certs);
// {message, settings}
CertResult<json::Value> saveCertSettings(CertManager& certs, CertSettings body);

}  // namespace vq::features::certs
