#pragma once
// Downloads of missing PHP extensions: the release archive of the installed
// PHP version, then the PECL release area and the Xdebug download area.
//
// Settings: the download rows of the settings table (platform/settings.h),
// read from the environment once, at the first download; tests set them
// with setPHPDownloadSettingsForTest. An origin that is not https:// is
// ignored (the default is used, and the start of the first download says so
// in the log).
//
// The page waits for the answer without showing progress, so one request
// is held to the time limit as a whole: transfers end when it runs out and
// the answer says so.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings.h"
#include "util/error.h"

namespace vq::server {
class Server;
}  // namespace vq::server

namespace vq::features::phpext {

namespace fs = std::filesystem;

// The defaults are those of the settings table.
struct PHPDownloadSettings {
  std::string releaseOrigin{platform::settingDefault(platform::Setting::kPHPDownloadOrigin)};
  std::string peclOrigin{releaseOrigin};
  std::string xdebugOrigin{platform::settingDefault(platform::Setting::kXdebugOrigin)};
  fs::path extraCAFile;
  std::chrono::seconds timeLimit{
      platform::settingDefaultNumber(platform::Setting::kDownloadTimeLimit)};
};

// What a download fetched, and what it could not, each name followed by
// its reason.
struct PHPExtDownload {
  std::vector<std::string> downloaded;
  std::vector<std::string> notFound;
};

// The kinds of a download that fetched nothing at all: no PHP version was
// found, another download runs, a local folder, file or unpacking failed,
// the release archive could not be had.
inline constexpr std::string_view kPHPUnknown = "php_unknown";
inline constexpr std::string_view kPHPDownloadBusy = "download_busy";
inline constexpr std::string_view kPHPDownloadLocal = "download_local";
inline constexpr std::string_view kPHPDownloadFailed = "download_failed";
// PHP's builds here are not Windows builds: nothing is downloaded.
inline constexpr std::string_view kPHPDownloadUnsupported = "download_unsupported";

// Fetches the named extensions (normalized, valid names) for the installed
// PHP into its extension folder, one download at a time, all of it within
// the settings' time limit; cancelled() ends the transfers early.
Result<PHPExtDownload> downloadPHPExts(server::Server& s, const std::vector<std::string>& names,
                                       std::function<bool()> cancelled);

PHPDownloadSettings phpDownloadSettingsFromEnv();
PHPDownloadSettings phpDownloadSettings();
void setPHPDownloadSettingsForTest(const PHPDownloadSettings& s);

}  // namespace vq::features::phpext
