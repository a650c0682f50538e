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

fs::path Config::dir(const fs::path& root, const std::string& path) const {
  if (path.empty()) return root;
  if (isAbsolutePath(path)) return platform::pathFromUtf8(path);
  // On Windows a rooted path ("\\x") would replace the root's folder part
  // when joined.
  std::string_view rel = path;
  while (platform::isWindows() && !rel.empty() && (rel.front() == '/' || rel.front() == '\\'))
    rel.remove_prefix(1);
  return clean(root / platform::pathFromUtf8(rel));
}

fs::path Config::serviceDir(const fs::path& root) const {
  return dir(root, paths.service) / platform::pathFromUtf8(platform::osName());
}
fs::path Config::wwwDir(const fs::path& root) const {
  return dir(root, paths.www);
}
fs::path Config::dataDir(const fs::path& root) const {
  return dir(root, paths.data);
}
fs::path Config::redisDataDir(const fs::path& root) const {
  return dir(root, paths.redis);
}
fs::path Config::javaDir(const fs::path& root) const {
  return dir(root, paths.java);
}
fs::path Config::mySqlDataDir(const fs::path& root) const {
  return dataDir(root) / "mysql";
}
fs::path Config::mySqlRunDir(const fs::path& root) const {
  return runDir(root) / "mysql";
}
fs::path Config::mySqlSocket(const fs::path& root) const {
  return mySqlRunDir(root) / "mysql.sock";
}
fs::path Config::mySqlFilesDir(const fs::path& root) const {
  return dataDir(root) / "mysql-files";
}
fs::path Config::mySqlErrorLog(const fs::path& root) const {
  return logsDir(root) / "mysql-error.log";
}
fs::path Config::logsDir(const fs::path& root) const {
  return root / "panel" / "logs";
}
fs::path Config::siteAccessLog(const fs::path& root, const std::string& siteName) const {
  return logsDir(root) / platform::pathFromUtf8("access-" + siteName + ".log");
}
fs::path Config::runDir(const fs::path& root) const {
  return root / "panel" / "run";
}
fs::path Config::nginxConf(const fs::path& root) const {
  return configDir(root) / "nginx" / "nginx.conf";
}
fs::path Config::nginxVhostDir(const fs::path& root) const {
  return configDir(root) / "nginx" / "vhost";
}
fs::path Config::phpIni(const fs::path& root) const {
  return configDir(root) / "php" / "php.ini";
}
fs::path Config::mySqlIni(const fs::path& root) const {
  return configDir(root) / "mysql" / "my.ini";
}
fs::path Config::mySqlBackupOptions(const fs::path& root) const {
  return configDir(root) / "mysql-backup.cnf";
}
fs::path Config::redisConf(const fs::path& root) const {
  return configDir(root) / "redis" / "redis.conf";
}

bool Config::mySqlInitialized(const fs::path& root) const {
  return mySqlInitializedAt(mySqlDataDir(root));
}

fs::path mySqlInitPendingMarker(const fs::path& dataDir) {
  fs::path marker = dataDir;
  marker += ".initializing";
  return marker;
}

fs::path mySqlRootSqlFile(const fs::path& root, const Config& cfg) {
  return cfg.runDir(root) / "mysql-root.sql";
}

bool mySqlInitializedAt(const fs::path& dataDir) {
  if (!platform::entryExists(dataDir / "mysql")) return false;
  // The system schema appears early in the set-up; the set-up is done only
  // once its marker has gone again.
  return !platform::entryExists(mySqlInitPendingMarker(dataDir));
}

std::string Config::bindAddr() const {
  std::string host = panel.bind.empty() ? "0.0.0.0" : panel.bind;
  // An IPv6 literal needs brackets, or the port would read as part of it.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

fs::path configDir(const fs::path& root) {
  return root / "panel" / "config";
}
fs::path configFile(const fs::path& root) {
  return configDir(root) / "config.json";
}

}  // namespace vq::config
