/*
 * The folder lives as long as the object, so its path must not be used after that.
 */
#pragma once
// A fresh temporary folder per test, removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vq::app::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vq-app-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, hence the writable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vq::app::testing
