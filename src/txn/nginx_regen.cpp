/*
 * Writes the Nginx files from the configuration and words a reload's outcome as text for an
 * answer. A generation failure comes back as an error, while a failed reload is only a sentence in
 * that text. A plain reload and the one after a kept save share reloadText; the save's SaveKept
 * decides whether a signal is still needed.
 */
#include "txn/nginx_regen.h"

#include "gen/gen.h"
#include "services/manager.h"
#include "txn/maintenance.h"
#include "txn/nginx_last_good.h"
#include "txn/nginx_strays.h"
#include "util/log.h"

namespace vq::txn {

Status regenerateNginxFiles(const std::filesystem::path& root, const config::Config& c) {
  ensureMaintenancePage(root);
  return gen::generateNginx(root, c);
}

Result<std::string> regenNginx(const std::filesystem::path& root, const config::Config& c,
                               services::Manager* mgr) {
  if (auto st = regenerateNginxFiles(root, c); !st) return fail(st.error());
  return reloadNginxOnly(mgr);
}

Status prepareNginxStart(const std::filesystem::path& root, const config::Config& c) {
  // No change is under way, so c stands for both configurations. The strays must move before the
  // generation, which would delete them.
  for (const auto& note : recycleStraySiteFiles(root, c, c).notes) logf("Nginx 启动前: {}", note);
  if (auto st = regenerateNginxFiles(root, c); !st) return st;
  auto refused = testGeneratedNginx(root, c);
  if (!refused) return ok();
  const NginxHeldBack held = heldBackWithFallback(root, c, std::move(*refused));
  if (held.fallback) logf("Nginx 启动前检测{}", heldBackText(held));
  return ok();
}

namespace {

std::string reloadText(services::Manager* mgr, bool tested) {
  if (!mgr || mgr->statusOf("nginx").pid <= 0) return "Nginx 未运行，配置已更新";
  if (auto st = tested ? mgr->reloadTestedNginx() : mgr->reloadNginx(); !st) {
    return "Nginx 配置重载失败，请检查日志: " + st.error().message;
  }
  return "Nginx 配置已重载";
}

}  // namespace

std::string reloadNginxOnly(services::Manager* mgr) {
  return reloadText(mgr, false);
}

std::string reloadAfterSave(services::Manager* mgr, const SaveKept& kept) {
  // Returns before any reload is asked for, since the set on disk fails the test.
  if (kept.nginxHeld && !kept.nginxHeld->fallback) {
    return heldBackText(*kept.nginxHeld) + notesText(kept);
  }
  // With a fallback, the main file that stands in has passed the test.
  const std::string held = kept.nginxHeld ? heldBackText(*kept.nginxHeld) : "";
  if (kept.nginxReloaded) return "Nginx 配置已重载" + held + notesText(kept);
  if (kept.nginxUnanswered) {
    return "Nginx 配置已更新，但" + *kept.nginxUnanswered + "，新配置在其响应后生效" + held +
           notesText(kept);
  }
  // A held change gets this far only with a fallback, so nginxHeld counts as tested here.
  return reloadText(mgr, kept.nginxTested || kept.nginxHeld) + held + notesText(kept);
}

}  // namespace vq::txn
