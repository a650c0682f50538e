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

Status generateNginx(const fs::path& root, const Config& cfg);
// One deny line per entry that reads as an address or network, written as
// denyIPText prints it; blank and unreadable entries are left out, so
// nothing but an address reaches the file.
Status writeBannedIPs(const fs::path& root, const Config& cfg,
                      const std::vector<std::string>& entries);
fs::path bannedIPsPath(const fs::path& root, const Config& cfg);
fs::path nginxPath(const fs::path& root, const Config& cfg);
fs::path nginxExe(const fs::path& root, const Config& cfg);
// The error log the main file names, where the master says why it refused a
// reload.
fs::path nginxErrorLog(const fs::path& root, const Config& cfg);
// The main file's text, as GenerateNginx writes it.
std::string nginxMainText(const fs::path& root, const Config& cfg);
std::string wafLogBlock();
std::string wafMaps(const Config& cfg);

// ---- Nginx site files -----------------------------------------------------

Status writeSiteConfs(const fs::path& root, const Config& cfg);
fs::path siteConfPath(const fs::path& root, const Config& cfg, const Site& site);
fs::path extraConfPath(const fs::path& root, const Config& cfg, const Site& site);
// The site file whole: its header line and its server block.
std::string siteConfText(const fs::path& root, const Config& cfg, const Site& site);
// What Nginx loads for a site whose own file fails its test and has no last
// good copy that passes: the maintenance page (503) on the site's plain port
// and names, without the TLS lines a missing certificate would break, and
// the HTTP-01 challenges from the site's folder so a certificate can be
// issued again.
std::string standInSiteText(const fs::path& root, const Config& cfg, const Site& site);
// The snippet file's text (empty when the site has no custom lines).
std::string extraConfText(const Site& site);
// The site's names for server_name, joined by single blanks: the domain
// text split at blanks, commas, semicolons and line breaks, or the site's
// name when the text is blank.
std::string siteDomain(const Site& site);

// ---- in-place site-file edits --------------------------------------------

// Each edit goes to the server blocks whose server_name holds one of the
// site's names (the file's first block when none does), keeps every other
// line, and fails with the reason when it cannot be placed, the file as it
// was.
// The TLS lines and the redirect to HTTPS follow the site's ssl block.
Status patchSiteSsl(const fs::path& root, const Config& cfg, const Site& site);
// The TLS listen lines, the TLS lines and the redirect to HTTPS removed.
Status removeSiteSsl(const fs::path& root, const Config& cfg, const Site& site);
// The plain listen lines on port from moved to the site's port.
Status patchSitePort(const fs::path& root, const Config& cfg, const Site& site, int64_t from);
// What a generation keeps up to date in a hand-edited file: the defence part
// (between its markers, as defenceLines writes it; empty: none) and the
// access-log line. A defence that cannot be placed leaves the file's
// defence as it was and is the failure.
Status syncHandEditedSite(const fs::path& file, const fs::path& logsDir, const Site& site,
                          std::string_view defence);
// Whether the site's hand-edited file can take its defence part as the
// settings now stand; nothing is written.
Status handEditedDefenceFits(const fs::path& root, const Config& cfg, const Site& site);
Status ensureSiteAccessLog(const fs::path& root, const Config& cfg, const Site& site);
Status ensureAccessLogAt(const fs::path& file, const fs::path& logsDir, std::string_view siteName);
void ensureSiteAccessLogs(const fs::path& root, const Config& cfg);

// ---- MySQL and Redis ------------------------------------------------------

std::string mySqlIniText(const fs::path& root, const Config& cfg);
std::string redisConfText(const fs::path& root, const Config& cfg);
Status generateMySqlIni(const fs::path& root, const Config& cfg);
// The [client] group of the backup option file: root over TCP to
// 127.0.0.1 at the configured port, with the configured root password.
std::string mySqlBackupOptionsText(const Config& cfg);
// Writes it to Config::MySQLBackupOptions with mode 0600.
Status generateMySqlBackupOptions(const fs::path& root, const Config& cfg);
Status generateRedisConf(const fs::path& root, const Config& cfg);
// What a start writes: the generated text, followed in each group (my.ini)
// or at the end (redis.conf) by the lines of the existing file that the
// generator does not write. An option or directive the generator writes,
// or one naming the account or the root's places (the user, folders,
// socket, port, pid file), takes the generator's value; the rest an
// administrator added stays.
std::string mergeMySqlIni(std::string_view generated, std::string_view existing);
std::string mergeRedisConf(std::string_view generated, std::string_view existing);
// The merged file written when it differs from the one there (created when
// missing); a file that cannot be read is left alone and its error given.
Status refreshMySqlIni(const fs::path& root, const Config& cfg);
// The password redis.conf's last requirepass line sets, when it is one
// plain word (a value in quotes gives nothing).
std::optional<std::string> redisConfPassword(const fs::path& root, const Config& cfg);
Status refreshRedisConf(const fs::path& root, const Config& cfg);

// ---- php.ini --------------------------------------------------------------

Status ensurePhpIni(const fs::path& root, const Config& cfg);
Status applyPhpKnobs(const fs::path& root, const Config& cfg);
fs::path phpExtDir(const fs::path& root, const Config& cfg);
std::string normalizePhpExt(std::string_view name);
// The extensions php.ini loads. A read failure gives the empty set and the
// error.
Result<std::set<std::string>> phpEnabledExtensions(const fs::path& ini);
Status setPhpExtension(const fs::path& ini, std::string_view name, bool on);
Status iniSet(const fs::path& file, std::string_view key, std::string_view value);
Status iniEnableExtension(const fs::path& ini, std::string_view name);
Status iniDisableExtension(const fs::path& ini, std::string_view name);
// Whether the extension folder holds the extension's file: php_<name>.dll
// (Windows), <name>.so or php_<name>.so.
bool phpExtensionFileExists(const fs::path& extDir, std::string_view name);
// The extensions that must be loaded before the named one where they are
// files of their own (Debian's mysqlnd and pdo; Windows builds have them
// compiled in): mysqli needs mysqlnd, pdo_mysql needs pdo and mysqlnd.
const std::vector<std::string>& phpExtPrerequisites(std::string_view name);
// Switches the extension on, and before its line each prerequisite whose
// file is in the extension folder.
Status enablePhpExtension(const fs::path& ini, const fs::path& extDir, std::string_view name);
// The 13 extensions switched on when php.ini is created, those whose files
// are in the extension folder.
const std::vector<std::string>& defaultPhpExts();

// ---- Tomcat base ----------------------------------------------------------

Status ensureTomcatBase(const fs::path& root, const Config& cfg);
Status applyTomcatPort(const fs::path& root, const Config& cfg);
// Where Tomcat's shutdown port is chosen: from Tomcat's own default up to
// the lowest system's ephemeral range.
inline constexpr int kTomcatShutdownPortFirst = 8005;
inline constexpr int kTomcatShutdownPortEnd = 32768;
// Right before a start: EnsureTomcatBase, then a shutdown port that is not
// free on the loopback address, or lies outside that range, is chosen anew.
Status prepareTomcatStart(const fs::path& root, const Config& cfg);
// The shutdown port server.xml of the base names; nothing when it is
// switched off ("-1") or the file cannot be read.
std::optional<int> tomcatShutdownPort(const fs::path& root, const Config& cfg);

}  // namespace vq::gen
