#pragma once
// Helpers of the generator tests: a temporary root folder, whole-file reads
// and writes, golden files and a switch of the platform profile.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "config/config.h"
#include "gen/platform_profile.h"

namespace vq::gen::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
// World-readable, since Nginx workers started by root run as nobody.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ =
        fs::temp_directory_path() / ("vq-gen-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
    fs::permissions(path_, fs::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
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
