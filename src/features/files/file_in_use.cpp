/*
 * Finds the configured sites whose certificate or key file is one of the given paths or lies below
 * one. Paths are normalised as text and then matched element by element, and the single-item
 * overload hands its item to the span one.
 */
#include "features/files/file_in_use.h"

#include <algorithm>

#include "platform/path_rules.h"
#include "util/text.h"

namespace vq::features::files {

namespace {

// Whether path is item or lies below it, element by element as the system
// compares names.
bool within(const std::filesystem::path& path, const std::filesystem::path& item) {
  // Normalising first makes "a/./b" and "a/x/../b" both compare as "a/b".
  const std::filesystem::path p = path.lexically_normal(), top = item.lexically_normal();
  auto i = p.begin();
  for (auto j = top.begin(); j != top.end(); ++j, ++i) {
    if (j->empty()) continue;  // the empty element of a trailing separator
    // Whole elements are compared, so the item "/r/cert" covers "/r/cert/a.pem" but not
    // "/r/certs/a.pem", which a plain string prefix would also match. Running out of path first
    // means that the item lies deeper.
    if (i == p.end() || !platform::samePathElement(*i, *j)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> sitesUsingCertificates(const std::filesystem::path& root,
                                                const vq::config::Config& c,
                                                std::span<const std::filesystem::path> items) {
  std::vector<std::string> out;
  for (const auto& site : c.sites) {
    std::vector<std::filesystem::path> files;
    for (const std::string* file : {&site.ssl.certFile, &site.ssl.keyFile}) {
      // A blank setting names no file, so it must not be resolved to a path and matched.
      if (!trimSpace(*file).empty()) files.push_back(c.dir(root, *file));
    }
    const bool uses = std::any_of(items.begin(), items.end(), [&](const auto& item) {
      return std::any_of(files.begin(), files.end(),
                         [&](const auto& file) { return within(file, item); });
    });
    if (uses) out.push_back(site.name);
  }
  return out;
}

std::vector<std::string> sitesUsingCertificates(const std::filesystem::path& root,
                                                const vq::config::Config& c,
                                                const std::filesystem::path& item) {
  return sitesUsingCertificates(root, c, std::span<const std::filesystem::path>(&item, 1));
}

}  // namespace vq::features::files
