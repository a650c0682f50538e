// The Nginx main file nginx.conf and the bans file banned_ips.conf.

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "gen/gen.h"
#include "gen/platform_profile.h"
#include "gen/text.h"
#include "gen/validate.h"
#include "gen/waf_rules.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace vq::gen {

namespace {

constexpr std::string_view kIndent1 = "    ";

// Text goes out as given: the caller supplies the semicolon and any quoting, and a level stands
// for four blanks.
void line(std::string& out, int level, std::string_view text) {
  for (int i = 0; i < level; ++i) out += kIndent1;
  out += text;
  out.push_back('\n');
}

// Nginx keeps each name of a port in its hash with a pointer before it and
// its length plus two rounded up to a pointer, and a bucket must hold one
// such entry and the pointer that ends the bucket; buckets are whole cache
// lines. Sized for the longest name (never below the long-standing 128),
// with 8-byte pointers, the larger of the two kinds of build.
int serverNamesBucketSize(const Config& cfg) {
  size_t longest = 0;
  for (const auto& site : cfg.sites) {
    const std::string names = siteDomain(site);
    size_t start = 0;
    // The loop runs one step past the end, so the last name is measured as if a blank followed it.
    for (size_t i = 0; i <= names.size(); ++i) {
      if (i < names.size() && names[i] != ' ') continue;
      longest = std::max(longest, i - start);
      start = i + 1;
    }
  }
  constexpr size_t kPointer = 8, kCacheLine = 64;
  const auto align = [](size_t n, size_t to) { return (n + to - 1) / to * to; };
  // A longest name of 110 bytes gives 8 + 112 + 8 = 128, which still fits; at 111 the sum is 136
  // and rounds up to 192.
  const size_t need = align(kPointer + align(longest + 2, kPointer) + kPointer, kCacheLine);
  return static_cast<int>(std::max<size_t>(128, need));
}

// Past Nginx's default of 512 names, it warns that it "could not build
// optimal server_names_hash" and searches for a size on every test and
// reload: the hash is given room for every name (0 while the default holds).
size_t serverNamesMaxSize(const Config& cfg) {
  size_t names = 0;
  for (const auto& site : cfg.sites) {
    const std::string domain = siteDomain(site);
    // siteDomain joins names by single blanks, so blanks plus one is the number of names. A name
    // that two sites share counts twice, which only makes the table roomier.
    names += static_cast<size_t>(std::count(domain.begin(), domain.end(), ' ')) + 1;
  }
  if (names <= 512) return 0;
  // The result is the first power of two that holds twice the names: 513 names need 1026 and get
  // 2048, 1025 need 2050 and get 4096.
  size_t size = 1024;
  while (size < 2 * names) size *= 2;
  return size;
}

}  // namespace

fs::path nginxPath(const fs::path& root, const Config& cfg) {
  return cfg.serviceDir(root) / "nginx";
}

fs::path nginxExe(const fs::path& root, const Config& cfg) {
  const fs::path prefix = nginxPath(root, cfg);
  // The profile's order is the order of preference. When none of the programs is there, the first
  // one's path is still returned, so a result does not prove that the file exists; the list must
  // not be empty.
  const auto& programs = activeProfile().nginxPrograms;
  for (auto name : programs) {
    if (fileExists(prefix / platform::pathFromUtf8(name)))
      return prefix / platform::pathFromUtf8(name);
  }
  return prefix / platform::pathFromUtf8(programs.front());
}

fs::path nginxErrorLog(const fs::path& root, const Config& cfg) {
  return cfg.logsDir(root) / "nginx-error.log";
}

fs::path bannedIPsPath(const fs::path& root, const Config&) {
  return root / "panel" / "config" / "nginx" / "banned_ips.conf";
}

