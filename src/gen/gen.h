#pragma once
// The configuration generators: the Nginx main file, the bans file and the
// site files, in-place edits of site files, my.ini, redis.conf, php.ini and
// the Tomcat base. Every operation reads the shared configuration and runs
// under the caller's hold of the configuration lock; nothing here takes it.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "gen/files.h"
#include "util/error.h"

namespace vq::gen {

namespace fs = std::filesystem;
using config::Config;
using config::Site;

// ---- Nginx main file and bans file ---------------------------------------

Status GenerateNginx(const fs::path& root, const Config& cfg);
// One deny line per entry that reads as an address or network, written as
// denyIPText prints it; blank and unreadable entries are left out, so
// nothing but an address reaches the file.
Status WriteBannedIPs(const fs::path& root, const Config& cfg,
                      const std::vector<std::string>& entries);
fs::path BannedIPsPath(const fs::path& root, const Config& cfg);
fs::path NginxPath(const fs::path& root, const Config& cfg);
fs::path NginxExe(const fs::path& root, const Config& cfg);
// The main file's text, as GenerateNginx writes it.
std::string NginxMainText(const fs::path& root, const Config& cfg);
std::string WafLogBlock();
std::string WafMaps(const Config& cfg);

// ---- Nginx site files -----------------------------------------------------

Status WriteSiteConfs(const fs::path& root, const Config& cfg);
fs::path SiteConfPath(const fs::path& root, const Config& cfg, const Site& site);
fs::path ExtraConfPath(const fs::path& root, const Config& cfg, const Site& site);
// The site file without its first line.
std::string SiteServersBlock(const fs::path& root, const Config& cfg, const fs::path& nginxPrefix,
                             const fs::path& logsDir, const Site& site);
// The site file whole (header line and SiteServersBlock).
std::string SiteConfText(const fs::path& root, const Config& cfg, const Site& site);
// The snippet file's text (empty when the site has no custom lines).
std::string ExtraConfText(const Site& site);
// The site's names for server_name, joined by single blanks: the domain
// text split at blanks, commas, semicolons and line breaks, or the site's
// name when the text is blank.
std::string SiteDomain(const Site& site);

// ---- in-place site-file edits --------------------------------------------

Status PatchSiteSSL(const fs::path& root, const Config& cfg, const Site& site);
Status EnsureSiteAccessLog(const fs::path& root, const Config& cfg, const Site& site);
Status EnsureAccessLogAt(const fs::path& file, const fs::path& logsDir, std::string_view siteName);
void EnsureSiteAccessLogs(const fs::path& root, const Config& cfg);

// ---- MySQL and Redis ------------------------------------------------------

std::string MySQLIniText(const fs::path& root, const Config& cfg);
std::string RedisConfText(const fs::path& root, const Config& cfg);
Status GenerateMySQLIni(const fs::path& root, const Config& cfg);
// The [client] group of the backup option file: root over TCP to
// 127.0.0.1 at the configured port, with the configured root password.
std::string MySQLBackupOptionsText(const Config& cfg);
// Writes it to Config::MySQLBackupOptions with mode 0600.
Status GenerateMySQLBackupOptions(const fs::path& root, const Config& cfg);
Status GenerateRedisConf(const fs::path& root, const Config& cfg);

// ---- php.ini --------------------------------------------------------------

Status EnsurePHPIni(const fs::path& root, const Config& cfg);
Status ApplyPHPKnobs(const fs::path& root, const Config& cfg);
fs::path PHPExtDir(const fs::path& root, const Config& cfg);
std::string NormalizePHPExt(std::string_view name);
// The extensions php.ini loads. A read failure gives the empty set and the
// error.
Result<std::set<std::string>> PHPEnabledExtensions(const fs::path& ini);
Status SetPHPExtension(const fs::path& ini, std::string_view name, bool on);
Status IniSet(const fs::path& file, std::string_view key, std::string_view value);
Status IniEnableExtension(const fs::path& ini, std::string_view name);
Status IniDisableExtension(const fs::path& ini, std::string_view name);
// Whether the extension folder holds the extension's file: php_<name>.dll
// (Windows), <name>.so or php_<name>.so.
bool PHPExtensionFileExists(const fs::path& extDir, std::string_view name);
// The 13 extensions switched on when php.ini is created, those whose files
// are in the extension folder.
const std::vector<std::string>& DefaultPHPExts();

// ---- Tomcat base ----------------------------------------------------------

Status EnsureTomcatBase(const fs::path& root, const Config& cfg);
Status ApplyTomcatPort(const fs::path& root, const Config& cfg);
// Where Tomcat's shutdown port is chosen: from Tomcat's own default up to
// the lowest system's ephemeral range.
inline constexpr int kTomcatShutdownPortFirst = 8005;
inline constexpr int kTomcatShutdownPortEnd = 32768;
// Right before a start: EnsureTomcatBase, then a shutdown port that is not
// free on the loopback address, or lies outside that range, is chosen anew.
Status PrepareTomcatStart(const fs::path& root, const Config& cfg);
// The shutdown port server.xml of the base names; nothing when it is
// switched off ("-1") or the file cannot be read.
std::optional<int> TomcatShutdownPort(const fs::path& root, const Config& cfg);

}  // namespace vq::gen
