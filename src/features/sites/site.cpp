// The site list, creation and update.

#include "features/sites/site.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <system_error>
#include <tuple>

#include "acme/keys.h"
#include "config/config_json.h"
#include "features/sites/site_parts.h"
#include "gen/gen.h"
#include "gen/text.h"
#include "gen/validate.h"
#include "platform/file.h"
#include "platform/links.h"
#include "platform/path_rules.h"
#include "platform/path_text.h"
#include "txn/nginx_regen.h"
#include "util/stamp.h"
#include "util/text.h"

namespace vq::features::sites {

using vq::config::Config;
using vq::config::Site;
using namespace sites;

namespace {

constexpr size_t kMaxDomain = 400;
constexpr size_t kMaxExtra = 8000;

bool validPortNumber(int64_t port) {
  return port >= 1 && port <= 65535;
}

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  return lowerAscii(a) == lowerAscii(b);
}

std::vector<std::string> domainNames(const Site& s) {
  std::vector<std::string> out;
  const std::string names = gen::siteDomain(s);
  for (size_t from = 0; from < names.size();) {
    size_t to = names.find(' ', from);
    if (to == std::string::npos) to = names.size();
    if (to > from) out.push_back(lowerAscii(std::string_view(names).substr(from, to - from)));
    from = to + 1;
  }
  return out;
}

// Each name answers for one site: Nginx would serve a name two sites list
// from whichever comes first, and a certificate finds its site by it.
// localhost is the machine's own name, which every local request carries.
Status domainsFree(const Config& cfg, const std::string& domain, const std::string& name,
                   const std::string& selfId) {
  Site probe;
  probe.domain = domain;
  probe.name = name;
  for (const auto& own : domainNames(probe)) {
    if (own == "localhost" || own == "localhost.") return fail("localhost 不能作为站点域名");
    for (const auto& other : cfg.sites) {
      if (other.id == selfId) continue;
      const auto theirs = domainNames(other);
      if (std::find(theirs.begin(), theirs.end(), own) != theirs.end()) {
        return failf("域名 {} 已被站点 {} 使用", own, other.name);
      }
    }
  }
  return ok();
}

// A new folder with its default page; the undo removes both when they were
// not there before.
txn::GenStep siteFolderStep(const std::string& id) {
  return {
      "创建站点目录失败: ",
      [id](const fs::path& root, const Config& c) -> Status {
        const Site* s = c.findSite(id);
        if (!s) return ok();
        const fs::path dir = c.dir(root, s->root);
        if (auto st = platform::makeDirs(dir); !st) return st;
        writeDefaultPage(dir, *s);
        return ok();
      },
      [id](const fs::path& root, const Config& c) {
        std::vector<txn::Touched> out;
        if (const Site* s = c.findSite(id)) {
          const fs::path dir = c.dir(root, s->root);
          out = {{dir, txn::Keep::kFolder}, {dir / "index.php"}, {dir / "index.html"}};
        }
        return out;
      },
  };
}

std::string defaultHtml(std::string_view name) {
  return fmt::format(
      "<!doctype html><html><head><meta "
      "charset=\"utf-8\"><title>{0}</title></head>"
      "<body><h1>{0}</h1></body></html>",
      name);
}

bool present(const std::filesystem::path& p) {
  return platform::entryExists(p);
}

json::Value listEntry(const std::filesystem::path& root, const Config& cfg, const Site& s) {
  const std::filesystem::path dir = cfg.dir(root, s.root);
  std::error_code ec;
  const bool exists = std::filesystem::is_directory(dir, ec);
  vq::config::SiteSSL ssl = s.ssl;
  ssl.eabHmac.clear();
  return json::sortedKeys({{"id", s.id},
                           {"name", s.name},
                           {"domain", s.domain},
                           {"root", s.root},
                           {"absRoot", platform::pathToUtf8(dir)},
                           {"port", s.sitePort()},
                           {"php", s.php},
                           {"remark", s.remark},
                           {"defend", s.defend},
                           {"extra", s.extra},
                           {"confEdited", s.confEdited},
                           {"closed", s.closed},
                           {"confFile", platform::pathToUtf8(gen::siteConfPath(root, cfg, s))},
                           {"ssl", json::encode(ssl)},
                           {"version", siteVersion(s)},
                           {"exists", exists}});
}

// A certificate beside the key of another kind loads in Nginx and fails
// every handshake; one of its own kind that does not match stops Nginx. A
// pair that is not PEM is left for Nginx's test to judge.
Status certificatePairFits(const fs::path& root, const Config& cfg,
                           const vq::config::SiteSSL& ssl) {
  auto cert = platform::readFile(cfg.dir(root, ssl.certFile));
  auto key = platform::readFile(cfg.dir(root, ssl.keyFile));
  if (cert && key && acme::pemPairMatches(*cert, *key) == false) {
    return fail("证书与私钥不匹配，请检查证书文件和私钥文件是否为同一对");
  }
  return ok();
}

// One edit of a hand-edited site's own file, tested with the plan's other
// Nginx files and put back by its undo.
txn::GenStep handEditStep(const std::string& id, std::string_view errorPrefix,
                          std::function<Status(const fs::path&, const Config&, const Site&)> edit) {
  return {
      errorPrefix,
      [id, edit](const fs::path& root, const Config& c) -> Status {
        const Site* s = c.findSite(id);
        return s ? edit(root, c, *s) : ok();
      },
      [id](const fs::path& root, const Config& c) {
        std::vector<txn::Touched> out;
        if (const Site* s = c.findSite(id)) out.push_back({gen::siteConfPath(root, c, *s)});
        return out;
      },
      true,
  };
}

// What of a change the panel writes into a hand-edited file itself, and
// the steps that write it. A closed site's file is its maintenance server
// and its edit lies aside until it reopens: no such change can reach the
// edit then, and it is refused rather than stored unapplied.
SiteResult<std::vector<txn::GenStep>> handEditSteps(const fs::path& root, const Config& cfg,
                                                    const Site& was, const Site& now) {
  std::vector<txn::GenStep> steps;
  const bool portMoved = was.sitePort() != now.sitePort();
  const bool tlsOff = was.ssl.enabled && !now.ssl.enabled;
  const bool defenceChanged =
      was.defend != now.defend && cfg.waf.enabled;  // with the defence off no site has rules
  if (was.closed) {
    const auto tlsOf = [](const Site& x) {
      return std::tuple(x.ssl.enabled, x.ssl.certFile, x.ssl.keyFile, x.sslPort(),
                        x.ssl.forceHttps);
    };
    if (portMoved || defenceChanged || tlsOf(was) != tlsOf(now)) {
      return refuse(
          "站点已关闭，其手动编辑的 Nginx 配置在启动站点之前无法由面板修改（端口、SSL、"
          "强制 HTTPS、站点防护），请先启动站点");
    }
    return steps;
  }
  if (defenceChanged) {
    if (auto st = gen::handEditedDefenceFits(root, cfg, now); !st)
      return refuse(st.error().message);
  }
  if (portMoved) {
    const int64_t from = was.sitePort();
    steps.push_back(handEditStep(
        now.id, "写入站点端口失败: ", [from](const fs::path& r, const Config& c, const Site& s) {
          return gen::patchSitePort(r, c, s, from);
        }));
  }
  if (now.ssl.enabled) {
    steps.push_back(handEditStep(now.id, "写入站点 SSL 配置失败: ", gen::patchSiteSsl));
  } else if (tlsOff) {
    steps.push_back(handEditStep(now.id, "移除站点 SSL 配置失败: ", gen::removeSiteSsl));
  }
  return steps;
}

}  // namespace

