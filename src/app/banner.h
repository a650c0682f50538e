#pragma once
// The start-up banner with its check of the component programs, and the
// notice that the default account was written.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace vq::app {

namespace fs = std::filesystem;

struct ComponentCheck {
  std::string label;  // "Nginx", "PHP", ..., "JDK8"
  fs::path path;      // empty when none is known (counts as missing)
};

// The six checks in the banner's order. binaryPath answers a component's
// program path for its key.
std::vector<ComponentCheck> componentChecks(
    const fs::path& root, const config::Config& cfg,
    const std::function<fs::path(std::string_view key)>& binaryPath);

// Fourteen lines, each ending in a line end.
std::string bannerText(const fs::path& root, const config::Config& cfg,
                       const std::vector<ComponentCheck>& checks);

// The log line written when the password file was missing at start-up.
std::string defaultAccountNotice(const fs::path& passwordFile, std::string_view username);

}  // namespace vq::app
