// The certificate list, one domain's details, the history and the
// settings.

#include <fmt/format.h>

#include <mutex>

#include "features/certs/cert_names.h"
#include "features/certs/cert_ops.h"
#include "features/certs/cert_parse.h"
#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "util/text.h"

namespace vq::features::certs {

using vq::config::Config;

namespace {

// Pages are asked for by the browser, so this caps how many rows one answer can hold.
constexpr int64_t kMaxPageSize = 200;

// Keeps the order of kAcmeCAs, whose first entry is the default authority.
json::Value providersJson() {
  json::Value out = json::Value::array();
  for (const auto& ca : kAcmeCAs) {
    out.push_back({{"value", ca.key}, {"label", ca.name}, {"requiresEab", ca.requiresEab}});
  }
  return out;
}

// The rows [from, to) of a list of total rows for the page.
std::pair<size_t, size_t> pageBounds(size_t total, const Paging& p) {
  // Both values must be at least 1, as clampPaging leaves them: size 0 would divide by zero below,
  // and page 0 would wrap round to a huge unsigned number.
  const auto size = static_cast<size_t>(p.size);
  const auto before = static_cast<size_t>(p.page - 1);
  // The page is compared with the number of pages before anything is multiplied, so a huge page
  // number cannot overflow. With 45 rows of 20 there are 3 pages: page 3 gives [40, 45), page 4
  // gives the empty range [45, 45).
  const size_t from = before >= (total + size - 1) / size ? total : before * size;
  return {from, std::min(total, from + size)};
}

// "total" counts the rows of the whole list, not of the page; a page past the end answers with
// empty items and its own number.
json::Value pageOf(const json::Value& rows, const Paging& p) {
  const auto [from, to] = pageBounds(rows.size(), p);
  json::Value items = json::Value::array();
  for (size_t i = from; i < to; ++i) items.push_back(rows[i]);
  return {{"items", std::move(items)}, {"total", rows.size()}, {"page", p.page}, {"size", p.size}};
}

json::Value listRow(const std::filesystem::path& root, const Config& cfg, const CertDomainEntry& e,
                    const CertFileMeta& meta) {
  const std::filesystem::path certPath = cfg.dir(root, meta.certFile);
  const auto text = readCertFile(root, certPath);
  // Starts as a failure, so a file that cannot be read counts as having no certificate. The status
  // looks at text first: unreadable gives "none", readable but not a certificate gives "invalid".
  Result<ParsedCert> parsed = fail("");
  if (text) parsed = parseCertPEM(*text);
  const vq::config::Site& site = cfg.sites[e.siteIndex];
  const bool sslOn = site.ssl.enabled;
  // Dates come from the certificate itself when it parses; the store's copies only stand in for
  // it. daysLeft is 0 without a certificate too, so hasCert must be read with it. A site has one
  // ssl.certFile, so a domain counts as deployed only if TLS is on and that path is its own file.
  return {{"domain", e.domain},
          {"siteId", e.siteId},
          {"siteName", e.siteName},
          {"certFile", meta.certFile},
          {"keyFile", meta.keyFile},
          {"certPath", platform::pathToUtf8(certPath)},
          {"keyPath", platform::pathToUtf8(cfg.dir(root, meta.keyFile))},
          {"hasCert", parsed.has_value()},
          {"status", text ? certStatusOf(parsed) : "none"},
          {"issuedAt", parsed ? parsed->info.notBefore : meta.issuedAt},
          {"expiresAt", parsed ? parsed->info.notAfter : meta.expiresAt},
          {"daysLeft", parsed ? parsed->info.daysLeft : 0},
          {"provider", meta.provider},
          {"providerCn", providerLabel(meta.provider)},
          {"updatedAt", meta.updatedAt},
          {"sslEnabled", sslOn},
          {"deployed", sslOn && sameRel(site.ssl.certFile, meta.certFile)},
          {"sslPort", site.sslPort()}};
}

}  // namespace

void fields(json::Fields& f, PastedCert& b) {
  f("domain", b.domain)("cert", b.cert)("key", b.key);
}

void fields(json::Fields& f, DeployRequest& b) {
  f("domain", b.domain)("forceHttps", b.forceHttps)("sslPort", b.sslPort);
}

// An oversized page falls back to the default instead of being cut to the limit: 500 with a
// default of 20 gives 20, not 200. pageBounds relies on both results being positive, so
// defaultSize must be positive too.
Paging clampPaging(int64_t page, int64_t size, int64_t defaultSize) {
  return {page < 1 ? 1 : page, size < 1 || size > kMaxPageSize ? defaultSize : size};
}

json::Value listCerts(const CertEnv& env, Paging paging) {
  // Held to the end, because the entries' siteIndex values are positions in cfg.sites and would go
  // stale if the sites changed.
  std::lock_guard lock(env.shared.mu);
  const Config& cfg = env.shared.cfg;
  struct Copy {
    std::vector<CertDomainEntry> domains;
    std::vector<CertFileMeta> metas;
    CertSettings settings;
    std::string problem;
  };
  // What the rows need from the store is copied in one go, so certificate files are read and
  // parsed outside withStore. metas runs parallel to domains: the same index means the same
  // domain.
  const Copy copy = env.certs.withStore([&](CertManager& m) {
    Copy c{certDomains(cfg), {}, m.dataLocked().settings, m.storeProblemLocked()};
    for (const auto& e : c.domains) c.metas.push_back(m.metaOfLocked(e.domain));
    return c;
  });
  json::Value rows = json::Value::array();
  for (size_t i = 0; i < copy.domains.size(); ++i) {
    rows.push_back(listRow(env.root, cfg, copy.domains[i], copy.metas[i]));
  }
  // Rows are all built before the page is cut, since the total is taken from them.
  json::Value out = pageOf(rows, paging);
  out["settings"] = publicSettingsJson(copy.settings);
  out["providers"] = providersJson();
  if (!copy.problem.empty()) out["storeWarning"] = copy.problem;
  return out;
}

Status certPathConfined(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Only the verdict is used; callers go on with the path they passed in, not with a resolved one.
  if (auto confined = fileops::confineToRoot(root, path); !confined) return fail(confined.error());
  return ok();
}

Result<std::string> readCertFile(const std::filesystem::path& root,
                                 const std::filesystem::path& path) {
  if (auto st = certPathConfined(root, path); !st) return fail(st.error());
  return platform::readFile(path);
}

CertResult<json::Value> certDetails(const CertEnv& env, const std::string& domainArg) {
  const std::string domain(trimSpace(domainArg));
  if (domain.empty()) return std::unexpected(CertFailure{400, "缺少域名参数"});
  std::lock_guard lock(env.shared.mu);
  const Config& cfg = env.shared.cfg;
  const auto domains = certDomains(cfg);
  // The entry found points into domains, which therefore has to stay alive until the answer is
  // built.
  const CertDomainEntry* e = findDomain(domains, domain);
  if (!e) return std::unexpected(CertFailure{404, "该域名未绑定到任何站点"});
  const CertFileMeta meta =
      env.certs.withStore([&](CertManager& m) { return m.metaOfLocked(e->domain); });
  const std::filesystem::path certPath = cfg.dir(env.root, meta.certFile);
  // A path leading out of the root is an error here, while a file that is merely missing gives an
  // empty text and a null info below.
  if (auto st = certPathConfined(env.root, certPath); !st) {
    return std::unexpected(CertFailure{400, st.error().message});
  }
  // A file written before keys were kept out of it may still hold one.
  const std::string stored = platform::readFile(certPath).value_or("");
  // Certificates are re-encoded one by one, which drops any key stored beside them.
  std::string text = certificateBlocks(stored);
  // Text without a readable certificate is shown as it stands, so a damaged file can be looked at,
  // unless it mentions a private key; then "cert" stays empty.
  if (text.empty() && stored.find("PRIVATE KEY") == std::string::npos) text = stored;
  json::Value info = nullptr;
  if (!text.empty()) {
    if (auto parsed = parseCertPEM(text)) info = certInfoJson(parsed->info);
  }
  const vq::config::Site& site = cfg.sites[e->siteIndex];
  return json::Value{{"domain", e->domain},
                     {"siteId", e->siteId},
                     {"siteName", e->siteName},
                     {"certFile", meta.certFile},
                     {"keyFile", meta.keyFile},
                     {"certPath", platform::pathToUtf8(certPath)},
                     {"keyPath", platform::pathToUtf8(cfg.dir(env.root, meta.keyFile))},
                     {"cert", text},
                     {"info", std::move(info)},
                     {"provider", meta.provider},
                     {"providerCn", providerLabel(meta.provider)},
                     {"updatedAt", meta.updatedAt},
                     {"sslEnabled", site.ssl.enabled},
                     {"sslPort", site.sslPort()}};
}

json::Value certRecords(CertManager& certs, Paging paging) {
  // Copies the records, so the rows are built after withStore has returned.
  const auto records = certs.withStore([](CertManager& m) { return m.dataLocked().records; });
  json::Value rows = json::Value::array();
  for (const auto& r : records) {
    rows.push_back({{"time", r.time},
                    {"domain", r.domain},
                    {"provider", r.provider},
                    {"providerCn", providerLabel(r.provider)},
                    {"action", r.action},
                    {"status", r.status},
                    {"message", r.message}});
  }
  return pageOf(rows, paging);
}

CertResult<json::Value> clearCertRecords(CertManager& certs) {
  return certs.withStore([](CertManager& m) -> CertResult<json::Value> {
    auto& records = m.dataLocked().records;
    // Counted before the clear, since the message and "removed" report the old number.
    const size_t removed = records.size();
    records.clear();
    if (auto st = m.saveLocked(); !st) {
      return std::unexpected(CertFailure{500, "清空记录失败: " + st.error().message});
    }
    return json::Value{{"message", fmt::format("已清空 {} 条申请记录", removed)},
                       {"removed", removed}};
  });
}

CertResult<json::Value> saveCertSettings(CertManager& certs, CertSettings body) {
  // An empty provider passes, because acmeCAOf reads it as the default authority; it is then
  // stored empty, not as that authority's key.
  if (auto ca = acmeCAOf(body.provider); !ca) {
    return std::unexpected(CertFailure{400, ca.error().message});
  }
  // Zero or less means "not set" and takes the default, while a value too large is cut to the
  // maximum.
  if (body.daysBefore <= 0) body.daysBefore = kDefaultDaysBefore;
  if (body.daysBefore > kMaxDaysBefore) body.daysBefore = kMaxDaysBefore;
  // Same normalising as in acmeCAOf, so the stored key matches the table: " ZeroSSL " is kept as
  // "zerossl".
  body.provider = lowerAscii(trimSpace(body.provider));
  // Has to come before the test for an empty eabHmac below, so that a field of blanks counts as
  // empty.
  for (auto* text : {&body.email, &body.eabKid, &body.eabHmac}) *text = trimSpace(*text);
  return certs.withStore([&](CertManager& m) -> CertResult<json::Value> {
    CertSettings& stored = m.dataLocked().settings;
    // The whole struct is replaced below, so what the caller must not set is carried over first:
    // the time of the last check stays the store's own.
    body.lastCheck = stored.lastCheck;
    // An empty secret means "unchanged", so the other settings can be saved without entering it
    // again; it also means that this call cannot erase a stored one.
    if (body.eabHmac.empty()) body.eabHmac = stored.eabHmac;
    stored = body;
    if (auto st = m.saveLocked(); !st) {
      return std::unexpected(CertFailure{500, "保存设置失败: " + st.error().message});
    }
    return json::Value{{"message", std::string("证书设置已保存") +
                                       (body.autoRenew ? "，定时续期已开启" : "，定时续期已关闭")},
                       {"settings", publicSettingsJson(stored)}};
  });
}

}  // namespace vq::features::certs
