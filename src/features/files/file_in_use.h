#pragma once
// What the panel's own configuration reads from the file tree, so that the
// file manager warns before it takes such a file away.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"

namespace vq::features::files {

// The names of the sites whose certificate or key file is item or lies
// below it (item a folder). Such a site's TLS lines fail Nginx's test once
// the file is gone: the site then answers its maintenance page until the
// certificate is put back or issued again.
std::vector<std::string> sitesUsingCertificates(const std::filesystem::path& root,
                                                const vq::config::Config& c,
                                                const std::filesystem::path& item);
// The same for several items at once: the sites that any of them takes a
// file from, each named once.
std::vector<std::string> sitesUsingCertificates(const std::filesystem::path& root,
                                                const vq::config::Config& c,
                                                std::span<const std::filesystem::path> items);

}  // namespace vq::features::files
