#include "txn/maintenance.h"

#include "assets/assets.h"
#include "platform/file.h"
#include "util/log.h"

namespace vq::server {

fs::path maintenancePagePath(const fs::path& root) {
  return root / "panel" / "web" / "maintenance.html";
}

void ensureMaintenancePage(const fs::path& root) {
  auto page = assets::embeddedFile("web/maintenance.html");
  if (!page) {
    logf("[maintenance] read embed failed: {}", "web/maintenance.html is not embedded");
    return;
  }
  const fs::path target = maintenancePagePath(root);
  if (auto st = makeDirs(target.parent_path()); !st) {
    logf("[maintenance] mkdir failed: {}", st.error().message);
    return;
  }
  if (auto current = readFile(target); current && *current == *page) return;
  if (auto st = writeFileAtomic(target, *page, fs::perms(0644)); !st) {
    logf("[maintenance] write failed: {}", st.error().message);
  }
}

}  // namespace vq::server
