#pragma once
// A fresh folder for one test, removed with everything in it at the end.

#include <filesystem>
#include <string_view>

namespace vq::test {

namespace fs = std::filesystem;

// Created below `parent` with a random name that starts with `prefix`, and
// world-readable: Nginx workers started by root run as nobody and read
// below it. A test that needs another file system passes its parent
// ("/dev/shm").
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vq-test",
                   const fs::path& parent = fs::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace vq::test
