#include "platform/settings.h"

#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"

namespace vq::platform {
namespace {

// Every setting has its own row under the one prefix, and README's table
// names each of them.
TEST(Settings, OneRowPerSettingAndReadmeFollows) {
  std::ifstream in(test::sourcePath("README.md"));
  std::stringstream readme;
  readme << in.rdbuf();
  std::set<Setting> seen;
  std::set<std::string_view> names;
  for (const auto& row : kSettings) {
    EXPECT_TRUE(seen.insert(row.setting).second) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_TRUE(row.name.starts_with("VQ_")) << row.name;
    EXPECT_EQ(&settingRow(row.setting), &row) << row.name;
    EXPECT_NE(readme.str().find("| `" + std::string(row.name) + "` |"), std::string::npos)
        << row.name << " is missing from README's table";
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(Setting::kSiteUser) + 1);
}

// Unset and empty both give the default; a value replaces it.
TEST(Settings, UnsetOrEmptyGivesTheDefault) {
  const Setting s = Setting::kXdebugOrigin;
  const std::string name(settingName(s));
  ::unsetenv(name.c_str());
  EXPECT_EQ(settingFromEnv(s), std::nullopt);
  EXPECT_EQ(settingText(s), "https://xdebug.org");
  ::setenv(name.c_str(), "", 1);
  EXPECT_EQ(settingFromEnv(s), std::nullopt);
  EXPECT_EQ(settingText(s), "https://xdebug.org");
  ::setenv(name.c_str(), "https://mirror.example", 1);
  EXPECT_EQ(settingText(s), "https://mirror.example");
  ::unsetenv(name.c_str());
  EXPECT_EQ(settingDefaultNumber(Setting::kDownloadTimeLimit), 50);
}

}  // namespace
}  // namespace vq::platform
