#include "txn/nginx_regen.h"

#include "gen/gen.h"
#include "services/manager.h"
#include "txn/maintenance.h"

namespace vq::server {

Status regenerateNginxFiles(const std::filesystem::path& root, const config::Config& c) {
  ensureMaintenancePage(root);
  return gen::GenerateNginx(root, c);
}

Result<std::string> regenNginx(const std::filesystem::path& root, const config::Config& c,
                               services::Manager* mgr) {
  if (auto st = regenerateNginxFiles(root, c); !st) return fail(st.error());
  return reloadNginxOnly(mgr);
}

std::string reloadNginxOnly(services::Manager* mgr) {
  if (!mgr || mgr->StatusOf("nginx").pid <= 0) return "Nginx 未运行，配置已更新";
  if (auto st = mgr->ReloadNginx(); !st) {
    return "Nginx 配置重载失败，请检查日志: " + st.error().message;
  }
  return "Nginx 配置已重载";
}

}  // namespace vq::server
