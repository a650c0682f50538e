#pragma once
// What the site operations share inside the feature: answers, the public
// form of a record, and the generator steps of their plans.

#include <expected>
#include <string>
#include <string_view>

#include "features/sites/site.h"
#include "txn/save_plan.h"

namespace vq::features::sites::sites {

inline constexpr std::string_view kRegenFailed = "配置重建失败: ";
inline constexpr std::string_view kSaveFailed = "保存配置失败: ";

inline std::unexpected<SiteFailure> refuse(std::string message) {
  return std::unexpected(SiteFailure{400, std::move(message), {}});
}
inline std::unexpected<SiteFailure> serverError(std::string message) {
  return std::unexpected(SiteFailure{500, std::move(message), {}});
}
// A transactional save that failed: Nginx's refusal answers 400 with its
// output, anything else 500.
inline std::unexpected<SiteFailure> saveFailed(const txn::SaveFailure& f) {
  return std::unexpected(SiteFailure{f.status(), f.message, f.nginxOutput});
}
inline std::unexpected<SiteFailure> noSuchSite() {
  return std::unexpected(SiteFailure{404, std::string(kNoSuchSite), {}});
}

// The record as config.json holds it, without the EAB key, which never
// leaves the server.
json::Value publicSiteJson(const vq::config::Site& site);

// The site's Nginx file (and its snippet file) written by the generator as
// for a site that was never edited by hand: the maintenance server for a
// closed site, the site itself for an open one. Every other site's files
// are written as always.
// The access log Nginx writes for the site of that name, removed (a link
// standing there is removed, not followed); no log counts as removed.
Status removeSiteAccessLog(const std::filesystem::path& root, const vq::config::Config& cfg,
                           const std::string& name);

Status writeGeneratedSiteFile(const std::filesystem::path& root, const vq::config::Config& c,
                              const std::string& id);

}  // namespace vq::features::sites::sites
