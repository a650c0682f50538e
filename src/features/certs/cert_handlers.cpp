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

namespace vq::server {

namespace {

constexpr std::string_view kBadBody = "请求格式错误";
// Page sizes for requests that name none: domains here, history entries below.
constexpr int64_t kListSize = 20;
constexpr int64_t kRecordsSize = 15;

using Certs = std::shared_ptr<CertManager>;

// Built anew for each call, and cheap, because it refers to the server's config and the store
// instead of copying them. Both must therefore outlive it.
CertEnv env(Server& s, CertManager& certs) {
  return CertEnv{s.root, s.cfg, s.mgr, certs};
}

// A request without a page gets the first one. The default size is passed twice: as the value for
// a missing size, and to clampPaging for its own use.
Paging paging(const Request& r, int64_t defaultSize) {
  return clampPaging(atoiDefault(r.queryValue("page"), 1),
                     atoiDefault(r.queryValue("size"), defaultSize), defaultSize);
}

// Gives both kinds of result one shape on the wire. A failure keeps its own status and any Nginx
// output; a plain string is wrapped as a message, while JSON goes out as it is.
template <class T>
void writeResult(ResponseWriter& w, const CertResult<T>& result) {
  if (!result) {
    const CertFailure& f = result.error();
    return writeJSON(w, f.status, saveFailureBody({f.message, f.nginxOutput}));
  }
  if constexpr (std::is_same_v<T, std::string>) {
    writeOK(w, {{"message", *result}});
  } else {
    writeOK(w, *result);
  }
}

void handleCertList(Server& s, CertManager& c, Request& r, ResponseWriter& w) {
  writeOK(w, listCerts(env(s, c), paging(r, kListSize)));
}

void handleCertGet(Server& s, CertManager& c, Request& r, ResponseWriter& w) {
  writeResult(w, certDetails(env(s, c), r.queryValue("domain")));
}

void handleCertSave(Server& s, CertManager& c, Request& r, ResponseWriter& w) {
  PastedCert body;
  // A body that does not decode is answered here, before the lock or the store is involved.
  if (!decodeBody(r, body)) return writeErr(w, 400, kBadBody);
  writeResult(w, savePastedCert(env(s, c), std::move(body)));
}

void handleCertDeploy(Server& s, CertManager& c, Request& r, ResponseWriter& w) {
  DeployRequest body;
  if (!decodeBody(r, body)) return writeErr(w, 400, kBadBody);
  writeResult(w, deployCert(env(s, c), body));
}

void handleCertRecords(Server&, CertManager& c, Request& r, ResponseWriter& w) {
  writeOK(w, certRecords(c, paging(r, kRecordsSize)));
}

void handleCertRecordsClear(Server&, CertManager& c, Request&, ResponseWriter& w) {
  writeResult(w, clearCertRecords(c));
}

void handleCertSettings(Server&, CertManager& c, Request& r, ResponseWriter& w) {
  CertSettings body;
  if (!decodeBody(r, body)) return writeErr(w, 400, kBadBody);
  writeResult(w, saveCertSettings(c, std::move(body)));
}

// Lasts as long as the ACME run (up to its deadline).
void handleCertIssue(Server& s, CertManager& c, Request& r, ResponseWriter& w) {
  // No cancel callback is passed on, unlike in the renewal loop, so the run's deadline is what
  // bounds this request.
  IssueRequest body;
  if (!decodeBody(r, body)) return writeErr(w, 400, kBadBody);
  writeResult(w, issueCert(env(s, c), body));
}

void handleCertCheck(Server& s, CertManager& c, Request&, ResponseWriter& w) {
  // The true skips only the autoRenew switch. A certificate with more days left than the settings'
  // daysBefore is still left alone, so a check may well renew nothing.
  const RenewOutcome out = renewExpiring(env(s, c), true);
  writeOK(w, {{"message", renewSummary(out)}, {"checked", out.checked}, {"renewed", out.renewed}});
}

// One path may appear under several methods. The store each handler takes as its second argument
// is supplied by handleShared.
constexpr Router::SharedRoute<CertManager> kCertRoutes[] = {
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

void registerCertRoutes(Router& r, Server& s) {
  // The loop and the routes must share this one store: claims and the renewal mutex exclude only
  // callers that use the same object.
  auto certs = std::make_shared<CertManager>(s.root);
  // A background renewal brings Nginx in line this way; its outcome is
  // the renewal's own record.
  certs->reload = [&s] {
    // The lock is taken here, so whoever calls reload must not hold it already; renewExpiring
    // calls it after its own locked blocks have ended.
    std::lock_guard lock(s.cfg.mu);
    (void)regenNginx(s.root, s.cfg.cfg, s.mgr);
  };
  // Started after reload is set, so the first pass finds it. The loop holds its own shared_ptr,
  // which keeps the store alive for the env built from it.
  s.background().start("certificate renewal", [certs, &s](std::stop_token stop) {
    runAutoRenew(env(s, *certs), std::move(stop));
  });
  r.handleShared<CertManager>(certs, kCertRoutes);
}

}  // namespace vq::server
