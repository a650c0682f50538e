// The per-site Nginx files: vhost/<name>.conf (one server block) and
// vhost/extra/<name>.conf (the site's own directives, included last).

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gen/gen.h"
#include "gen/overwrites.h"
#include "gen/site_lines.h"
#include "gen/text.h"
#include "gen/waf_rules.h"
#include "platform/file.h"
#include "platform/path_rules.h"
#include "platform/path_text.h"

namespace vq::gen {

namespace {

constexpr std::string_view kSiteHeader = "# 本文件由 Varnoke 自动生成，站点基础信息变更后会重建";
constexpr std::string_view kStandInHeader =
    "# 本文件由 Varnoke 自动生成: 站点配置未通过 Nginx 检测，在修复之前以维护页代替";
constexpr std::string_view kExtraHeader = "# 本文件由 Varnoke 自动生成，内容为站点自定义配置";

void line(std::string& out, int level, std::string_view text) {
  for (int i = 0; i < level; ++i) out += "    ";
  out += text;
  out.push_back('\n');
}

bool tlsUsable(const Site& s) {
  return s.ssl.enabled && hasNonSpace(s.ssl.certFile) && hasNonSpace(s.ssl.keyFile);
}

bool defended(const Config& cfg, const Site& s) {
  return cfg.waf.enabled && s.defend;
}

// A comment line must stay one line whatever the name holds.
std::string commentText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Only the HTTP-01 challenges are served from the site's folder to anyone,
// banned addresses too (the certificate authority's checks come from
// anywhere); any other path, one that merely holds ".well-known" included,
// goes through the site's rules as every path does.
void writeAcmeChallengeLocation(std::string& out) {
  line(out, 2, "location ^~ /.well-known/acme-challenge/ {");
  line(out, 3, "allow all;");
  line(out, 3, "default_type text/plain;");
  line(out, 3, "try_files $uri =404;");
  line(out, 2, "}");
}

// Each name is one token: a name holding a brace, quote or line break is
// written quoted so it cannot end the directive.
void writeServerNames(std::string& out, const Site& s) {
  std::string names;
  const std::string joined = siteDomain(s);
  size_t start = 0;
  for (size_t i = 0; i <= joined.size(); ++i) {
    if (i == joined.size() || joined[i] == ' ') {
      if (i > start) {
        if (!names.empty()) names.push_back(' ');
        names += nginxToken(std::string_view(joined).substr(start, i - start));
      }
      start = i + 1;
    }
  }
  line(out, 2, fmt::format("server_name  {};", names.empty() ? "\"\"" : names));
}

// The places every site file names, worked out once for all the sites of
// a generation (the quoted ones as the files write them).
struct SitePlaces {
  SitePlaces(const fs::path& root, const Config& cfg)
      : vhost(cfg.nginxVhostDir(root)),
        extra(vhost / "extra"),
        logs(cfg.logsDir(root)),
        bans(quotedPath(bannedIPsPath(root, cfg))),
        fastcgiParams(quotedPath(nginxPath(root, cfg) / "conf" / "fastcgi_params")),
        wafLog(quotedPath(logs / "waf-attack.log")),
        accessLog(quotedPath(logs / "nginx-access.log")),
        maintenancePage(quotedPath(root / "panel" / "web" / "maintenance.html")) {}

