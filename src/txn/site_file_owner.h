#pragma once
// Which site a file in the vhost folder belongs to. Names are looked up as
// the sites spell them first, then compared as the system compares names
// (on Windows a site's file may be stored in other letters), so that a pass
// over hundreds of files stays linear.

#include <filesystem>
#include <string>
#include <unordered_map>

#include "config/config.h"

namespace vq::txn {

class SiteFileOwners {
 public:
  explicit SiteFileOwners(const config::Config& c);
  // The site whose file this is (by its last element), if any.
  const config::Site* of(const std::filesystem::path& siteFile) const;

 private:
  const config::Config& c_;
  std::unordered_map<std::string, const config::Site*> byFile_;
};

}  // namespace vq::txn
