/*
 * Checks how configured folder texts become Windows paths under a root folder. One test runs a
 * table of values through Config::dir, the other asks for the places derived from the
 * configuration, with a blank in the root.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace vq::config {

namespace fs = std::filesystem;
namespace {

TEST(ConfigPathsWin, DirResolvesDriveLettersAndBackslashes) {
  Config c;
  const fs::path root = R"(D:\vq)";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(D:\vq)"},
      {"www", R"(D:\vq\www)"},
      {R"(data\mysql)", R"(D:\vq\data\mysql)"},
      {"data/mysql", R"(D:\vq\data\mysql)"},
      {R"(..\www)", R"(D:\www)"},
      {R"(E:\sites)", R"(E:\sites)"},
      {"e:/sites", "e:/sites"},
      {R"(\\nas\share\www)", R"(\\nas\share\www)"},
      // Rooted without a drive: joined to the root like any relative path.
      {R"(\www)", R"(D:\vq\www)"},
      {R"(.\a\..\b\)", R"(D:\vq\b)"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(c.dir(root, in).wstring(), fs::path(want).wstring()) << in;
}

TEST(ConfigPathsWin, ComponentPlacesUseTheWindowsFolder) {
  Config c;
  const fs::path root = R"(C:\Program Files\vq)";
  c.paths.service = "service";
  EXPECT_EQ(c.serviceDir(root), fs::path(R"(C:\Program Files\vq\service\windows)"));
  EXPECT_EQ(c.logsDir(root), fs::path(R"(C:\Program Files\vq\panel\logs)"));
  EXPECT_EQ(c.runDir(root), fs::path(R"(C:\Program Files\vq\panel\run)"));
  EXPECT_EQ(c.nginxConf(root), fs::path(R"(C:\Program Files\vq\panel\config\nginx\nginx.conf)"));
  EXPECT_EQ(c.mySqlIni(root), fs::path(R"(C:\Program Files\vq\panel\config\mysql\my.ini)"));
  EXPECT_EQ(configFile(root), fs::path(R"(C:\Program Files\vq\panel\config\config.json)"));
  // Joined with backslashes, as the banner prints them.
  EXPECT_EQ(c.phpIni(root).string(), R"(C:\Program Files\vq\panel\config\php\php.ini)");
}

}  // namespace
}  // namespace vq::config
