/*
 * Issues certificates on request and renews those near expiry, in both cases through
 * issueACMECert, then writes the pair, updates the domain's record and points the site at the
 * files. issueCert serves one request; renewExpiring walks a copy of the stored records and hands
 * each one due to renewOne, and runAutoRenew repeats that on a timer. The config lock is held to
 * gather a run's input and again to store its result, but not during the ACME exchange, which can
 * take minutes. In between, a claim on the domain keeps a second run away.
 */
#include "features/certs/cert_issue.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "features/certs/cert_acme.h"
#include "features/certs/cert_names.h"
#include "features/certs/cert_parse.h"
#include "platform/file.h"
#include "txn/nginx_regen.h"
#include "util/background.h"
#include "util/text.h"

namespace vq::features::certs {

using vq::config::Config;
using vq::config::Site;

namespace {

using namespace std::chrono_literals;

// Counted from the start of the loop, so a starting panel is not at once busy with renewals.
constexpr auto kFirstPass = 90s;
// Measured from the end of one pass to the start of the next.
constexpr auto kPassEvery = 6h;

std::unexpected<CertFailure> refuse(int status, std::string message) {
  return std::unexpected(CertFailure{status, std::move(message)});
}

// Whitespace alone counts as not given: "  " with a stored " x " yields "x".
std::string chosen(std::string_view given, std::string_view stored) {
  const auto g = trimSpace(given);
  return std::string(g.empty() ? trimSpace(stored) : g);
}

// The new file record of a domain: the paths, the authority and the
// certificate's bounds when it parses (else fallback's).
CertFileMeta issuedMeta(CertFileMeta meta, const std::string& key, const Result<ParsedCert>& parsed,
                        const CertFileMeta& fallback) {
  // The domain and the file paths pass through from the caller's record; only the authority and
  // the dates are set here.
  meta.provider = key;
  meta.updatedAt = nowText();
  // For a chain that does not parse, issueCert falls back on the old record's dates, while
  // renewOne passes an empty record and so leaves them blank.
  meta.issuedAt = parsed ? parsed->info.notBefore : fallback.issuedAt;
  meta.expiresAt = parsed ? parsed->info.notAfter : fallback.expiresAt;
  return meta;
}

// Points the site (when it still exists, and for a renewal only when its
// TLS is on) at the files and brings its Nginx file in line. What was kept,
// else what failed.
std::expected<txn::SaveKept, std::string> pointSite(
    const CertEnv& env, const std::string& siteId, const CertFileMeta& meta,
    const std::function<void(vq::config::Site&)>& more) {
  // Takes no lock itself: both callers hold env.shared.mu here, and locking it again would
  // deadlock.
  Config& cfg = env.shared.cfg;
  // Looked up afresh by id, because the lock was free during the ACME run: the site may have been
  // removed, or moved so that its earlier index is wrong.
  const Site* site = cfg.findSite(siteId);
  if (!site) return std::unexpected(std::string("站点已不存在"));
  const txn::SavePlan plan{
      .apply =
          [&](Config& c) {
            Site& s = *c.findSite(siteId);
            s.ssl.certFile = meta.certFile;
            s.ssl.keyFile = meta.keyFile;
            // Empty for a renewal, which changes the two paths only; issueCert uses it to turn TLS
            // on and keep the EAB credentials.
            if (more) more(s);
          },
      .steps = siteSSLSteps(*site, "写入 Nginx SSL 配置失败: "),
      .saveErrorPrefix = "保存站点配置失败: ",
      .writtenBefore = {cfg.dir(env.root, meta.certFile), cfg.dir(env.root, meta.keyFile)},
      .liveNginx = env.mgr,
  };
  auto saved = txn::commitPlan(env.root, cfg, plan);
  if (!saved) {
    const txn::SaveFailure& f = saved.error();
    if (!f.nginxOutput) return std::unexpected(f.message);
    // The Nginx output is folded into the text, since callers get a single string to put in their
    // message.
    return std::unexpected(fmt::format("{}: {}", f.message, trimSpace(*f.nginxOutput)));
  }
  return *saved;
}

struct Target {
  CertDomainEntry entry;
  CertSettings settings;
};

}  // namespace

void fields(json::Fields& f, IssueRequest& b) {
  f("domain", b.domain)("provider", b.provider)("email", b.email)("eabKid", b.eabKid)("eabHmac",
                                                                                      b.eabHmac);
}

// Works in three stages: under the lock it finds the site, claims the domain and fills in the run;
// without the lock it talks to the authority; under the lock again it stores the pair and points
// the site at it. Once the pair and its record are stored, trouble with the site no longer fails
// the call but is told in the message.
CertResult<json::Value> issueCert(const CertEnv& env, const IssueRequest& body,
                                  const std::function<bool()>& cancelled) {
  const std::string domain(trimSpace(body.domain));
  if (domain.empty()) return refuse(400, "缺少域名参数");

  AcmeRun run;
  std::optional<AcmeCAChoice> ca;
  CertDomainEntry entry;
  // Declared outside the locked block so that the claim lasts until this function returns, through
  // both the exchange and the storing of its result.
  std::optional<CertManager::IssueClaim> claim;
  {
    std::lock_guard lock(env.shared.mu);
    const Config& cfg = env.shared.cfg;
    std::optional<CertDomainEntry> found;
    const CertSettings settings = env.certs.withStore([&](CertManager& m) {
      const auto domains = certDomains(cfg);
      // Copied out because e points into domains, which is gone when the lambda returns.
      if (const auto* e = findDomain(domains, domain)) found = *e;
      return m.dataLocked().settings;
    });
    if (!found) return refuse(404, "该域名未绑定到任何站点");
    entry = *found;
    // Claimed under the bound entry's domain, the same name renewOne claims, so a request and a
    // renewal exclude each other.
    auto held = env.certs.claimIssue(entry.domain);
    if (!held) return refuse(409, "该域名的证书正在申请中，请稍候");
    claim.emplace(std::move(*held));
    auto choice = acmeCAOf(chosen(body.provider, settings.provider));
    if (!choice) return refuse(400, choice.error().message);
    ca = *choice;
    run.siteRoot = cfg.dir(env.root, entry.root);
    // ChallengeFiles opens the site root but does not create it, so it has to exist before the
    // run.
    if (auto st = platform::makeDirs(run.siteRoot); !st) {
      return refuse(500, "站点根目录不可用: " + st.error().message);
    }
    run.email = chosen(body.email, settings.email);
    run.eabKid = chosen(body.eabKid, settings.eabKid);
    run.eabHmac = chosen(body.eabHmac, settings.eabHmac);
  }
  run.domain = entry.domain;
  run.provider = ca->key;
  run.accountKey = accountKeyPath(env.root, ca->key);
  // Set after the locked block, so time spent waiting for the lock does not eat into the run's 240
  // seconds.
  run.deadline = std::chrono::steady_clock::now() + kAcmeRunLimit;
  run.cancelled = cancelled;

  auto issued = issueACMECert(run);
  if (!issued) {
    // Once the authority has been tried, a failure goes into the history; the refusals above leave
    // no entry. The answer is 502 because the fault arose in the exchange with another server.
    env.certs.addRecord(
        {nowText(), entry.domain, ca->key, "issue", "failed", issued.error().message});
    return refuse(502, std::string(ca->ca.name) + " 申请失败: " + issued.error().message);
  }

  std::lock_guard lock(env.shared.mu);
  Config& cfg = env.shared.cfg;
  // Read again under the new lock, because the record may have changed while the exchange was
  // running.
  const CertFileMeta old =
      env.certs.withStore([&](CertManager& m) { return m.metaOfLocked(entry.domain); });
  if (auto st = platform::makeDirs(env.certs.certDir()); !st) {
    return refuse(500, "创建证书目录失败: " + st.error().message);
  }
  if (auto bad = writeCertPair(env.root, cfg.dir(env.root, old.certFile),
                               cfg.dir(env.root, old.keyFile), issued->chainPEM, issued->keyPEM)) {
    return refuse(500, pairFailureText(*bad));
  }
  // A chain that does not parse is still kept: the old dates stay in the record and the answer's
  // info is null.
  const auto parsed = parseCertPEM(issued->chainPEM);
  const CertFileMeta meta = issuedMeta(old, ca->key, parsed, old);
  // Recorded before the site is touched, so the certificate stays known even when the site cannot
  // take it.
  env.certs.setMeta(entry.domain, meta);

  const auto pointed = pointSite(env, entry.siteId, meta, [&](Site& s) {
    s.ssl.enabled = true;
    // A site without a port gets the HTTPS default; one set to 8443 keeps it.
    if (s.ssl.port < 1) s.ssl.port = 443;
    // Stored with the site because renewOne prefers a site's own credentials to those in the
    // settings. A run without them leaves the stored ones as they are.
    if (!run.eabKid.empty()) {
      s.ssl.eabKid = run.eabKid;
      s.ssl.eabHmac = run.eabHmac;
    }
  });
  const std::optional<std::string> problem =
      pointed ? std::nullopt : std::optional<std::string>(pointed.error());
  // The history keeps what happened to the site: a deployment claimed
  // there for a site that is gone (or refused the change) never took place.
  std::string message =
      problem ? fmt::format("{} 证书申请成功，已保存，未部署到站点 {}（{}）", ca->ca.name,
                            entry.siteName, *problem)
              : fmt::format("{} 证书申请成功，已保存并部署到站点 {}", ca->ca.name, entry.siteName);
  if (parsed) message += "，有效期至 " + parsed->info.notAfter;
  // The entry reads success even when the deployment failed, since the certificate was issued and
  // its text tells the rest. It is written before the reload's outcome joins the message, so the
  // history lacks that part.
  env.certs.addRecord({nowText(), entry.domain, ca->key, "issue", "success", message});
  if (pointed) message += "，" + txn::reloadAfterSave(env.mgr, *pointed);
  return json::Value{{"message", message},
                     {"info", parsed ? certInfoJson(parsed->info) : json::Value(nullptr)}};
}

namespace {

// One certificate of a pass renewed; a message when that went wrong.
std::optional<std::string> renewOne(const CertEnv& env, const std::string& mapKey,
                                    const CertFileMeta& record, const CertSettings& settings,
                                    const std::function<bool()>& cancelled, bool& renewed) {
  // A record without a domain of its own is known by its key in the map.
  const std::string domain = record.domain.empty() ? mapKey : record.domain;
  std::optional<CertDomainEntry> entry;
  std::string siteKid, siteHmac;
  {
    std::lock_guard lock(env.shared.mu);
    const Config& cfg = env.shared.cfg;
    env.certs.withStore([&](CertManager&) {
      const auto domains = certDomains(cfg);
      if (const auto* e = findDomain(domains, domain)) {
        // The site index is used only inside this locked block; what is needed later is copied
        // out, as the config may change once the lock is released.
        entry = *e;
        siteKid = cfg.sites[e->siteIndex].ssl.eabKid;
        siteHmac = cfg.sites[e->siteIndex].ssl.eabHmac;
      }
    });
  }
  if (!entry) return fmt::format("{} 未绑定到站点，跳过续期", domain);
  // A domain being issued elsewhere is skipped, not waited for, so one slow run cannot hold up the
  // pass. The claim lasts until this function returns.
  const auto claim = env.certs.claimIssue(entry->domain);
  if (!claim) return fmt::format("{} 的证书正在申请中，跳过续期", domain);
  // The authority in the settings wins over the one that issued the certificate. "manual" is no
  // authority, so blank settings with a pasted certificate lead to letsencrypt, and the pasted
  // certificate is replaced by an issued one.
  std::string provider = trimSpace(settings.provider).empty() ? record.provider : settings.provider;
  if (trimSpace(provider).empty() || lowerAscii(trimSpace(provider)) == "manual") {
    provider = "letsencrypt";
  }
  auto ca = acmeCAOf(provider);
  if (!ca) return ca.error().message;

  AcmeRun run;
  run.domain = entry->domain;
  run.provider = ca->key;
  run.email = settings.email;
  run.eabKid = settings.eabKid;
  run.eabHmac = settings.eabHmac;
  // The site's key id and HMAC key replace those of the settings together, because an HMAC key is
  // of use only with its own id.
  if (!trimSpace(siteKid).empty()) {
    run.eabKid = trimSpace(siteKid);
    run.eabHmac = siteHmac;
  }
  run.accountKey = accountKeyPath(env.root, ca->key);
  {
    std::lock_guard lock(env.shared.mu);
    run.siteRoot = env.shared.cfg.dir(env.root, entry->root);
  }
  run.deadline = std::chrono::steady_clock::now() + kAcmeRunLimit;
  run.cancelled = cancelled;
  auto issued = issueACMECert(run);
  if (!issued) {
    // Skips before this point leave no history entry; only a run that was attempted does.
    env.certs.addRecord(
        {nowText(), entry->domain, ca->key, "renew", "failed", issued.error().message});
    return fmt::format("{} 续期失败: {}", entry->domain, issued.error().message);
  }

  {
    std::lock_guard lock(env.shared.mu);
    Config& cfg = env.shared.cfg;
    if (auto st = platform::makeDirs(env.certs.certDir()); !st) {
      return "创建证书目录失败: " + st.error().message;
    }
    const CertPaths defaults = certPaths(entry->domain);
    CertFileMeta meta;
    meta.domain = entry->domain;
    // Renewed files go where the old ones lay, so paths already written in a site's config stay
    // right. As renewExpiring passes over records without a certificate path, the default matters
    // chiefly for a missing key path.
    meta.certFile = record.certFile.empty() ? defaults.certFile : record.certFile;
    meta.keyFile = record.keyFile.empty() ? defaults.keyFile : record.keyFile;
    if (auto bad =
            writeCertPair(env.root, cfg.dir(env.root, meta.certFile),
                          cfg.dir(env.root, meta.keyFile), issued->chainPEM, issued->keyPEM)) {
      return fmt::format("{} {}: {}", entry->domain, bad->key ? "写入私钥失败" : "写入证书失败",
                         bad->cause);
    }
    meta = issuedMeta(meta, ca->key, parseCertPEM(issued->chainPEM), CertFileMeta{});
    env.certs.setMeta(entry->domain, meta);
    const Site* site = cfg.findSite(entry->siteId);
    // A site with TLS off gets the new files but no config change. No reload is asked for here, as
    // renewExpiring does that once for the whole pass.
    if (site && site->ssl.enabled) (void)pointSite(env, entry->siteId, meta, {});
  }
  env.certs.addRecord({nowText(), entry->domain, ca->key, "renew", "success", "证书自动续期成功"});
  // Set only after the pair and its record are stored, so skips and failures do not count as
  // renewals.
  renewed = true;
  return std::nullopt;
}

}  // namespace

RenewOutcome renewExpiring(const CertEnv& env, bool forced,
                           const std::function<bool()>& cancelled) {
  // Held for the whole pass. A forced check that meets a running one does not wait, perhaps for
  // many minutes, but returns at once with a message.
  std::unique_lock pass(env.certs.renewMu, std::try_to_lock);
  if (!pass.owns_lock()) return RenewOutcome{0, 0, {"已有续期任务正在执行"}};
  struct Copy {
    CertSettings settings;
    std::map<std::string, CertFileMeta> certs;
  };
  // Working on a copy leaves the store free during the exchanges, and lets renewOne update records
  // while the loop walks the map. Settings changed meanwhile take effect from the next pass.
  const Copy copy = env.certs.withStore([](CertManager& m) {
    return Copy{m.dataLocked().settings, m.dataLocked().certs};
  });
  RenewOutcome out;
  // Returns before lastCheck is set, so a pass that is switched off does not pass for a check.
  if (!forced && !copy.settings.autoRenew) return out;

  for (const auto& [key, record] : copy.certs) {
    // Asked between certificates; the same callback also goes into each run, so a stop need not
    // wait for a whole exchange.
    if (cancelled && cancelled()) break;
    if (record.certFile.empty()) continue;
    std::filesystem::path path;
    {
      std::lock_guard lock(env.shared.mu);
      path = env.shared.cfg.dir(env.root, record.certFile);
    }
    const auto text = readCertFile(env.root, path);
    if (!text) continue;
    // Counts each file that could be read, also one that then fails to parse; a file that could
    // not be read is passed over without a message.
    ++out.checked;
    const auto parsed = parseCertPEM(*text);
    if (!parsed) {
      out.messages.push_back(fmt::format("{} 证书内容无法解析", record.domain));
      continue;
    }
    // The limit itself is due: with daysBefore at 30, a certificate with 31 days left is skipped
    // and one with 30 is renewed, as is one already expired.
    if (parsed->info.daysLeft > copy.settings.daysBefore) continue;
    bool renewed = false;
    if (auto problem = renewOne(env, key, record, copy.settings, cancelled, renewed)) {
      out.messages.push_back(std::move(*problem));
    }
    if (renewed) ++out.renewed;
  }

  env.certs.withStore([](CertManager& m) {
    // Set after any pass that got through the loop or was cut short by a stop, whether or not
    // something was renewed.
    m.dataLocked().settings.lastCheck = nowText();
    (void)m.saveLocked();
  });
  // Called once for all renewals of the pass and with neither lock held, since the callback set in
  // registerCertRoutes takes the config lock itself.
  if (out.renewed > 0 && env.certs.reload) env.certs.reload();
  return out;
}

std::string renewSummary(const RenewOutcome& r) {
  std::string message = fmt::format("已检查 {} 个证书，续期 {} 个", r.checked, r.renewed);
  for (const auto& m : r.messages) message += "；" + m;
  return message;
}

void runAutoRenew(const CertEnv& env, std::stop_token stop) {
  // Refers to the stop token of this function, which outlives each pass that uses it.
  const std::function<bool()> stopping = [&stop] { return stop.stop_requested(); };
  // A false result means the wait ended because of a stop, so the loop leaves without a pass.
  if (!sleepFor(stop, kFirstPass)) return;
  do {
    (void)renewExpiring(env, false, stopping);
  } while (sleepFor(stop, kPassEvery));
}

}  // namespace vq::features::certs
