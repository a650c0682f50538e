#pragma once
// What the generated files need on each platform the panel runs on. The
// generators are the same everywhere; only the rows of this table differ.

#include <string_view>
#include <vector>

namespace vq::gen {

struct PlatformProfile {
  std::string_view os;  // the folder name under paths.service: "windows", "linux"
  // Nginx programs looked for under the prefix, in order; the first is also
  // the answer when none exists.
  std::vector<std::string_view> nginxPrograms;
  // Lines added to the main context of nginx.conf after the pid line. POSIX
  // nginx daemonizes by default, which would lose the supervisor's child.
  std::vector<std::string_view> nginxMainLines;
  // Lines added to the [mysqld] group of my.ini after datadir.
  std::vector<std::string_view> mysqldLines;
  // Whether my.ini names a socket of the instance's own (panel/run/mysql.sock);
  // the compiled-in socket folder of a packaged server may not exist.
  bool mysqlSocket = false;
};

// The profile of the platform this program was built for.
const PlatformProfile& hostProfile();
// The profile of the named platform, or nullptr.
const PlatformProfile* findProfile(std::string_view os);

// Makes the generators use another platform's profile (nullptr restores the
// host's). Tests only; not thread-safe.
void setProfileForTest(const PlatformProfile* profile);
// The profile in force: the host's unless a test replaced it.
const PlatformProfile& activeProfile();

}  // namespace vq::gen
