#pragma once
// The panel's settings read from the environment: one prefix (VQ_), one
// table of name, default and meaning, and one reader that every unit goes
// through (environmentValue, so a value is UTF-8 on every system). README's
// table of settings follows this one.
//
// A variable that is unset or empty counts as not given: the reader then
// takes the table's default, or, where the default is empty, applies its own
// rule (named in the meaning).

#include <optional>
#include <string>
#include <string_view>

namespace vq::platform {

enum class Setting {
  kRoot,
  kAdminPassword,
  kServiceManager,
  kServiceChild,
  kPHPDownloadOrigin,
  kPECLDownloadOrigin,
  kXdebugOrigin,
  kDownloadCAFile,
  kDownloadTimeLimit,
  kAcmeLetsEncryptDirectory,
  kAcmeZeroSSLDirectory,
  kAcmeCAFile,
  kCronKeepRuns,
  kCronKeepRunMB,
  kSiteUser,  // the last: the settings test counts the rows up to it
};

struct SettingRow {
  Setting setting;
  std::string_view name;
  std::string_view fallback;
  std::string_view meaning;
};

inline constexpr SettingRow kSettings[] = {
    {Setting::kRoot, "VQ_ROOT", "",
     "root folder when -root is not given; else the executable's folder rules"},
    {Setting::kAdminPassword, "VQ_ADMIN_PASSWORD", "varnoke",
     "initial administrator password, used when pwd.conf is written with the initial account; "
     "never logged, shown or returned"},
    {Setting::kServiceManager, "VQ_SERVICE_MANAGER", "",
     "none (or 0) says the process was not started by a service manager, any other value says "
     "it was; else detected"},
    {Setting::kServiceChild, "VQ_SERVICE_CHILD", "",
     "set by the service host for the panel it runs: a restart of the panel then ends it for "
     "the host to start the new copy; not for setting by hand"},
    {Setting::kPHPDownloadOrigin, "VQ_PHP_DOWNLOAD_ORIGIN", "https://windows.php.net",
     "PHP release area for extension downloads (https:// only)"},
    {Setting::kPECLDownloadOrigin, "VQ_PECL_DOWNLOAD_ORIGIN", "",
     "PECL release area (https:// only); else the PHP release origin"},
    {Setting::kXdebugOrigin, "VQ_XDEBUG_ORIGIN", "https://xdebug.org",
     "Xdebug download area (https:// only)"},
    {Setting::kDownloadCAFile, "VQ_DOWNLOAD_CA_FILE", "",
     "an extra trusted CA file (PEM) for downloads, besides the system's roots"},
    {Setting::kDownloadTimeLimit, "VQ_DOWNLOAD_TIME_LIMIT", "50",
     "seconds one extension download request may take (1 to 600)"},
    {Setting::kAcmeLetsEncryptDirectory, "VQ_ACME_LETSENCRYPT_DIRECTORY",
     "https://acme-v02.api.letsencrypt.org/directory",
     "ACME directory of the letsencrypt authority (https:// only)"},
    {Setting::kAcmeZeroSSLDirectory, "VQ_ACME_ZEROSSL_DIRECTORY",
     "https://acme.zerossl.com/v2/DV90", "ACME directory of the zerossl authority (https:// only)"},
    {Setting::kAcmeCAFile, "VQ_ACME_CA_FILE", "",
     "an extra trusted CA file (PEM) for ACME requests, besides the system's roots (tests)"},
    {Setting::kCronKeepRuns, "VQ_CRON_KEEP_RUNS", "1000",
     "run logs each scheduled task keeps (1 to 1000000); past it the oldest go"},
    {Setting::kCronKeepRunMB, "VQ_CRON_KEEP_RUN_MB", "256",
     "megabytes of run logs each scheduled task keeps (1 to 1048576); past it the oldest go"},
    {Setting::kSiteUser, "VQ_SITE_USER", "www-data",
     "POSIX, panel run as root: the account PHP and Tomcat run site code as; nobody when it "
     "does not exist"},
};

constexpr const SettingRow& settingRow(Setting s) {
  for (const auto& row : kSettings) {
    if (row.setting == s) return row;
  }
  return kSettings[0];  // every enumerator has its row: the table is checked by the tests
}

// The variable's name ("VQ_ROOT"); a NUL-terminated literal.
constexpr std::string_view settingName(Setting s) {
  return settingRow(s).name;
}
constexpr std::string_view settingDefault(Setting s) {
  return settingRow(s).fallback;
}
// The default of a numeric setting, read from its decimal digits.
constexpr long settingDefaultNumber(Setting s) {
  long n = 0;
  for (char c : settingDefault(s)) n = n * 10 + (c - '0');
  return n;
}

// The variable's value when it is set and not empty.
std::optional<std::string> settingFromEnv(Setting s);
// The variable's value when it is set and not empty, else the default.
std::string settingText(Setting s);

}  // namespace vq::platform