  fs::path vhost;
  fs::path extra;
  fs::path logs;
  std::string bans;
  std::string fastcgiParams;
  std::string wafLog;
  std::string accessLog;
  std::string maintenancePage;
};

// Every request but the ACME challenge answers 503 with the maintenance page.
void writeMaintenanceAnswer(std::string& out, const std::string& page) {
  line(out, 2, "location / {");
  line(out, 3, "return 503;");
  line(out, 2, "}");
  line(out, 2, "error_page 503 /maintenance.html;");
  line(out, 2, "location = /maintenance.html {");
  line(out, 3, fmt::format("alias {};", page));
  line(out, 3, "internal;");
  line(out, 2, "}");
}

// The defence's part of the server block between its markers. The rate
// limit stands at the server's level, where every location without a limit
// of its own takes it, so that the part stays one run of lines that an
// in-place edit of a hand-edited file can replace whole.
std::string defenceText(const Config& cfg, const SitePlaces& places, const Site& s) {
  std::string out;
  if (!defended(cfg, s)) return out;
  const auto& w = cfg.waf;
  line(out, 2, kDefenceBegin);
  for (const auto& ip : w.denyIps) {
    auto e = trimSpace(ip);
    if (!e.empty()) line(out, 2, fmt::format("deny         {};", nginxToken(e)));
  }
  line(out, 2, "set $vq_block_type \"-\";");
  line(out, 2, "if ($request_method = GET) { set $vq_block_type \"GET\"; }");
  line(out, 2, "if ($request_method = POST) { set $vq_block_type \"POST\"; }");
  if (w.badUserAgent) line(out, 2, "if ($vq_bad_ua) { set $vq_block_type \"UA\"; return 403; }");
  if (w.badBots) line(out, 2, "if ($vq_bad_bot) { set $vq_block_type \"UA\"; return 403; }");
  if (w.sqlInjection || w.xss) {
    line(out, 2, "if ($vq_bad_cookie) { set $vq_block_type \"COOKIE\"; return 403; }");
  }
  if (w.sqlInjection) {
    line(out, 2, fmt::format("if ($args ~* \"{}\") {{ return 403; }}", wafSqlArgsRegex()));
  }
  if (w.xss) {
    line(out, 2, fmt::format("if ($args ~* \"{}\") {{ return 403; }}", wafXssArgsRegex()));
  }
  if (hasNonSpace(w.extra)) {
    out += indentBlock(w.extra, "        ");
    out.push_back('\n');
  }
  if (w.cc) line(out, 2, fmt::format("limit_req zone=vq_cc burst={} nodelay;", w.ccBurst));
  line(out, 2, fmt::format("access_log {} vq_block if=$vq_blocked;", places.wafLog));
  line(out, 2, kDefenceEnd);
  return out;
}

void writeSiteBody(std::string& out, const fs::path& root, const Config& cfg,
                   const SitePlaces& places, const Site& s) {
  const auto& w = cfg.waf;
  line(out, 2, fmt::format("root         {};", quotedPath(cfg.dir(root, s.root))));
  line(out, 2, "index        index.php index.html index.htm;");
  writeAcmeChallengeLocation(out);
  for (const auto& ip : w.allowIps) {
    auto e = trimSpace(ip);
    if (!e.empty()) line(out, 2, fmt::format("allow        {};", nginxToken(e)));
  }
  line(out, 2, fmt::format("include      {};", places.bans));
  out += defenceText(cfg, places, s);
  if (s.php) {
    line(out, 2, "location / {");
    line(out, 3, "try_files $uri $uri/ /index.php?$query_string;");
    line(out, 2, "}");
    line(out, 2, "location ~ \\.php$ {");
    line(out, 3, fmt::format("fastcgi_pass   127.0.0.1:{};", cfg.php.port));
    line(out, 3, "fastcgi_index  index.php;");
    line(out, 3, fmt::format("include        {};", places.fastcgiParams));
    line(out, 3, "fastcgi_param  SCRIPT_FILENAME  $document_root$fastcgi_script_name;");
    line(out, 3, "fastcgi_read_timeout 300;");
    line(out, 2, "}");
  } else {
    line(out, 2, "location / {");
    line(out, 3, "try_files $uri $uri/ =404;");
    line(out, 2, "}");
  }
  line(out, 2,
       fmt::format("access_log {} main;",
                   quotedPath(places.logs / platform::pathFromUtf8("access-" + s.name + ".log"))));
  line(out, 2, fmt::format("access_log {} main;", places.accessLog));
  line(out, 2,
       fmt::format("include      {};",
                   quotedPath(places.extra / platform::pathFromUtf8(s.name + ".conf"))));
}

std::string siteServersBlock(const fs::path& root, const Config& cfg, const SitePlaces& places,
                             const Site& s) {
  std::string out;
  out.push_back('\n');
  line(out, 1, "# 网站: " + commentText(s.name));
  line(out, 1, "server {");
  line(out, 2, fmt::format("listen       {};", s.sitePort()));
  const bool tls = tlsUsable(s);
  if (tls) line(out, 2, fmt::format("listen       {} ssl http2;", s.sslPort()));
  writeServerNames(out, s);
  if (tls) {
    line(out, 2,
         fmt::format("ssl_certificate      {};", quotedPath(cfg.dir(root, s.ssl.certFile))));
    line(out, 2, fmt::format("ssl_certificate_key  {};", quotedPath(cfg.dir(root, s.ssl.keyFile))));
    line(out, 2, "ssl_protocols        TLSv1.1 TLSv1.2;");
    line(out, 2, "ssl_ciphers          HIGH:!aNULL:!MD5;");
    line(out, 2, "ssl_session_cache    shared:VQSSL:10m;");
    line(out, 2, "ssl_session_timeout  10m;");
    if (s.ssl.forceHttps && !s.closed) out += httpsRedirectLines(s);
  }
  if (s.closed) {
    // A closed site still proves its names to the certificate authority,
    // so that its certificate can be issued and renewed.
    line(out, 2, fmt::format("root         {};", quotedPath(cfg.dir(root, s.root))));
    writeAcmeChallengeLocation(out);
    writeMaintenanceAnswer(out, places.maintenancePage);
  } else {
    writeSiteBody(out, root, cfg, places, s);
  }
  line(out, 1, "}");
  return out;
}

std::string siteConfText(const fs::path& root, const Config& cfg, const SitePlaces& places,
                         const Site& site) {
  return fmt::format("{}\n{}", kSiteHeader, siteServersBlock(root, cfg, places, site));
}

// The text last made for each site of a root, with the site and the
// surroundings it was made from (what of the configuration a site's text
// reads besides the site): a change to one site makes one text again, not
// every site's. Keyed by the root: test servers of one process share it.
class SiteTexts {
  struct Surroundings {
    std::string root;
    vq::config::Paths paths;
    vq::config::WAF waf;
    int64_t phpPort = 0;
    bool operator==(const Surroundings&) const = default;
  };
  struct Made {
    Site site;
    std::string text;
  };
  struct RootTexts {
    Surroundings around;
    std::unordered_map<std::string, Made> sites;  // by site id
  };