std::string wafLogBlock() {
  std::string out;
  out.push_back('\n');
  line(out, 1, "# 攻击拦截日志");
  line(out, 1,
       "log_format vq_block "
       "'$time_iso8601|$remote_addr|$server_name|$vq_block_type|\"$request\"|$status|\"$http_user_"
       "agent\"';");
  // Whatever the method, this map yields "-". It is there to define the variable, since Nginx
  // refuses a configuration whose log format names an unknown one.
  line(out, 1, "map $request_method $vq_block_type {");
  line(out, 2, "default \"-\";");
  line(out, 1, "}");
  line(out, 1, "map $status $vq_blocked {");
  line(out, 2, "default 0;");
  line(out, 2, "403 1;");
  line(out, 1, "}");
  return out;
}

std::string wafMaps(const Config& cfg) {
  const auto& w = cfg.waf;
  // With the protection off, neither the variables nor the limit zone exist, so a site file that
  // still names one of them fails Nginx's test.
  if (!w.enabled) return {};
  std::string out;
  out.push_back('\n');
  line(out, 1, "# 网站防护规则");
  line(out, 1, "map $http_user_agent $vq_bad_ua {");
  line(out, 2, "default 0;");
  // A rule switched off loses only its pattern line. The map itself stays, so its variable remains
  // defined and reads 0.
  if (w.badUserAgent) {
    line(out, 2,
         "~*sqlmap|nikto|nmap|masscan|acunetix|nessus|openvas|dirbuster|gobuster|wpscan|zmeu|"
         "morfeus 1;");
  }
  line(out, 1, "}");
  line(out, 1, "map $http_user_agent $vq_bad_bot {");
  line(out, 2, "default 0;");
  if (w.badBots) {
    line(out, 2, "~*ahrefsbot|mj12bot|semrushbot|dotbot|zgrab|libwww-perl|python-urllib|scrapy 1;");
  }
  line(out, 1, "}");
  line(out, 1, "map $http_cookie $vq_bad_cookie {");
  line(out, 2, "default 0;");
  // One pattern serves both rules, so either switch turns it on. The quotes let it hold braces,
  // blanks or semicolons, which would otherwise end the token.
  if (w.sqlInjection || w.xss) {
    line(out, 2, fmt::format("\"~*{}\" 1;", wafCookieRegex()));
  }
  line(out, 1, "}");
  // Unlike the maps, the zone is left out altogether when its rule is off: a limit_req line naming
  // vq_cc is valid only while w.cc is set.
  if (w.cc) {
    line(out, 1,
         fmt::format("limit_req_zone $binary_remote_addr zone=vq_cc:10m rate={}r/s;", w.ccRate));
  }
  return out;
}

