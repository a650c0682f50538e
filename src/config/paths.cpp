// Path helpers of the configuration: where the components' and the panel's
// files live under the root folder.
#include <system_error>

#include "config/config.h"
#include "config/root_files.h"
#include "platform/links.h"
#include "platform/os.h"
#include "platform/path_text.h"

namespace vq::config {

namespace {

// Absolute: a drive letter with a separator ("D:\\x", "D:/x") or a UNC path
// ("\\\\server\\share") on any system, so a configuration written for Windows
// reads the same here; a leading "/" only where it is absolute (on Windows
// it is merely rooted and is joined to the root, as the Windows tools do).
bool isAbsolutePath(std::string_view p) {
  if (!platform::isWindows() && p.starts_with('/')) return true;
  if (p.starts_with("\\\\")) return true;
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
         p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

// Lexically cleaned, without the trailing separator lexically_normal keeps.
fs::path clean(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();
  return n;
}

}  // namespace

fs::path Config::Dir(const fs::path& root, const std::string& path) const {
  if (path.empty()) return root;
  if (isAbsolutePath(path)) return pathFromUtf8(path);
  // On Windows a rooted path ("\\x") would replace the root's folder part
  // when joined.
  std::string_view rel = path;
  while (platform::isWindows() && !rel.empty() && (rel.front() == '/' || rel.front() == '\\'))
    rel.remove_prefix(1);
  return clean(root / pathFromUtf8(rel));
}

fs::path Config::ServiceDir(const fs::path& root) const {
  return Dir(root, paths.service) / pathFromUtf8(platform::osName());
}
fs::path Config::WWWDir(const fs::path& root) const {
  return Dir(root, paths.www);
}
fs::path Config::DataDir(const fs::path& root) const {
  return Dir(root, paths.data);
}
fs::path Config::RedisDataDir(const fs::path& root) const {
  return Dir(root, paths.redis);
}
fs::path Config::JavaDir(const fs::path& root) const {
  return Dir(root, paths.java);
}
fs::path Config::MySQLDataDir(const fs::path& root) const {
  return DataDir(root) / "mysql";
}
fs::path Config::LogsDir(const fs::path& root) const {
  return root / "panel" / "logs";
}
fs::path Config::SiteAccessLog(const fs::path& root, const std::string& siteName) const {
  return LogsDir(root) / pathFromUtf8("access-" + siteName + ".log");
}
fs::path Config::RunDir(const fs::path& root) const {
  return root / "panel" / "run";
}
fs::path Config::NginxConf(const fs::path& root) const {
  return ConfigDir(root) / "nginx" / "nginx.conf";
}
fs::path Config::NginxVhostDir(const fs::path& root) const {
  return ConfigDir(root) / "nginx" / "vhost";
}
fs::path Config::PHPIni(const fs::path& root) const {
  return ConfigDir(root) / "php" / "php.ini";
}
fs::path Config::MySQLIni(const fs::path& root) const {
  return ConfigDir(root) / "mysql" / "my.ini";
}
fs::path Config::MySQLBackupOptions(const fs::path& root) const {
  return ConfigDir(root) / "mysql-backup.cnf";
}
fs::path Config::RedisConf(const fs::path& root) const {
  return ConfigDir(root) / "redis" / "redis.conf";
}

bool Config::MySQLInitialized(const fs::path& root) const {
  return MySQLInitializedAt(MySQLDataDir(root));
}

fs::path MySQLInitPendingMarker(const fs::path& dataDir) {
  fs::path marker = dataDir;
  marker += ".initializing";
  return marker;
}

bool MySQLInitializedAt(const fs::path& dataDir) {
  if (!platform::entryExists(dataDir / "mysql")) return false;
  // The system schema appears early in the set-up; the set-up is done only
  // once its marker has gone again.
  return !platform::entryExists(MySQLInitPendingMarker(dataDir));
}

std::string Config::BindAddr() const {
  std::string host = panel.bind.empty() ? "0.0.0.0" : panel.bind;
  // An IPv6 literal needs brackets, or the port would read as part of it.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

fs::path ConfigDir(const fs::path& root) {
  return root / "panel" / "config";
}
fs::path ConfigFile(const fs::path& root) {
  return ConfigDir(root) / "config.json";
}

}  // namespace vq::config
