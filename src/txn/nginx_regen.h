#pragma once
// Rewriting the Nginx configuration and reloading a running Nginx: the one
// way every feature that changes sites, certificates, bans or the firewall
// brings Nginx in line. Both run under the caller's hold of the
// configuration lock and never take it.

#include <filesystem>
#include <string>

#include "config/config.h"
#include "txn/save_plan.h"
#include "util/error.h"

namespace vq::services {
class Manager;
}

namespace vq::txn {

// Brings the maintenance page up to date, regenerates every Nginx file and
// reloads Nginx when it runs. The value is the reload's outcome as
// reloadNginxOnly words it; an error only when the files could not be
// generated (nothing is reloaded then).
Result<std::string> regenNginx(const std::filesystem::path& root, const config::Config& c,
                               services::Manager* mgr);

// The generation half of regenNginx: the maintenance page (which closed
// sites point to) and every Nginx file.
Status regenerateNginxFiles(const std::filesystem::path& root, const config::Config& c);

// What a start (or restart, or the start at boot) of Nginx runs first: the
// files generated, tested, and with a site file broken outside the panel,
// the main file that loads that site's last good copy in its place, as a
// reload after a change would. A set that fails even so is left as
// generated: Nginx's start then says why.
Status prepareNginxStart(const std::filesystem::path& root, const config::Config& c);

// The reload step alone; never fails, the outcome is in the text:
// "Nginx 未运行，配置已更新", "Nginx 配置已重载" or
// "Nginx 配置重载失败，请检查日志: " and the cause.
std::string reloadNginxOnly(services::Manager* mgr);

// The reload after a kept change: the held-back text when Nginx cannot load
// the new files even with the failing site files' last good copies
// (nothing is signalled, the running Nginx keeps its last good
// configuration), otherwise reloadNginxOnly's texts, followed by what the
// fallback main file swapped; files the save has just tested are not
// generated and tested again.
std::string reloadAfterSave(services::Manager* mgr, const SaveKept& kept);

}  // namespace vq::txn
