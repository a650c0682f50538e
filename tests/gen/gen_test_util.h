#pragma once
// Helpers of the generator tests: a temporary root folder, whole-file reads
// and writes, golden files and a switch of the platform profile.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "gen/platform_profile.h"
#include "support/files.h"
#include "support/temp_dir.h"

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

// Compares text with the golden file; VQ_UPDATE_GOLDEN=1 rewrites the file
// instead (review the diff before keeping it).
inline void expectGolden(const std::string& name, const std::string& text) {
  const fs::path file = goldenDir() / name;
  if (const char* u = std::getenv("VQ_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    writeAll(file, text);
    return;
  }
  ASSERT_TRUE(fs::exists(file)) << "missing golden file " << file;
  EXPECT_EQ(text, readAll(file)) << "golden file " << name;
}

// Uses the named platform's profile for the life of the object.
class ScopedProfile {
 public:
  explicit ScopedProfile(std::string_view os) { setProfileForTest(findProfile(os)); }
  ~ScopedProfile() { setProfileForTest(nullptr); }
};

}  // namespace vq::gen::testing
