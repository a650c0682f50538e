/*
 * Indexes the config's sites by file name and answers lookups with pointers into that config,
 * whose site list must outlive this object unchanged.
 */
#include "txn/site_file_owner.h"

#include "platform/path_rules.h"
#include "platform/path_text.h"

namespace vq::txn {

SiteFileOwners::SiteFileOwners(const config::Config& c) : c_(c) {
  // For duplicate names emplace keeps the first site, as the scan in of() does.
  for (const auto& s : c.sites) byFile_.emplace(s.name + ".conf", &s);
}

const config::Site* SiteFileOwners::of(const std::filesystem::path& siteFile) const {
  const std::filesystem::path name = siteFile.filename();
  if (auto at = byFile_.find(platform::pathToUtf8(name)); at != byFile_.end()) return at->second;
  for (const auto& s : c_.sites) {
    if (platform::samePathElement(platform::pathFromUtf8(s.name + ".conf"), name)) return &s;
  }
  return nullptr;
}

}  // namespace vq::txn