void fields(json::Fields& f, NewSite& s) {
  f("name", s.name)("domain", s.domain)("port", s.port)("php", s.php)("remark", s.remark);
}

void fields(json::Fields& f, SiteChange& s) {
  f("domain", s.domain)("port", s.port)("php", s.php)("remark", s.remark);
  f("defend", s.defend)("extra", s.extra)("ssl", s.ssl)("version", s.version);
}

std::string siteVersion(const Site& site) {
  Site copy = site;
  copy.ssl.eabHmac.clear();
  return textStamp(json::encode(copy).dump());
}

namespace sites {

json::Value publicSiteJson(const Site& site) {
  Site copy = site;
  copy.ssl.eabHmac.clear();
  json::Value out = json::encode(copy);
  out["version"] = siteVersion(site);
  return out;
}

}  // namespace sites

void writeDefaultPage(const std::filesystem::path& dir, const Site& site) {
  if (present(dir / "index.php")) return;
  if (site.php) {
    (void)platform::writeFileAtomic(dir / "index.php", "<?php\nphpinfo();\n",
                                    std::filesystem::perms(0644));
  } else if (!present(dir / "index.html")) {
    (void)platform::writeFileAtomic(dir / "index.html", defaultHtml(site.name),
                                    std::filesystem::perms(0644));
  }
}

