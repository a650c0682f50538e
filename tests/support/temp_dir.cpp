/*
 * Tries random names until one creates a new folder and keeps its resolved path for the destructor
 * to remove; after a hundred failures the test is marked failed and the path stays empty.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <random>
#include <system_error>

#include <fmt/format.h>

namespace vq::test {

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto candidate = parent / fmt::format("{}-{:08x}{:08x}", prefix, rd(), rd());
    std::error_code ec;
    // An existing folder also gives false here, so a name already taken is never adopted.
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms(0755), ec);
      path_ = fs::canonical(candidate);
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary folder below " << parent;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

}  // namespace vq::test
