#pragma once
// The configuration generators: the Nginx main file, the bans file and the
// site files, in-place edits of site files, my.ini, redis.conf, php.ini and
// the Tomcat base. Every operation reads the shared configuration and runs
// under the caller's hold of the configuration lock; nothing here takes it.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace vq::gen {

namespace fs = std::filesystem;
using config::Config;
using config::Site;

// ---- shared helpers -------------------------------------------------------

// Every backslash of a path turned into a forward slash.
std::string fwd(std::string_view path);
// The text in double quotes, with a backslash before every double quote.
std::string quote(std::string_view text);
// fwd, then quote: the form of every path in a generated file.
std::string quotedPath(const fs::path& path);

// Copies one file whole; the destination's folder is created (0755) and the
// file written with mode 0644. The source's permission bits are not kept.
Status CopyFile(const fs::path& src, const fs::path& dst);
// Copies a folder tree; files present only at the destination stay.
Status CopyDir(const fs::path& src, const fs::path& dst);
// True when the path's status can be read and it is not a folder.
bool fileExists(const fs::path& path);

// Indents a pasted snippet: CR LF turned into LF, trailing line feeds
// removed, prefix put before every line that holds more than white space.
// No final line feed.
std::string indentBlock(std::string_view text, std::string_view prefix);

// ---- Nginx main file and bans file ---------------------------------------

Status GenerateNginx(const fs::path& root, const Config& cfg);
Status WriteBannedIPs(const fs::path& root, const Config& cfg,
                      const std::vector<std::string>& entries);
fs::path BannedIPsPath(const fs::path& root, const Config& cfg);
fs::path NginxPath(const fs::path& root, const Config& cfg);
fs::path NginxExe(const fs::path& root, const Config& cfg);
// The main file's text, as GenerateNginx writes it.
std::string NginxMainText(const fs::path& root, const Config& cfg);
std::string wafLogBlock();
std::string wafMaps(const Config& cfg);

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
std::string siteDomain(const Site& site);

// ---- in-place site-file edits --------------------------------------------

Status PatchSiteSSL(const fs::path& root, const Config& cfg, const Site& site);
Status EnsureSiteAccessLog(const fs::path& root, const Config& cfg, const Site& site);
Status ensureAccessLogAt(const fs::path& file, const fs::path& logsDir, std::string_view siteName);
void EnsureSiteAccessLogs(const fs::path& root, const Config& cfg);

// ---- MySQL and Redis ------------------------------------------------------

std::string MySQLIniText(const fs::path& root, const Config& cfg);
std::string RedisConfText(const fs::path& root, const Config& cfg);
Status GenerateMySQLIni(const fs::path& root, const Config& cfg);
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
Status iniSet(const fs::path& file, std::string_view key, std::string_view value);
Status iniEnableExtension(const fs::path& ini, std::string_view name);
Status iniDisableExtension(const fs::path& ini, std::string_view name);
// The 13 extensions switched on when php.ini is created.
const std::vector<std::string>& defaultPHPExts();

// ---- Tomcat base ----------------------------------------------------------

Status EnsureTomcatBase(const fs::path& root, const Config& cfg);
Status ApplyTomcatPort(const fs::path& root, const Config& cfg);

}  // namespace vq::gen