json::Value listSites(const SiteEnv& env) {
  std::lock_guard lock(env.shared.mu);
  const Config& cfg = env.shared.cfg;
  json::Value list = json::Value::array();
  for (const auto& s : cfg.sites) list.push_back(listEntry(env.root, cfg, s));
  return {{"listenPort", cfg.nginx.port}, {"sites", std::move(list)}};
}

bool siteExists(const SiteEnv& env, const std::string& id) {
  std::lock_guard lock(env.shared.mu);
  return env.shared.cfg.findSite(id) != nullptr;
}

SiteResult<SiteDone> createSite(const SiteEnv& env, NewSite req) {
  const std::string name = trimmed(req.name);
  if (!vq::config::safeName(name)) return refuse("站点名称只能包含字母、数字、下划线和连字符");
  // The name becomes the site's folder, its Nginx file and its log: on
  // Windows a device name (CON, NUL, COM1...) would open the device.
  if (!platform::storedAsNamed(name)) {
    return refuse(std::string(vq::config::kDeviceSiteName));
  }
  if (req.port == 0) req.port = 80;
  if (!validPortNumber(req.port)) return refuse("站点端口不合法");
  // As every update checks it: a longer one could never be saved again.
  if (req.domain.size() > kMaxDomain) return refuse("域名过长");
  const std::string domain = trimmed(req.domain);

  std::lock_guard lock(env.shared.mu);
  Config& cfg = env.shared.cfg;
  // Letter case is compared too: on Windows two such names would share one
  // folder and one Nginx file.
  for (const auto& s : cfg.sites) {
    if (sameNameIgnoringCase(s.name, name)) return refuse("站点名称已存在");
  }
  if (auto st = gen::validateSiteDomain(domain); !st) return refuse(st.error().message);
  if (auto st = domainsFree(cfg, domain, name, ""); !st) return refuse(st.error().message);

  Site site;
  do {
    site.id = vq::config::newId();
  } while (cfg.findSite(site.id));
  site.name = name;
  site.domain = domain;
  site.root = gen::fwd(
      platform::pathToUtf8(platform::pathFromUtf8(cfg.paths.www) / platform::pathFromUtf8(name)));
  site.port = req.port;
  site.php = req.php;
  site.remark = trimmed(req.remark);

  // A log left by a deleted site of this name (one that could not be
  // removed with it) is no visitor's of this site.
  if (auto st = removeSiteAccessLog(env.root, cfg, name); !st) {
    return serverError("删除旧的站点访问日志失败: " + st.error().message);
  }
  const txn::SavePlan plan{
      .apply = [&site](Config& c) { c.sites.push_back(site); },
      .steps = {siteFolderStep(site.id), txn::regenNginxStep(kRegenFailed)},
      .saveErrorPrefix = kSaveFailed,
      .liveNginx = env.mgr,
  };
  auto saved = txn::commitPlan(env.root, cfg, plan);
  if (!saved) return saveFailed(saved.error());
  return SiteDone{fmt::format("站点 {} 已创建，{}", name, txn::reloadAfterSave(env.mgr, *saved)),
                  publicSiteJson(*cfg.findSite(site.id)), txn::heldOutput(*saved)};
}

