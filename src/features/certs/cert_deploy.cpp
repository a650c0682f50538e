// Saving a pasted certificate and key, and deploying a domain's files into
// its site.

#include <fmt/format.h>

#include <mutex>

#include "acme/keys.h"
#include "features/certs/cert_ops.h"
#include "features/certs/cert_parse.h"
#include "gen/files.h"
#include "platform/file.h"
#include "txn/nginx_regen.h"
#include "txn/save_plan.h"
#include "txn/snapshot.h"
#include "util/log.h"
#include "util/text.h"

namespace vq::features::certs {

using vq::config::Config;
using vq::config::Site;

namespace {

constexpr std::string_view kNoSite = "该域名未绑定到任何站点";
// The certificate is sent to every client that connects, so others may read its file; the key
// below is for its owner alone.
constexpr std::filesystem::perms kCertMode = std::filesystem::perms(0644);
constexpr std::filesystem::perms kKeyMode = std::filesystem::perms(0600);

// The empty third field marks a refusal that Nginx had no part in.
std::unexpected<CertFailure> refuse(int status, std::string message) {
  return std::unexpected(CertFailure{status, std::move(message), std::nullopt});
}

// Keeps the Nginx output beside the message: savePastedCert decides by its presence whether to
// undo, and the endpoint passes it on.
std::unexpected<CertFailure> saveFailed(const txn::SaveFailure& f) {
  return std::unexpected(CertFailure{f.status(), f.message, f.nginxOutput});
}

}  // namespace

std::string pairFailureText(const PairFailure& f) {
  return (f.key ? "写入私钥文件失败: " : "写入证书文件失败: ") + f.cause;
}

// The site's TLS lines follow its ssl block: a hand-edited file is patched
// in place (the generator keeps it), every other file is generated anew.
std::vector<txn::GenStep> siteSSLSteps(const Site& site, std::string_view errorPrefix) {
  // A hand-edited site gets two steps, the patch and then the regeneration; any other site gets
  // the regeneration alone. Both carry the same prefix, so a failure in either reads alike.
  std::vector<txn::GenStep> steps;
  if (site.confEdited) steps.push_back(txn::patchSiteSSLStep(site.id, errorPrefix));
  steps.push_back(txn::regenNginxStep(errorPrefix));
  return steps;
}

// The certificate and its key as one pair: when the key cannot be written
// the certificate file is put back, so Nginx never finds a certificate
// beside the key of another.
std::optional<PairFailure> writeCertPair(const std::filesystem::path& root,
                                         const std::filesystem::path& certPath,
                                         const std::filesystem::path& keyPath,
                                         const std::string& cert, const std::string& key) {
  // Both paths are checked before either file is written, so a refused key path leaves the
  // certificate untouched. The flag in PairFailure is false for the certificate and true for the
  // key.
  if (auto st = certPathConfined(root, certPath); !st)
    return PairFailure{false, st.error().message};
  if (auto st = certPathConfined(root, keyPath); !st) return PairFailure{true, st.error().message};
  // Only the certificate needs a snapshot: the key is written last, so nothing after it can fail
  // and call for its old content.
  const txn::FileSnapshot before = txn::takeSnapshot(certPath);
  if (auto st = platform::writeFileAtomic(certPath, cert, kCertMode); !st) {
    return PairFailure{false, st.error().message};
  }
  if (auto st = platform::writeFileAtomic(keyPath, key, kKeyMode); !st) {
    // A failed restore goes to the log only; the caller is still told of the key's failure, which
    // came first.
    if (auto back = txn::restoreSnapshot(before); !back) {
      logf("恢复证书文件失败: {}", back.error().message);
    }
    return PairFailure{true, st.error().message};
  }
  return std::nullopt;
}

// The pasted text is judged before the lock is taken, so bad input never holds up other users of
// the config. From the domain lookup to the reload the lock is then held without a break, which
// keeps the entry's site index valid.
CertResult<json::Value> savePastedCert(const CertEnv& env, PastedCert body) {
  const std::string domain(trimSpace(body.domain));
  if (trimSpace(body.cert).empty() || trimSpace(body.key).empty()) {
    return refuse(400, "证书内容与私钥内容都不能为空");
  }
  auto cert = parseCertPEM(body.cert);
  if (!cert) return refuse(400, cert.error().message);
  auto key = parsePrivateKeyPEM(body.key);
  if (!key) return refuse(400, "私钥内容解析失败: " + key.error().message);
  // A private key carries its public half, so comparing that with the certificate's public key
  // shows whether the two belong together.
  if (!publicKeysEqual(cert->publicKey.get(), key->get())) {
    return refuse(400, "证书与私钥不匹配，请检查是否粘贴了对应的密钥");
  }

  std::lock_guard lock(env.shared.mu);
  Config& cfg = env.shared.cfg;
  const auto domains = certDomains(cfg);
  const CertDomainEntry* found = findDomain(domains, domain);
  if (!found) return refuse(404, std::string(kNoSite));
  const CertDomainEntry entry = *found;
  CertFileMeta meta =
      env.certs.withStore([&](CertManager& m) { return m.metaOfLocked(entry.domain); });

  const std::filesystem::path certPath = cfg.dir(env.root, meta.certFile);
  const std::filesystem::path keyPath = cfg.dir(env.root, meta.keyFile);
  // writeCertPair checks these again, but here the check comes before the snapshots touch the
  // files, and a refusal is answered with 400 instead of 500.
  for (const std::filesystem::path& p : {certPath, keyPath}) {
    if (auto st = certPathConfined(env.root, p); !st) return refuse(400, st.error().message);
  }
  if (auto st = platform::makeDirs(env.certs.certDir()); !st) {
    return refuse(500, "创建证书目录失败: " + st.error().message);
  }
  // These differ from the snapshot inside writeCertPair: that one undoes a half-written pair,
  // these undo a complete pair that Nginx later refuses.
  const txn::FileSnapshot certBefore = txn::takeSnapshot(certPath);
  const txn::FileSnapshot keyBefore = txn::takeSnapshot(keyPath);
  if (auto bad = writeCertPair(env.root, certPath, keyPath, certificateBlocks(body.cert),
                               normalizePEM(body.key))) {
    return refuse(500, pairFailureText(*bad));
  }

  // Runs on the two outcomes that leave the new files in place: full success, and a failed commit
  // without Nginx output. After a refusal by Nginx neither the record nor the history changes.
  const auto recordSaved = [&] {
    meta.provider = "manual";
    meta.issuedAt = cert->info.notBefore;
    meta.expiresAt = cert->info.notAfter;
    meta.updatedAt = nowText();
    env.certs.setMeta(entry.domain, meta);
    env.certs.addRecord(
        {nowText(), entry.domain, "manual", "manual", "success", "手动保存证书内容"});
  };

  std::string message = "证书已保存到 " + meta.certFile;
  const Site& site = cfg.sites[entry.siteIndex];
  // With TLS off the pair is only stored and recorded, and the site's config stays as it is until
  // deployCert turns TLS on.
  if (site.ssl.enabled) {
    const txn::SavePlan plan{
        .apply =
            [&](Config& c) {
              // Found by id in the Config handed to this function rather than through the outer
              // reference. The lock has been held since the lookup, so the site is still there.
              Site& s = *c.findSite(entry.siteId);
              s.ssl.certFile = meta.certFile;
              s.ssl.keyFile = meta.keyFile;
            },
        .steps = siteSSLSteps(site, "证书已保存，但重建 Nginx 配置失败: "),
        .saveErrorPrefix = "证书已保存，但更新站点配置失败: ",
        .writtenBefore = {certPath, keyPath},
        .liveNginx = env.mgr,
    };
    auto saved = txn::commitPlan(env.root, cfg, plan);
    if (!saved) {
      // Nginx refused the pair for the site: none of it is kept. Any other
      // failure leaves the pair saved, the site's files as they were.
      if (saved.error().nginxOutput) {
        // Each file is restored on its own: a failure with one is logged and the other is still
        // tried.
        for (const txn::FileSnapshot* snap : {&keyBefore, &certBefore}) {
          if (auto back = txn::restoreSnapshot(*snap); !back) {
            logf("恢复证书文件失败: {}", back.error().message);
          }
        }
      } else {
        recordSaved();
      }
      return saveFailed(saved.error());
    }
    // The outcome of the reload only adds to the message; the save counts as done either way.
    message += "，" + txn::reloadAfterSave(env.mgr, *saved);
  }
  recordSaved();
  return json::Value{{"message", message}, {"info", certInfoJson(cert->info)}};
}

// Works on files already stored and turns TLS on for the site bound to the domain. It writes
// neither file, which is why its plan lists nothing under writtenBefore. The lock is held
// throughout, so the checks and the commit see the same config.
CertResult<std::string> deployCert(const CertEnv& env, const DeployRequest& body) {
  std::lock_guard lock(env.shared.mu);
  Config& cfg = env.shared.cfg;
  const auto domains = certDomains(cfg);
  const CertDomainEntry* found = findDomain(domains, body.domain);
  if (!found) return refuse(404, std::string(kNoSite));
  const CertDomainEntry entry = *found;
  const CertFileMeta meta =
      env.certs.withStore([&](CertManager& m) { return m.metaOfLocked(entry.domain); });
  // The paths come from the domain's stored record, so they are confined before the existence
  // tests and reads below use them.
  for (const auto& file : {meta.certFile, meta.keyFile}) {
    if (auto st = certPathConfined(env.root, cfg.dir(env.root, file)); !st) {
      return refuse(400, st.error().message);
    }
  }
  if (!gen::fileExists(cfg.dir(env.root, meta.certFile))) {
    return refuse(400, "证书文件不存在，请先上传或申请证书");
  }
  if (!gen::fileExists(cfg.dir(env.root, meta.keyFile))) {
    return refuse(400, "私钥文件不存在，请先上传或申请证书");
  }
  // Files changed since they were saved (by hand, in the file manager) may
  // no longer be one pair.
  {
    auto cert = platform::readFile(cfg.dir(env.root, meta.certFile));
    auto key = platform::readFile(cfg.dir(env.root, meta.keyFile));
    // Only a mismatch found between two files that were both read is refused here; if either read
    // fails the comparison is skipped.
    if (cert && key && acme::pemPairMatches(*cert, *key) == false) {
      return refuse(400, "证书与私钥不匹配，请重新上传或申请证书");
    }
  }
  const Site& site = cfg.sites[entry.siteIndex];
  // Zero or a negative number means the site keeps its own port. A request for 8443 gives 8443, 0
  // gives site.sslPort(), and 70000 is refused by the next line.
  const int64_t port = body.sslPort > 0 ? body.sslPort : site.sslPort();
  if (port > 65535) return refuse(400, "SSL 端口不合法");

  const txn::SavePlan plan{
      .apply =
          [&](Config& c) {
            Site& s = *c.findSite(entry.siteId);
            s.ssl.enabled = true;
            s.ssl.certFile = meta.certFile;
            s.ssl.keyFile = meta.keyFile;
            s.ssl.port = port;
            s.ssl.forceHttps = body.forceHttps;
          },
      .steps = siteSSLSteps(site, "证书已保存，但写入 Nginx SSL 配置失败: "),
      .saveErrorPrefix = "保存站点配置失败: ",
      .liveNginx = env.mgr,
  };
  // All five TLS fields change in one commit, so the site does not end up with TLS on but without
  // its files.
  auto saved = txn::commitPlan(env.root, cfg, plan);
  if (!saved) return saveFailed(saved.error());
  const std::string reloaded = txn::reloadAfterSave(env.mgr, *saved);
  // Written only after the commit succeeded, so a refused deployment leaves no entry. The provider
  // is that of the stored certificate, not of this action.
  env.certs.addRecord({nowText(), entry.domain, meta.provider, "deploy", "success",
                       fmt::format("已部署到站点 {}（端口 {}）", entry.siteName, port)});
  return fmt::format("证书已部署到站点 {}，{}", entry.siteName, reloaded);
}

}  // namespace vq::features::certs
