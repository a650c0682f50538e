#pragma once
// Downloads of missing PHP extensions: the release archive of the installed
// PHP version, then the PECL release area and the Xdebug download area.
//
// Settings (read from the environment once, at the first download; tests
// set them with setPHPDownloadSettingsForTest):
//   VARNOKE_PHP_DOWNLOAD_ORIGIN   release archives   default https://windows.php.net
//   VARNOKE_PECL_DOWNLOAD_ORIGIN  PECL release area  default: the release origin
//   VARNOKE_XDEBUG_ORIGIN         Xdebug downloads   default https://xdebug.org
//   VARNOKE_DOWNLOAD_CA_FILE      an extra trusted CA file (PEM), besides the system's roots
//   VARNOKE_DOWNLOAD_TIME_LIMIT   seconds one download request may take, default 50
// An origin that is not https:// is ignored (the default is used, and the
// start of the first download says so in the log).
//
// The page waits for the answer without showing progress, so one request
// is held to the time limit as a whole: transfers end when it runs out and
// the answer says so.

#include <chrono>
#include <filesystem>
#include <string>

namespace vq::server {

namespace fs = std::filesystem;

struct PHPDownloadSettings {
  std::string releaseOrigin = "https://windows.php.net";
  std::string peclOrigin = "https://windows.php.net";
  std::string xdebugOrigin = "https://xdebug.org";
  fs::path extraCAFile;
  std::chrono::seconds timeLimit{50};
};

PHPDownloadSettings phpDownloadSettingsFromEnv();
PHPDownloadSettings phpDownloadSettings();
void setPHPDownloadSettingsForTest(const PHPDownloadSettings& s);

}  // namespace vq::server