// Order matters inside the http block: Nginx looks up a log format when it reads the access_log
// line, so "main" and vq_block must both be written before the lines and included site files that
// use them.
std::string nginxMainText(const fs::path& root, const Config& cfg) {
  const fs::path logs = cfg.logsDir(root);
  std::string out;
  line(out, 0, "# 本文件由 Varnoke 自动生成，站点变更后会自动重建");
  line(out, 0, "worker_processes  auto;");
  line(out, 0, fmt::format("error_log  {} notice;", quotedPath(nginxErrorLog(root, cfg))));
  line(out, 0, fmt::format("pid        {};", quotedPath(cfg.runDir(root) / "nginx.pid")));
  for (auto extra : activeProfile().nginxMainLines) line(out, 0, extra);
  out.push_back('\n');
  line(out, 0, "events {");
  line(out, 1, "worker_connections  1024;");
  line(out, 0, "}");
  out.push_back('\n');
  line(out, 0, "http {");
  line(out, 1,
       fmt::format("include       {};", quotedPath(nginxPath(root, cfg) / "conf" / "mime.types")));
  line(out, 1, "default_type  application/octet-stream;");
  line(out, 1, "log_format main '$remote_addr - $remote_user [$time_local] \"$request\" '");
  // Nginx joins the quoted pieces of a log format with nothing between them, which is why the
  // piece above ends in a blank inside its quotes.
  out += "                    '$status $body_bytes_sent \"$http_referer\" \"$http_user_agent\"';\n";
  line(out, 1, fmt::format("access_log    {} main;", quotedPath(logs / "nginx-access.log")));
  line(out, 1, "sendfile        on;");
  line(out, 1, "keepalive_timeout  65;");
  // Nginx refuses the directive without a value; left out, its default holds.
  if (!cfg.nginx.clientMaxBodySize.empty()) {
    line(out, 1, fmt::format("client_max_body_size {};", nginxToken(cfg.nginx.clientMaxBodySize)));
  }
  line(out, 1, fmt::format("server_names_hash_bucket_size {};", serverNamesBucketSize(cfg)));
  if (const size_t size = serverNamesMaxSize(cfg)) {
    line(out, 1, fmt::format("server_names_hash_max_size {};", size));
  }
  line(out, 1, "server_tokens off;");
  if (cfg.nginx.gzip) {
    line(out, 1, "gzip on;");
    line(out, 1, "gzip_min_length 1k;");
    line(out, 1, "gzip_comp_level 5;");
    line(out, 1,
         "gzip_types text/plain text/css application/json application/javascript "
         "application/xml image/svg+xml;");
    line(out, 1, "gzip_vary on;");
  }
  out += wafLogBlock();
  out += wafMaps(cfg);
  line(out, 1, "# WAF 封锁 IP 列表");
  // An include without a wildcard fails when its file is missing, so generateNginx makes sure this
  // one exists. The site include further down has a wildcard and may match nothing.
  line(out, 1, fmt::format("include       {};", quotedPath(bannedIPsPath(root, cfg))));
  out.push_back('\n');
  line(out, 1, "# 面板默认探活地址");
  line(out, 1, "server {");
  // Being read before the site files, this server answers requests on its port that match no
  // site's name, unless another server there is marked default_server.
  line(out, 2, fmt::format("listen       {};", cfg.nginx.port));
  line(out, 2, "server_name  localhost;");
  line(out, 2, "location / {");
  line(out, 3, "default_type text/plain;");
  line(out, 3, "return 200 \"Varnoke Nginx OK\\n\";");
  line(out, 2, "}");
  line(out, 1, "}");
  out.push_back('\n');
  line(out, 1, "# 站点独立配置文件（每个站点一个 conf）");
  line(out, 1, fmt::format("include       {};", quotedPath(cfg.nginxVhostDir(root) / "*.conf")));
  if (hasNonSpace(cfg.nginx.extra)) {
    out.push_back('\n');
    line(out, 1, "# 自定义配置片段");
    // indentBlock returns no final line feed; the one added after it keeps the closing brace off a
    // last line that may be a comment.
    out += indentBlock(cfg.nginx.extra, kIndent1);
    out.push_back('\n');
  }
  line(out, 0, "}");
  return out;
}

Status writeBannedIPs(const fs::path& root, const Config& cfg,
                      const std::vector<std::string>& entries) {
  std::string out = "# 本文件由 Varnoke 自动生成：WAF 封锁 IP 列表\n";
  for (const auto& entry : entries) {
    // Entries that give no address are skipped without an error. An empty list leaves just the
    // header line, which Nginx accepts as no bans.
    const std::string address = denyIPText(trimSpace(entry));
    if (!address.empty()) out += fmt::format("deny {};\n", address);
  }
  return writeGenerated(bannedIPsPath(root, cfg), out);
}

Status generateNginx(const fs::path& root, const Config& cfg) {
  const std::string text = nginxMainText(root, cfg);
  const fs::path mainFile = cfg.nginxConf(root);
  if (auto st = platform::makeDirs(mainFile.parent_path()); !st) return st;
  std::error_code ec;
  const fs::path bans = bannedIPsPath(root, cfg);
  // A bans file already in place is kept, because the entries are not at hand here and writing the
  // empty list would lift them.
  if (!fs::exists(fs::status(bans, ec)) || ec) {
    if (auto st = writeBannedIPs(root, cfg, {}); !st) return st;
  }
  // The site files come last and are not touched when the main file cannot be written.
  if (auto st = writeGenerated(mainFile, text); !st) return st;
  return writeSiteConfs(root, cfg);
}

}  // namespace vq::gen
