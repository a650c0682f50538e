#pragma once
// What the PHP extension picker and the extension downloads know about the
// installed PHP: the fixed catalogue of common extensions, the probes of
// the PHP program (build information, compiled-in modules), the scan of the
// extension folder and the check of extension names. Nothing is cached:
// every listing, save and download looks afresh.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "services/launch.h"

namespace vq::server {
class Server;
}  // namespace vq::server

namespace vq::features::phpext {

namespace fs = std::filesystem;

struct PHPExtCatalogEntry {
  std::string_view name;
  std::string_view title;
  std::string_view group;
};

// The 31 catalogue rows in the page's order.
const std::vector<PHPExtCatalogEntry>& phpExtCatalog();
bool inPHPExtCatalog(std::string_view name);

// The group of folder DLLs outside the catalogue.
inline constexpr std::string_view kOtherExtGroup = "其他扩展";

struct PHPBuild {
  std::string version;  // "8.3.9"; empty when it cannot be told
  bool nonThreadSafe = false;
};

// Reading the output of `php-cgi -i` and `php-cgi -m`.
PHPBuild parsePHPBuildInfo(std::string_view output);
std::vector<std::string> parsePHPModules(std::string_view output);

// The probes, each run as the launch runs PHP (its php.ini, variables and
// folder), so that they tell what the started PHP loads. A program that
// cannot be examined gives an empty version (a thread-safe build) and no
// modules; each run is ended after 15 seconds and whatever it printed until
// then counts.
PHPBuild phpBuildInfo(const vq::services::StartSpec& php);
std::string phpVersion(const vq::services::StartSpec& php);
std::vector<std::string> phpBuiltinModules(const vq::services::StartSpec& php);

// Extension name -> DLL path for the files of the folder ("php_gd.dll" and
// "gd.so" both give "gd"); an unreadable folder gives an empty map.
std::map<std::string, fs::path> phpScanExtDir(const fs::path& dir);

// What the extension page says and offers for the PHP builds of the system
// the panel runs on: Windows builds load DLLs, which the panel can fetch
// from PHP's Windows downloads; elsewhere extensions are the system's own
// packages (Debian's php8.2-gd and the like), which the panel never fetches.
struct PHPExtSystem {
  bool windowsBuilds;
  bool canDownload;
  std::string_view missingFiles;  // before the names a save could not find
};
const PHPExtSystem& phpExtSystem();
// The page's note for the PHP of that version ("8.2.36"; empty: unknown).
std::string phpExtNote(const PHPExtSystem& system, std::string_view version);
// Tests of the Windows side on another system.
void useWindowsBuildsForTest(bool windows);

// 1 to 40 characters, each a-z, 0-9, '_' or '-'.
bool validExtName(std::string_view name);

// The launch of the panel's PHP, looked up under the configuration lock,
// which the caller must not hold.
vq::services::StartSpec phpLaunch(server::Server& s);

// "8.3.9" -> "8.3"; a text without '.' is answered whole.
std::string majorMinor(std::string_view version);

}  // namespace vq::features::phpext
