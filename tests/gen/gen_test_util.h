#pragma once
// Helpers of the generator tests: a temporary root folder, whole-file reads
// and writes, paths as the files spell them, golden files and a switch of
// the platform profile.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "gen/platform_profile.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "vq_test_paths.h"

namespace vq::gen::testing {

namespace fs = std::filesystem;

using test::readAll;
using test::TempDir;
using test::writeAll;

// A site named name, with the id, domain and root the tests derive from it.
inline config::Site site(std::string name) {
  config::Site s;
  s.id = name + "-id";
  s.name = name;
  s.domain = name + ".test";
  s.root = "www/" + name;
  return s;
}

inline fs::path goldenDir() {
  return fs::path(VQ_SOURCE_DIR) / "tests" / "gen" / "golden";
}

// A path as the generated files spell it: UTF-8, with '/' between the
// elements on every system (Nginx, PHP and MariaDB on Windows read both).
inline std::string filePath(const fs::path& p) {
  std::string text = platform::pathToUtf8(p);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Compares text with the golden file; VQ_UPDATE_GOLDEN=1 rewrites the file
// instead (review the diff before keeping it). The file shows the text as
// the program built for os writes it. A program built for another system
// differs in the service folder alone: that folder is the configuration's
// (<paths.service>/<the system's name>), whichever profile the generators
// use, so the file's folder stands for this system's.
inline void expectGolden(const std::string& name, const std::string& text, std::string_view os) {
  const auto serviceFolder = [](std::string_view system) {
    return "/service/" + std::string(system) + "/";
  };
  const auto swapped = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  const std::string fileFolder = serviceFolder(os);
  const std::string hostFolder = serviceFolder(platform::osName());
  const fs::path file = goldenDir() / name;
  if (const char* u = std::getenv("VQ_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    writeAll(file, swapped(text, hostFolder, fileFolder));
    return;
  }
  ASSERT_TRUE(fs::exists(file)) << "missing golden file " << file;
  EXPECT_EQ(text, swapped(readAll(file), fileFolder, hostFolder)) << "golden file " << name;
}

// Uses the named platform's profile for the life of the object.
class ScopedProfile {
 public:
  explicit ScopedProfile(std::string_view os) { setProfileForTest(findProfile(os)); }
  ~ScopedProfile() { setProfileForTest(nullptr); }
};

}  // namespace vq::gen::testing
