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
#include <string>

#include "platform/settings.h"

namespace vq::server {

namespace fs = std::filesystem;

// The defaults are those of the settings table.
struct PHPDownloadSettings {
  std::string releaseOrigin{platform::settingDefault(platform::Setting::kPHPDownloadOrigin)};
  std::string peclOrigin{releaseOrigin};
  std::string xdebugOrigin{platform::settingDefault(platform::Setting::kXdebugOrigin)};
  fs::path extraCAFile;
  std::chrono::seconds timeLimit{platform::settingDefaultNumber(platform::Setting::kDownloadTimeLimit)};
};

PHPDownloadSettings phpDownloadSettingsFromEnv();
PHPDownloadSettings phpDownloadSettings();
void setPHPDownloadSettingsForTest(const PHPDownloadSettings& s);

}  // namespace vq::server
