#include "config/config.h"

#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "auth/password.h"
#include "config/config_json.h"
#include "config/root_files.h"
#include "platform/file.h"
#include "platform/path_rules.h"
#include "platform/temp_files.h"

namespace vq::config {

Config defaultConfig() {
  return Config{};
}

fs::path passwordFile(const fs::path& root) {
  return auth::passwordFile(root);
}

void Config::normalize() {
  if (port <= 0) port = 18080;
  if (panel.bind.empty()) panel.bind = "0.0.0.0";
  if (panel.title.empty()) panel.title = "Varnoke";
  if (panel.theme.empty()) panel.theme = "indigo";
  if (waf.ccRate <= 0) waf.ccRate = 20;
  if (waf.ccBurst <= 0) waf.ccBurst = 50;
  for (auto& s : sites) {
    if (s.port <= 0) s.port = 80;
    if (s.ssl.port <= 0) s.ssl.port = 443;
  }
}

Status Config::syncAdminPassword(const fs::path& root) {
  auto acc = auth::loadAdminPassword(root);
  if (!acc) {
    // No account at all: nobody logs in with what config.json may hold.
    admin.username.clear();
    admin.passwordHash.clear();
    return fail(acc.error());
  }
  admin.username = acc->username;
  admin.passwordHash = "md5:" + acc->md5Hex;
  return ok();
}

Status Config::save(const fs::path& root) const {
  if (auto st = platform::makeDirs(configDir(root)); !st) return st;
  Config saved = *this;
  saved.sites.insert(saved.sites.end(), refusedSites.begin(), refusedSites.end());
  std::string text = json::write(json::encode(saved), {.indent = true});
  // Atomic: a crash or a full disk mid-write must not leave a cut-off
  // config.json, which would stop the next start.
  return platform::writeFileAtomic(configFile(root), text,
                                   fs::perms::owner_read | fs::perms::owner_write);
}

Status Config::ensureDirs(const fs::path& root) const {
  const fs::path dirs[] = {
      root / "panel",
      logsDir(root),
      runDir(root),
      mySqlRunDir(root),
      configDir(root),
      configDir(root) / "nginx",
      configDir(root) / "php",
      configDir(root) / "mysql",
      configDir(root) / "redis",
      serviceDir(root),
      wwwDir(root),
      dataDir(root),
      mySqlFilesDir(root),
      redisDataDir(root),
      javaDir(root),
  };
  for (const auto& d : dirs) {
    if (auto st = platform::makeDirs(d); !st) return st;
  }
  return ok();
}

Site* Config::findSite(const std::string& id) {
  for (auto& s : sites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const Site* Config::findSite(const std::string& id) const {
  return const_cast<Config*>(this)->findSite(id);
}

namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The configuration file's settings; nothing when there is no file.
Result<std::optional<Config>> readSaved(const fs::path& root) {
  auto text = platform::readFile(configFile(root));
  if (!text) {
    if (!text.error().is(platform::kNotFound)) return fail(text.error());
    return std::optional<Config>();
  }
  // Windows editors (Notepad among them) save UTF-8 with a byte-order mark.
  std::string_view body = *text;
  if (body.starts_with(kUtf8ByteOrderMark)) body.remove_prefix(kUtf8ByteOrderMark.size());
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error().wrap("解析配置文件失败: "));
  Config c = defaultConfig();
  if (auto st = decodeConfig(*doc, c); !st) return fail(st.error().wrap("解析配置文件失败: "));
  if (c.paths.service.empty()) c.paths = Paths{};
  c.normalize();
  // The check a new site's name passes, for names written into the file by
  // hand or on a system that reads them otherwise.
  const auto refused = std::stable_partition(c.sites.begin(), c.sites.end(), [](const Site& s) {
    return s.name.empty() || platform::storedAsNamed(s.name);
  });
  c.refusedSites.assign(refused, c.sites.end());
  c.sites.erase(refused, c.sites.end());
  return std::optional<Config>(std::move(c));
}

}  // namespace

Result<Config> read(const fs::path& root) {
  auto saved = readSaved(root);
  if (!saved) return fail(saved.error());
  return saved->value_or(defaultConfig());
}

Result<Config> load(const fs::path& root) {
  auto saved = readSaved(root);
  if (!saved) return fail(saved.error());
  if (!*saved) {
    Config c = defaultConfig();
    if (auto st = c.ensureDirs(root); !st) return fail(st.error());
    (void)c.syncAdminPassword(root);
    if (auto st = c.save(root); !st) return fail(st.error());
    return c;
  }
  Config c = std::move(**saved);
  (void)c.syncAdminPassword(root);
  return c;
}

namespace {

// Where the panel writes atomically. Folders below panel that hold only its
// own files (the generated component files, pid files, certificates,
// stores and logs), subfolders included...
constexpr std::string_view kOwnFolders[] = {
    "config/nginx", "config/php", "config/mysql", "config/redis", "run",     "web",
    "certs",        "acme",       "recycle",      "logs",         "scripts", "config/stats"};
// ...and its own files in the configuration folder, beside which an
// administrator may keep files of his own.
constexpr std::string_view kConfigFiles[] = {"cron.json", "certs.json", "waf-bans.json",
                                             "stats.json", "mysql-backup.cnf"};

}  // namespace

void removeStaleSaves(const fs::path& root) {
  platform::removeStaleTempFiles(configFile(root));
  platform::removeStaleTempFiles(passwordFile(root));
}

void removeStaleSaves(const fs::path& root, const Config& cfg) {
  removeStaleSaves(root);
  for (auto folder : kOwnFolders) platform::removeStaleTempFilesUnder(root / "panel" / folder);
  for (auto file : kConfigFiles) platform::removeStaleTempFiles(configDir(root) / file);
  // The Tomcat base's server.xml is rewritten at every Tomcat start.
  platform::removeStaleTempFilesUnder(cfg.javaDir(root) / "conf");
  std::error_code ec;
  fs::remove(mySqlRootSqlFile(root, cfg), ec);
}

Config publicConfig(const Config& c) {
  Config p = c;
  p.admin.passwordHash.clear();
  for (auto& s : p.sites) s.ssl.eabHmac.clear();
  return p;
}

std::string newId() {
  return newHexId(6);
}

std::string newHexId(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    // The source practically never fails; fall back rather than hand out
    // the same identifier twice.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(hex[b >> 4]);
    id.push_back(hex[b & 0xF]);
  }
  return id;
}

bool safeName(std::string_view name) {
  if (name.empty() || name.size() > 60) return false;
  if (name.front() == '-' || name.front() == '_') return false;
  for (char c : name) {
    bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (!good) return false;
  }
  return true;
}

}  // namespace vq::config
