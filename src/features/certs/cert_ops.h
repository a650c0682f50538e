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
#include <string>

#include "config/config.h"
#include "features/certs/cert_store.h"
#include "json/json.h"

namespace vq::services {
class Manager;
}

namespace vq::server {

struct CertEnv {
  const fs::path& root;
  config::Shared& shared;
  services::Manager* mgr;  // null without the service stack: Nginx counts as stopped
  CertManager& certs;
};

struct CertFailure {
  int status = 500;
  std::string message;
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

json::Value certRecords(CertManager& certs, Paging paging);
// {message, removed}
CertResult<json::Value> clearCertRecords(CertManager& certs);
// {message, settings}
CertResult<json::Value> saveCertSettings(CertManager& certs, CertSettings body);

}  // namespace vq::server
