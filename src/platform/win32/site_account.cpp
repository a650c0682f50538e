/*
 * Answers the account questions with fixed values, without looking at the path or the disk: no
 * account name, no ownership, and success for each hand-over.
 */
#include "platform/site_account.h"

namespace vq::platform {

// Components run as the panel's own account on Windows.
std::string siteCodeAccount(std::string_view) {
  return {};
}

// Success means that nothing had to change, not that the folder exists: a missing one gets ok()
// too.
Status handOverFolder(const std::filesystem::path&, std::string_view) {
  return ok();
}

Status handOverPrivateFolder(const std::filesystem::path&, std::string_view) {
  return ok();
}

bool ownedByAccount(const std::filesystem::path&, std::string_view) {
  return false;
}

Status closeFolderTree(const std::filesystem::path&) {
  return ok();
}

Status handOverSocketFolder(const std::filesystem::path&, std::string_view) {
  return ok();
}

Status handOverFile(const std::filesystem::path&, std::string_view) {
  return ok();
}

Status shareFileWithAccount(const std::filesystem::path&, std::string_view) {
  return ok();
}

}  // namespace vq::platform
