// The certificate endpoints: the domain list, one domain's files, saving a
// pasted certificate, deployment into a site, the history, the settings,
// ACME issuance and the forced renewal check. The store lives as long as
// the routes and the renewal loop that share it.

#include <memory>
#include <string>

#include "features/certs/cert_issue.h"
#include "http/envelope.h"
#include "server/router.h"
#include "server/server.h"
#include "txn/nginx_regen.h"
#include "txn/save_plan.h"

namespace vq::features::certs {

namespace {

constexpr std::string_view kBadBody = "请求格式错误";
// Page sizes used when the request names none: 20 for the domain list, 15 for the history.
constexpr int64_t kListSize = 20;
constexpr int64_t kRecordsSize = 15;

using Certs = std::shared_ptr<CertManager>;

// Gathers what the certificate functions work on for one call. No lock is taken here or in the
// handlers; the functions called take what they need.
CertEnv env(server::Server& s, CertManager& certs) {
  return CertEnv{s.root, s.cfg, s.mgr, certs};
}

// A request with page=3 and no size asks clampPaging for page 3 of defaultSize entries;
// clampPaging has the last word on both numbers.
Paging paging(const http::Request& r, int64_t defaultSize) {
  return clampPaging(http::atoiDefault(r.queryValue("page"), 1),
                     http::atoiDefault(r.queryValue("size"), defaultSize), defaultSize);
}

// Single exit for the handlers whose work can fail. A failure brings its own HTTP status, and its
// body has the same form as a failed configuration save, with the Nginx output beside the message.
template <class T>
void writeResult(http::ResponseWriter& w, const CertResult<T>& result) {
  if (!result) {
    const CertFailure& f = result.error();
    return http::writeJSON(w, f.status, txn::saveFailureBody({f.message, f.nginxOutput}));
  }
  // Decided at compile time by the result type: a plain string is wrapped as the message member,
  // anything else is written as the whole answer.
  if constexpr (std::is_same_v<T, std::string>) {
    http::writeOK(w, {{"message", *result}});
  } else {
    http::writeOK(w, *result);
  }
}

void handleCertList(server::Server& s, CertManager& c, http::Request& r, http::ResponseWriter& w) {
  http::writeOK(w, listCerts(env(s, c), paging(r, kListSize)));
}

void handleCertGet(server::Server& s, CertManager& c, http::Request& r, http::ResponseWriter& w) {
  writeResult(w, certDetails(env(s, c), r.queryValue("domain")));
}

void handleCertSave(server::Server& s, CertManager& c, http::Request& r, http::ResponseWriter& w) {
  PastedCert body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  writeResult(w, savePastedCert(env(s, c), std::move(body)));
}

void handleCertDeploy(server::Server& s, CertManager& c, http::Request& r,
                      http::ResponseWriter& w) {
  DeployRequest body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  writeResult(w, deployCert(env(s, c), body));
}

// The history needs the store alone; the server parameter is there because the handlers in
// kCertRoutes share one signature.
void handleCertRecords(server::Server&, CertManager& c, http::Request& r, http::ResponseWriter& w) {
  http::writeOK(w, certRecords(c, paging(r, kRecordsSize)));
}

void handleCertRecordsClear(server::Server&, CertManager& c, http::Request&,
                            http::ResponseWriter& w) {
  writeResult(w, clearCertRecords(c));
}

void handleCertSettings(server::Server&, CertManager& c, http::Request& r,
                        http::ResponseWriter& w) {
  // Decoding starts from the defaults of CertSettings (provider letsencrypt, 30 days), not from
  // the stored settings; merging the two, where wanted, is up to saveCertSettings.
  CertSettings body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  writeResult(w, saveCertSettings(c, std::move(body)));
}

// Lasts as long as the ACME run (up to its deadline).
void handleCertIssue(server::Server& s, CertManager& c, http::Request& r, http::ResponseWriter& w) {
  IssueRequest body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadBody);
  writeResult(w, issueCert(env(s, c), body));
}

void handleCertCheck(server::Server& s, CertManager& c, http::Request&, http::ResponseWriter& w) {
  // The pass runs within the request, and true marks it as forced. The answer is OK whatever
  // became of the single domains; the summary and the two counts tell the outcome.
  const RenewOutcome out = renewExpiring(env(s, c), true);
  http::writeOK(
      w, {{"message", renewSummary(out)}, {"checked", out.checked}, {"renewed", out.renewed}});
}

constexpr server::Router::SharedRoute<CertManager> kCertRoutes[] = {
    {"GET", "/api/certs", handleCertList},
    {"GET", "/api/certs/domain", handleCertGet},
    {"PUT", "/api/certs/domain", handleCertSave},
    {"POST", "/api/certs/deploy", handleCertDeploy},
    {"GET", "/api/certs/records", handleCertRecords},
    {"DELETE", "/api/certs/records", handleCertRecordsClear},
    {"PUT", "/api/certs/settings", handleCertSettings},
    {"POST", "/api/certs/issue", handleCertIssue},
    {"POST", "/api/certs/check", handleCertCheck},
};

}  // namespace

void registerRoutes(server::Router& r, server::Server& s) {
  // Shared by the renewal task and the routes, so the store stays alive until the last of them
  // lets go. The server is captured by reference and has to outlive both.
  auto certs = std::make_shared<CertManager>(s.root);
  // A background renewal brings Nginx in line this way; its outcome is
  // the renewal's own record.
  certs->reload = [&s] {
    // The hook takes the configuration lock itself, so whoever calls it must have let go of that
    // lock and, by the lock order, of the certificate lock.
    std::lock_guard lock(s.cfg.mu);
    (void)txn::regenNginx(s.root, s.cfg.cfg, s.mgr);
  };
  // Started only after reload is set, as the renewal thread may read the hook at once and nothing
  // guards that member. The stop token is how the server ends the loop.
  s.background().start("certificate renewal", [certs, &s](std::stop_token stop) {
    runAutoRenew(env(s, *certs), std::move(stop));
  });
  r.handleShared<CertManager>(certs, kCertRoutes);
}

}  // namespace vq::features::certs