 public:
  // Holds the texts of root for one generation.
  class Held {
   public:
    Held(SiteTexts& all, const fs::path& root, const Config& cfg, const SitePlaces& places)
        : lock_(all.mu_), root_(root), cfg_(cfg), places_(places) {
      Surroundings now{platform::pathToUtf8(root), cfg.paths, cfg.waf, cfg.php.port};
      auto& texts = all.roots_[now.root];
      if (!(texts.around == now)) texts = {std::move(now), {}};
      texts_ = &texts;
    }
    const std::string& of(const Site& s) {
      auto& made = texts_->sites[s.id];
      if (made.text.empty() || !(made.site == s)) {
        made = {s, siteConfText(root_, cfg_, places_, s)};
      }
      return made.text;
    }
    // Forgets the sites that are gone.
    void keepOnly(const std::vector<Site>& sites) {
      if (texts_->sites.size() <= sites.size()) return;
      std::unordered_map<std::string, Made> kept;
      for (const auto& s : sites) {
        if (auto at = texts_->sites.find(s.id); at != texts_->sites.end()) {
          kept.emplace(s.id, std::move(at->second));
        }
      }
      texts_->sites = std::move(kept);
    }

   private:
    std::lock_guard<std::mutex> lock_;
    const fs::path& root_;
    const Config& cfg_;
    const SitePlaces& places_;
    RootTexts* texts_;
  };

