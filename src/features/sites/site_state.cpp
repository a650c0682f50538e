// Closing and reopening a site, deleting it, and its hand-edited Nginx
// file.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "features/sites/site.h"
#include "features/sites/site_parts.h"
#include "fileops/files_paths.h"
#include "fileops/recycle.h"
#include "gen/gen.h"
#include "gen/text.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "services/manager.h"
#include "txn/maintenance.h"
#include "txn/nginx_regen.h"
#include "util/log.h"

namespace vq::server {

using config::Config;
using config::Site;
using namespace sites;

namespace {

constexpr size_t kMaxNginxFile = 204800;
constexpr std::string_view kHandEditRefused = "Nginx 配置检测未通过，已还原原文件";

fs::path backupPath(const fs::path& file) {
  fs::path p = file;
  p += ".bak";
  return p;
}

// Closing keeps the file as it was beside it (a site closed twice keeps
// the first copy) and writes the maintenance server; reopening brings the
// copy back (a file saved by hand while the site was closed is the copy
// too), or generates the file when there is none. A hand edit would be lost
// without its copy, so failing to keep or restore one fails the change.
// The copy holds the user's bytes: Nginx failing in it once it is back is
// that file's fault, and the reopen is kept with Nginx's answer.
GenStep closeStep(const std::string& id, bool wasClosed, bool closing) {
  const bool reopening = wasClosed && !closing;
  return {
      kRegenFailed,
      [id, wasClosed, closing](const fs::path& root, const Config& c) -> Status {
        const Site* s = c.FindSite(id);
        if (!s) return ok();
        ensureMaintenancePage(root);
        const fs::path file = gen::SiteConfPath(root, c, *s);
        const fs::path backup = backupPath(file);
        if (closing) {
          if (!wasClosed) {
            if (auto data = readFile(file)) {
              auto st = writeFileAtomic(backup, *data, fs::perms(0644));
              if (!st && s->confEdited) return st;
            }
          }
          return writeGeneratedSiteFile(root, c, id);
        }
        // An open site keeps its file, hand edits included.
        if (!wasClosed) return gen::WriteSiteConfs(root, c);
        auto data = readFile(backup);
        if (!data) return writeGeneratedSiteFile(root, c, id);
        if (auto st = writeFileAtomic(file, *data, fs::perms(0644)); !st) return st;
        std::error_code ec;
        fs::remove(backup, ec);
        return ok();
      },
      nginxFiles,
      true,
      [id, reopening](const fs::path& root, const Config& c) {
        std::vector<Touched> out;
        const Site* s = c.FindSite(id);
        if (reopening && s) out.push_back({gen::SiteConfPath(root, c, *s)});
        return out;
      },
  };
}

// Strictly inside: the web folder itself, or a folder outside it, is never
// deleted with a site.
bool insideWebFolder(const fs::path& root, const Config& cfg, const fs::path& dir) {
  const fs::path www = cleanPath(cfg.WWWDir(root));
  const fs::path d = cleanPath(dir);
  return d != www && pathWithin(www, d);
}

}  // namespace

namespace sites {

Status writeGeneratedSiteFile(const fs::path& root, const Config& c, const std::string& id) {
  Config copy = c;
  if (Site* s = copy.FindSite(id)) s->confEdited = false;
  return gen::WriteSiteConfs(root, copy);
}

}  // namespace sites

SiteResult<SiteDone> setSiteClosed(const SiteEnv& env, const std::string& id, bool closed) {
  std::lock_guard lock(env.shared.mu);
  Config& cfg = env.shared.cfg;
  const Site* site = cfg.FindSite(id);
  if (!site) return noSuchSite();
  const bool wasClosed = site->closed;
  const std::string name = site->name;
  const SavePlan plan{
      .apply = [&](Config& c) { c.FindSite(id)->closed = closed; },
      .steps = {closeStep(id, wasClosed, closed)},
      .saveErrorPrefix = kSaveFailed,
  };
  auto saved = commitPlan(env.root, cfg, plan);
  if (!saved) return saveFailed(saved.error());
  return SiteDone{fmt::format("站点 {} {}，{}", name, closed ? "已关闭" : "已启动",
                              reloadAfterSave(env.mgr, *saved)),
                  publicSiteJson(*cfg.FindSite(id)), heldOutput(*saved)};
}

SiteResult<SiteDone> deleteSite(const SiteEnv& env, const std::string& id, bool withFiles) {
  std::lock_guard lock(env.shared.mu);
  Config& cfg = env.shared.cfg;
  const Site* site = cfg.FindSite(id);
  if (!site) return noSuchSite();
  const std::string name = site->name;
  const fs::path dir = cleanPath(cfg.Dir(env.root, site->root));
  std::string binEntry;
  if (withFiles && insideWebFolder(env.root, cfg, dir)) {
    auto entry = moveToRecycle(env.root, dir, relPath(env.root, dir), "site");
    if (!entry) return serverError("删除站点目录失败: " + entry.error().message);
    binEntry = *entry;
  }
  const SavePlan plan{
      .apply =
          [&](Config& c) { std::erase_if(c.sites, [&](const Site& s) { return s.id == id; }); },
      .steps = {regenNginxStep(kRegenFailed)},
      .saveErrorPrefix = kSaveFailed,
  };
  auto saved = commitPlan(env.root, cfg, plan);
  if (!saved) {
    // The site stays, so its folder comes back out of the bin.
    if (!binEntry.empty()) {
      if (auto back = takeBackFromRecycle(env.root, binEntry, dir); !back) {
        logf("站点目录移回失败（回收站条目 {}）: {}", binEntry, back.error().message);
      }
    }
    return saveFailed(saved.error());
  }
  return SiteDone{fmt::format("站点 {} 已删除，{}", name, reloadAfterSave(env.mgr, *saved)),
                  nullptr, heldOutput(*saved)};
}

SiteResult<SiteNginxFile> readSiteNginx(const SiteEnv& env, const std::string& id) {
  std::lock_guard lock(env.shared.mu);
  const Config& cfg = env.shared.cfg;
  const Site* site = cfg.FindSite(id);
  if (!site) return noSuchSite();
  const fs::path file = gen::SiteConfPath(env.root, cfg, *site);
  if (auto confined = confineToRoot(env.root, file); !confined) {
    return refuse(confined.error().message);
  }
  auto data = readFile(file);
  if (!data) {
    if (auto st = gen::WriteSiteConfs(env.root, cfg); !st) {
      return serverError("读取站点配置失败: " + st.error().message);
    }
    data = readFile(file);
    if (!data) return serverError("读取站点配置失败: " + data.error().message);
  }
  return SiteNginxFile{pathToUtf8(file), std::move(*data), site->confEdited};
}

SiteResult<SiteDone> saveSiteNginx(const SiteEnv& env, const std::string& id,
                                   const std::string& content) {
  if (!gen::hasNonSpace(content)) return refuse("配置文件内容不能为空");
  if (content.size() > kMaxNginxFile) return refuse("配置文件过大（最多 200KB）");

  std::lock_guard lock(env.shared.mu);
  Config& cfg = env.shared.cfg;
  const Site* site = cfg.FindSite(id);
  if (!site) return noSuchSite();
  const fs::path file = gen::SiteConfPath(env.root, cfg, *site);
  if (auto confined = confineToRoot(env.root, file); !confined) {
    return refuse(confined.error().message);
  }
  // Without Nginx nothing can test the edit, and an untested file could stop
  // Nginx's next start: nothing is written.
  if (!env.mgr || !gen::fileExists(gen::NginxExe(env.root, cfg))) {
    return std::unexpected(SiteFailure{400, std::string(kHandEditRefused), ""});
  }
  // Without the old bytes in hand a failed test could not put them back.
  if (!takeSnapshot(file).taken) {
    return serverError("写入失败: 无法读取原文件 " + pathToUtf8(file));
  }
  // Saved while the site is closed, the edit is also what the reopen brings
  // back, in place of the copy made at closing.
  const bool closed = site->closed;
  const GenStep writeEdit{
      "写入失败: ",
      [&](const fs::path& root, const Config& c) -> Status {
        const fs::path f = gen::SiteConfPath(root, c, *c.FindSite(id));
        if (auto st = makeDirs(f.parent_path()); !st) return st;
        if (auto st = writeFileAtomic(f, content, fs::perms(0644)); !st) return st;
        return closed ? writeFileAtomic(backupPath(f), content, fs::perms(0644)) : ok();
      },
      [&](const fs::path& root, const Config& c) {
        const fs::path f = gen::SiteConfPath(root, c, *c.FindSite(id));
        return std::vector<Touched>{{f}, {backupPath(f)}};
      },
      true,
  };
  const SavePlan plan{
      .apply = [&](Config& c) { c.FindSite(id)->confEdited = true; },
      .steps = {writeEdit, regenNginxStep(kRegenFailed)},
      .saveErrorPrefix = "保存配置状态失败: ",
      .refusedMessage = kHandEditRefused,
  };
  auto saved = commitPlan(env.root, cfg, plan);
  if (!saved) return saveFailed(saved.error());
  return SiteDone{"站点配置已保存，" + reloadAfterSave(env.mgr, *saved), nullptr,
                  heldOutput(*saved)};
}

}  // namespace vq::server
