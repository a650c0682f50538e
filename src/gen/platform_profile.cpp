/*
 * Holds one row of settings per platform and decides which is in force. The host's row is looked
 * up by OS name once and then kept, while a test's pointer is checked on each call and goes before
 * it. Pointers to rows stay valid because the table is constant.
 */
#include "gen/platform_profile.h"

#include <array>

#include "platform/os.h"

namespace vq::gen {

namespace {

const std::array<PlatformProfile, 2> kProfiles = {{
    {
        .os = "windows",
        .nginxPrograms = {"nginx.exe", "sbin/nginx.exe"},
        .nginxMainLines = {},
        .mysqldLines = {},
        .mysqlSocket = false,
    },
    {
        .os = "linux",
        .nginxPrograms = {"nginx", "sbin/nginx"},
        .nginxMainLines = {"daemon off;"},
        // No user line: the launch names the account mysqld runs as.
        .mysqldLines = {},
        .mysqlSocket = true,
    },
}};

// Not owned: a profile set here must outlive its use by the generators.
const PlatformProfile* testProfile = nullptr;

}  // namespace

const PlatformProfile* findProfile(std::string_view os) {
  for (const auto& p : kProfiles) {
    if (p.os == os) return &p;
  }
  return nullptr;
}

const PlatformProfile& hostProfile() {
  static const PlatformProfile& host = []() -> const PlatformProfile& {
    if (const auto* p = findProfile(platform::osName())) return *p;
    return *findProfile("linux");  // other POSIX systems behave alike
  }();
  return host;
}

void setProfileForTest(const PlatformProfile* profile) {
  testProfile = profile;
}

const PlatformProfile& activeProfile() {
  return testProfile ? *testProfile : hostProfile();
}

}  // namespace vq::gen