SiteResult<SiteDone> updateSite(const SiteEnv& env, const std::string& id, SiteChange req) {
  req.remark = trimmed(req.remark);
  req.extra = trimmed(req.extra);
  if (req.extra.size() > kMaxExtra) return refuse("自定义 Nginx 配置过长（最多 8000 字符）");
  if (req.domain.size() > kMaxDomain) return refuse("域名过长");
  const std::string domain = trimmed(req.domain);
  if (auto st = gen::validateSiteDomain(domain); !st) return refuse(st.error().message);
  if (req.port == 0) req.port = 80;
  if (!validPortNumber(req.port)) return refuse("站点端口不合法");
  if (req.ssl.port == 0) req.ssl.port = 443;
  if (!validPortNumber(req.ssl.port)) return refuse("SSL 端口不合法");

  std::lock_guard lock(env.shared.mu);
  Config& cfg = env.shared.cfg;
  const Site* site = cfg.findSite(id);
  if (!site) return noSuchSite();
  // A dialog opened before another change of the site would undo it.
  if (!req.version.empty() && req.version != siteVersion(*site)) {
    return std::unexpected(
        SiteFailure{409, std::string(kSiteChangedMeanwhile), {}, siteVersion(*site)});
  }
  if (auto st = domainsFree(cfg, domain, site->name, id); !st) return refuse(st.error().message);
  if (req.ssl.enabled) {
    if (!gen::hasNonSpace(req.ssl.certFile) || !gen::hasNonSpace(req.ssl.keyFile)) {
      return refuse("启用 SSL 需要填写证书和私钥路径");
    }
    for (const auto* file : {&req.ssl.certFile, &req.ssl.keyFile}) {
      const std::filesystem::path p = cfg.dir(env.root, *file);
      if (!gen::fileExists(p)) return refuse("证书文件不存在: " + platform::pathToUtf8(p));
    }
    if (auto st = certificatePairFits(env.root, cfg, req.ssl); !st)
      return refuse(st.error().message);
  }
  const bool edited = site->confEdited;
  const std::string name = site->name;
  // The TLS lines of a hand-edited file follow the record, its TLS listen
  // lines stay as the user wrote them.
  const bool portKept =
      edited && req.ssl.enabled && site->ssl.enabled && site->sslPort() != req.ssl.port;
  const auto applyChange = [&](Site& s) {
    s.domain = domain;
    s.port = req.port;
    s.php = req.php;
    s.remark = req.remark;
    s.defend = req.defend;
    s.extra = req.extra;
    std::string storedKey = std::move(s.ssl.eabHmac);
    s.ssl = req.ssl;
    if (!gen::hasNonSpace(req.ssl.eabHmac)) s.ssl.eabHmac = std::move(storedKey);
  };

  std::vector<txn::GenStep> steps;
  if (edited) {
    Site next = *site;
    applyChange(next);
    auto own = handEditSteps(env.root, cfg, *site, next);
    if (!own) return std::unexpected(own.error());
    steps = std::move(*own);
  }
  // A hand-edited file is kept by the generator, which brings its defence
  // part up to date; the others follow the record, the snippet files of
  // both kinds too.
  steps.push_back(txn::regenNginxStep(kRegenFailed));
  const txn::SavePlan plan{
      .apply = [&](Config& c) { applyChange(*c.findSite(id)); },
      .steps = std::move(steps),
      .saveErrorPrefix = kSaveFailed,
      .liveNginx = env.mgr,
  };
  auto saved = txn::commitPlan(env.root, cfg, plan);
  if (!saved) return saveFailed(saved.error());
  const Site& stored = *cfg.findSite(id);
  std::string written =
      edited ? "站点 conf 保留手动编辑内容"
             : "配置已写入 " + platform::pathToUtf8(gen::siteConfPath(env.root, cfg, stored));
  if (portKept) {
    written += fmt::format("，HTTPS 端口 {} 未写入手动编辑的配置文件，请在其中修改 listen 行",
                           req.ssl.port);
  }
  return SiteDone{
      fmt::format("站点 {} 已更新，{}，{}", name, written, txn::reloadAfterSave(env.mgr, *saved)),
      publicSiteJson(stored), txn::heldOutput(*saved)};
}

}  // namespace vq::features::sites