 private:
  std::mutex mu_;
  std::unordered_map<std::string, RootTexts> roots_;  // GUARDED_BY(mu_)
};

SiteTexts& siteTexts() {
  static SiteTexts texts;
  return texts;
}

}  // namespace

std::string httpsRedirectLines(const Site& s) {
  std::string out;
  line(out, 2, "set $vq_https_redirect 0;");
  line(out, 2, "if ($scheme = http) { set $vq_https_redirect 1; }");
  line(out, 2, "if ($request_uri ~ ^/\\.well-known/) { set $vq_https_redirect 0; }");
  if (s.sslPort() == 443) {
    line(out, 2, "if ($vq_https_redirect = 1) { return 301 https://$host$request_uri; }");
  } else {
    line(out, 2,
         fmt::format("if ($vq_https_redirect = 1) {{ return 301 https://$host:{}$request_uri; }}",
                     s.sslPort()));
  }
  return out;
}

std::string defenceLines(const fs::path& root, const Config& cfg, const Site& site) {
  return defenceText(cfg, SitePlaces(root, cfg), site);
}

std::string siteDomain(const Site& site) {
  std::string_view d = trimSpace(site.domain);
  if (d.empty()) d = site.name;
  std::string out;
  size_t start = 0;
  // A list pasted one name per line splits as one typed on a line.
  constexpr std::string_view kSeparators = ", ;\r\n";
  for (size_t i = 0; i <= d.size(); ++i) {
    if (i == d.size() || kSeparators.find(d[i]) != std::string_view::npos) {
      if (i > start) {
        if (!out.empty()) out.push_back(' ');
        out.append(d.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return out;
}

fs::path siteConfPath(const fs::path& root, const Config& cfg, const Site& site) {
  return cfg.nginxVhostDir(root) / platform::pathFromUtf8(site.name + ".conf");
}

fs::path extraConfPath(const fs::path& root, const Config& cfg, const Site& site) {
  return cfg.nginxVhostDir(root) / "extra" / platform::pathFromUtf8(site.name + ".conf");
}

std::string siteConfText(const fs::path& root, const Config& cfg, const Site& site) {
  return siteConfText(root, cfg, SitePlaces(root, cfg), site);
}

std::string standInSiteText(const fs::path& root, const Config& cfg, const Site& s) {
  const SitePlaces places(root, cfg);
  std::string out = fmt::format("{}\n\n", kStandInHeader);
  line(out, 1, "# 网站: " + commentText(s.name));
  line(out, 1, "server {");
  line(out, 2, fmt::format("listen       {};", s.sitePort()));
  // Its names on the TLS port end the handshake rather than fall to the
  // port's first site with that site's certificate.
  if (tlsUsable(s)) {
    line(out, 2, fmt::format("listen       {} ssl http2;", s.sslPort()));
    line(out, 2, "ssl_reject_handshake on;");
  }
  writeServerNames(out, s);
  line(out, 2, fmt::format("root         {};", quotedPath(cfg.dir(root, s.root))));
  // The bans hold on the maintenance page as on the site.
  line(out, 2, fmt::format("include      {};", places.bans));
  line(out, 2, "location ^~ /.well-known/acme-challenge/ {");
  line(out, 3, "default_type text/plain;");
  line(out, 3, "try_files $uri =404;");
  line(out, 2, "}");
  writeMaintenanceAnswer(out, places.maintenancePage);
  line(out, 1, "}");
  return out;
}

std::string extraConfText(const Site& site) {
  std::string text = normalizeBlock(site.extra);
  if (!hasNonSpace(text)) return {};
  return fmt::format("{}\n{}\n", kExtraHeader, text);
}

namespace {

// One site's two files as a generation leaves them.
struct SiteFiles {
  fs::path extra;
  std::string extraText;
  fs::path file;
  const std::string* text;  // generated, for a site not edited by hand or whose file is gone
  const Site* site;
  std::string defence;  // the defence part a hand-edited file is to hold
};

Status writeSiteFiles(const SiteFiles& w, const fs::path& logs) {
  if (auto st = writeGenerated(w.extra, w.extraText); !st) return st;
  // Only a hand-edited file is looked at: any other is written as generated.
  const auto present = [&] {
    std::error_code ec;
    return fs::exists(fs::status(w.file, ec)) && !ec;
  };
  if (!w.site->confEdited || !present()) return writeGenerated(w.file, *w.text);
  // The routes that switch a hand-edited site's defence check first that
  // its part can be placed; here a file that cannot take it keeps its own.
  (void)syncHandEditedSite(w.file, logs, *w.site, w.defence);
  return ok();
}

// The sites' files are looked at by a few threads at once: at a thousand
// sites, most of what a change costs the panel is the system looking up
// the state of two thousand files. What each thread's writes replace is
// recorded as the caller's writes are.
Status writeEverySite(const std::vector<SiteFiles>& sites, const fs::path& logs) {
  constexpr size_t kPerThread = 128;
  const size_t threads =
      std::clamp<size_t>(std::min<size_t>(std::thread::hardware_concurrency(), 4), 1,
                         std::max<size_t>(sites.size() / kPerThread, 1));
  if (threads == 1) {
    for (const auto& w : sites) {
      if (auto st = writeSiteFiles(w, logs); !st) return st;
    }
    return ok();
  }
  const size_t per = (sites.size() + threads - 1) / threads;
  std::vector<std::future<std::pair<Status, OverwriteRecord>>> parts;
  for (size_t from = 0; from < sites.size(); from += per) {
    parts.push_back(std::async(std::launch::async, [&, from] {
      OverwriteRecord record;
      Status st = ok();
      {
        RecordOverwrites recording(record);
        for (size_t i = from; i < std::min(from + per, sites.size()) && st; ++i) {
          st = writeSiteFiles(sites[i], logs);
        }
      }
      return std::pair{std::move(st), std::move(record)};
    }));
  }
  Status first = ok();
  for (auto& part : parts) {
    auto [st, record] = part.get();
    addOverwrites(std::move(record));
    if (first && !st) first = std::move(st);
  }
  return first;
}

}  // namespace

Status writeSiteConfs(const fs::path& root, const Config& cfg) {
  const SitePlaces places(root, cfg);
  const fs::path& vhost = places.vhost;
  const fs::path& extraDir = places.extra;
  if (auto st = platform::makeDirs(extraDir); !st) return st;
  SiteTexts::Held texts(siteTexts(), root, cfg, places);
  std::vector<fs::path> wanted;
  std::vector<SiteFiles> files;
  files.reserve(cfg.sites.size());
  for (const auto& s : cfg.sites) {
    wanted.push_back(platform::pathFromUtf8(s.name + ".conf"));
    files.push_back({extraDir / wanted.back(), extraConfText(s), vhost / wanted.back(),
                     &texts.of(s), &s,
                     s.confEdited && !s.closed ? defenceText(cfg, places, s) : std::string()});
  }
  if (auto st = writeEverySite(files, places.logs); !st) return st;
  // Only .conf files of sites that no longer exist go; backups (.conf.bak)
  // and anything else stay. Names compare as the system compares them: on
  // Windows a site's file may be stored in other letters than its name, and
  // Nginx's "*.conf" there includes "OLD.CONF" as well.
  texts.keepOnly(cfg.sites);
  constexpr std::string_view kSuffix = ".conf";
  std::unordered_set<std::string> wantedNames;
  for (const auto& w : wanted) wantedNames.insert(platform::pathToUtf8(w));
  const auto stale = [&](const fs::path& filename) {
    const std::string name = platform::pathToUtf8(filename);
    // Most names are a site's as it is spelled: only the others are
    // compared as the system compares them, so that the pass stays linear.
    if (wantedNames.count(name)) return false;
    if (name.size() < kSuffix.size() ||
        !platform::samePathElement(
            platform::pathFromUtf8(name.substr(name.size() - kSuffix.size())),
            platform::pathFromUtf8(kSuffix))) {
      return false;
    }
    return std::none_of(wanted.begin(), wanted.end(),
                        [&](const fs::path& w) { return platform::samePathElement(w, filename); });
  };
  for (const auto& dir : {vhost, extraDir}) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->is_directory(tec) || !stale(it->path().filename())) continue;
      auto was = platform::readFile(it->path());
      auto info = platform::entryInfo(it->path());
      if (was && info && info->isRegular) {
        noteOverwrite(it->path(), std::move(*was), info->perms);
      } else {
        noteUnrecorded();
      }
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
  return ok();
}

}  // namespace vq::gen
