/*
 * Brings the maintenance page on disk in line with the copy embedded in the program. A missing
 * embedded page or a folder that cannot be made ends the work with a log line.
 */
#include "txn/maintenance.h"

#include "assets/assets.h"
#include "platform/file.h"
#include "util/log.h"

namespace vq::txn {

std::filesystem::path maintenancePagePath(const std::filesystem::path& root) {
  return root / "panel" / "web" / "maintenance.html";
}

void ensureMaintenancePage(const std::filesystem::path& root) {
  auto page = assets::embeddedFile("web/maintenance.html");
  if (!page) {
    logf("[maintenance] read embed failed: {}", "web/maintenance.html is not embedded");
    return;
  }
  const std::filesystem::path target = maintenancePagePath(root);
  if (auto st = platform::makeDirs(target.parent_path()); !st) {
    logf("[maintenance] mkdir failed: {}", st.error().message);
    return;
  }
  // A page that is missing or cannot be read counts as different and is written; an equal one is
  // left untouched.
  if (auto current = platform::readFile(target); current && *current == *page) return;
  if (auto st = platform::writeFileAtomic(target, *page, std::filesystem::perms(0644)); !st) {
    logf("[maintenance] write failed: {}", st.error().message);
  }
}

}  // namespace vq::txn
