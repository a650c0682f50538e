/*
 * Generates the Nginx configuration, then reloads Nginx if it is running, and answers a text
 * describing the outcome.
 */
#include "server/nginx_regen.h"

#include "gen/gen.h"
#include "server/maintenance.h"
#include "server/server.h"
#include "services/manager.h"

namespace vq::server {

Result<std::string> regenNginx(Server& s) {
  EnsureMaintenancePage(s.Root);
  if (auto st = gen::GenerateNginx(s.Root, s.Cfg.cfg); !st) return fail(st.error());
  return reloadNginxOnly(s);
}

// A stopped Nginx and a failed reload both come back as text, not errors.
std::string reloadNginxOnly(Server& s) {
  if (!s.Mgr || s.Mgr->Status("nginx").pid <= 0) return "Nginx 未运行，配置已更新";
  if (auto st = s.Mgr->ReloadNginx(); !st) {
    return "Nginx 配置重载失败，请检查日志: " + st.error().message;
  }
  return "Nginx 配置已重载";
}

}  // namespace vq::server
