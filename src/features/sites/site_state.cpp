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
#include "platform/links.h"
#include "platform/path_text.h"
#include "services/manager.h"
#include "txn/maintenance.h"
#include "txn/nginx_regen.h"
#include "util/log.h"
#include "util/stamp.h"

namespace vq::features::sites {

using vq::config::Config;
using vq::config::Site;
using namespace sites;

namespace {

constexpr size_t kMaxNginxFile = 204800;
constexpr std::string_view kHandEditRefused = "Nginx 配置检测未通过，已还原原文件";

std::filesystem::path backupPath(const std::filesystem::path& file) {
  std::filesystem::path p = file;
  p += ".bak";
  return p;
}

// Closing keeps the file as it was beside it (a site closed twice keeps
// the first copy) and writes the maintenance server; reopening brings the
// copy back (a file saved by hand while the site was closed is the copy
// too), or generates the file when there is none. A hand edit would be lost
// without its copy, so failing to keep or restore one fails the change.
// A copy that Nginx refuses once it is back is refused as any change's own
// file: the site stays closed, answering its maintenance page as it is
// listed, rather than listed open while the fallback serves that page.
txn::GenStep closeStep(const std::string& id, bool wasClosed, bool closing) {
  return {
      kRegenFailed,
      [id, wasClosed, closing](const fs::path& root, const Config& c) -> Status {
        const Site* s = c.findSite(id);
        if (!s) return ok();
        txn::ensureMaintenancePage(root);
        const fs::path file = gen::siteConfPath(root, c, *s);
        const fs::path backup = backupPath(file);
        if (closing) {
          if (!wasClosed) {
            if (auto data = platform::readFile(file)) {
              auto st = platform::writeFileAtomic(backup, *data, fs::perms(0644));
              if (!st && s->confEdited) return st;
            }
          }
          return writeGeneratedSiteFile(root, c, id);
        }
        // An open site keeps its file, hand edits included.
        if (!wasClosed) return gen::writeSiteConfs(root, c);
        auto data = platform::readFile(backup);
        if (!data) return writeGeneratedSiteFile(root, c, id);
        if (auto st = platform::writeFileAtomic(file, *data, fs::perms(0644)); !st) return st;
        std::error_code ec;
        fs::remove(backup, ec);
        return ok();
      },
      txn::nginxFiles,
      true,
  };
}

// The text the editor shows. A closed site's file is its maintenance
// server: the editor shows (and saves, see saveClosedSiteNginx) the site's
// own text that the reopen brings back, its kept copy or, without one, the
// file the reopen generates.
Result<std::string> shownNginxText(const std::filesystem::path& root, const Config& cfg,
                                   const Site& site, const std::filesystem::path& file) {
  if (!site.closed) return platform::readFile(file);
  if (auto kept = platform::readFile(backupPath(file))) return kept;
  Config open = cfg;
  Site* reopened = open.findSite(site.id);
  reopened->closed = false;
  return gen::siteConfText(root, open, *reopened);
}

// Strictly inside: the web folder itself, or a folder outside it, is never
// deleted with a site.
bool insideWebFolder(const std::filesystem::path& root, const Config& cfg,
                     const std::filesystem::path& dir) {
  const std::filesystem::path www = fileops::cleanPath(cfg.wwwDir(root));
  const std::filesystem::path d = fileops::cleanPath(dir);
  return d != www && fileops::pathWithin(www, d);
}

}  // namespace

namespace sites {

Status removeSiteAccessLog(const std::filesystem::path& root, const Config& cfg,
                           const std::string& name) {
  const std::filesystem::path log = cfg.siteAccessLog(root, name);
  std::error_code ec;
  std::filesystem::remove(log, ec);
  if (ec) return fail(ec.message());
  return ok();
}

Status writeGeneratedSiteFile(const std::filesystem::path& root, const Config& c,
                              const std::string& id) {
  Config copy = c;
  if (Site* s = copy.findSite(id)) s->confEdited = false;
  return gen::writeSiteConfs(root, copy);
}

}  // namespace sites

SiteResult<SiteDone> setSiteClosed(const SiteEnv& env, const std::string& id, bool closed) {
  std::lock_guard lock(env.shared.mu);
  Config& cfg = env.shared.cfg;
  const Site* site = cfg.findSite(id);
  if (!site) return noSuchSite();
  const bool wasClosed = site->closed;
  const std::string name = site->name;
  const txn::SavePlan plan{
      .apply = [&](Config& c) { c.findSite(id)->closed = closed; },
      .steps = {closeStep(id, wasClosed, closed)},
      .saveErrorPrefix = kSaveFailed,
      .refusedMessage =
          wasClosed && !closed ? "Nginx 配置检测未通过，站点保持关闭" : txn::kNginxTestRefused,
      .liveNginx = env.mgr,
  };
  auto saved = txn::commitPlan(env.root, cfg, plan);
  if (!saved) return saveFailed(saved.error());
  return SiteDone{fmt::format("站点 {} {}，{}", name, closed ? "已关闭" : "已启动",
                              txn::reloadAfterSave(env.mgr, *saved)),
                  publicSiteJson(*cfg.findSite(id)), txn::heldOutput(*saved)};
}

SiteResult<SiteDone> deleteSite(const SiteEnv& env, const std::string& id, bool withFiles) {
  std::lock_guard lock(env.shared.mu);
  Config& cfg = env.shared.cfg;
  const Site* site = cfg.findSite(id);
  if (!site) return noSuchSite();
  const std::string name = site->name;
  const std::filesystem::path dir = fileops::cleanPath(cfg.dir(env.root, site->root));
  std::string binEntry;
  if (withFiles && insideWebFolder(env.root, cfg, dir)) {
    auto entry = fileops::moveToRecycle(env.root, dir, fileops::relPath(env.root, dir), "site");
    if (!entry) return serverError("删除站点目录失败: " + entry.error().message);
    binEntry = *entry;
  }
  // A closed site's own text waits beside its file: it goes with the site.
  const fs::path backup = backupPath(gen::siteConfPath(env.root, cfg, *site));
  const txn::GenStep dropBackup{
      kRegenFailed,
      [backup](const fs::path&, const Config&) -> Status {
        std::error_code ec;
        fs::remove(backup, ec);
        if (ec) return fail("删除 " + platform::pathToUtf8(backup) + " 失败: " + ec.message());
        return ok();
      },
      [backup](const fs::path&, const Config&) { return std::vector<txn::Touched>{{backup}}; },
      true,
  };
  const txn::SavePlan plan{
      .apply =
          [&](Config& c) { std::erase_if(c.sites, [&](const Site& s) { return s.id == id; }); },
      .steps = {dropBackup, txn::regenNginxStep(kRegenFailed)},
      .saveErrorPrefix = kSaveFailed,
      .liveNginx = env.mgr,
  };
  auto saved = txn::commitPlan(env.root, cfg, plan);
  if (!saved) {
    // The site stays, so its folder comes back out of the bin.
    if (!binEntry.empty()) {
      if (auto back = fileops::takeBackFromRecycle(env.root, binEntry, dir); !back) {
        logf("站点目录移回失败（回收站条目 {}）: {}", binEntry, back.error().message);
      }
    }
    return saveFailed(saved.error());
  }
  // Its visitors' log goes with it (Nginx writes it no more once it has
  // taken the change): a new site of the same name starts with none.
  std::string note;
  if (auto st = removeSiteAccessLog(env.root, cfg, name); !st) {
    note = "，访问日志未能删除: " + st.error().message;
  }
  return SiteDone{
      fmt::format("站点 {} 已删除，{}{}", name, txn::reloadAfterSave(env.mgr, *saved), note),
      nullptr, txn::heldOutput(*saved)};
}

SiteResult<SiteNginxFile> readSiteNginx(const SiteEnv& env, const std::string& id) {
  std::lock_guard lock(env.shared.mu);
  const Config& cfg = env.shared.cfg;
  const Site* site = cfg.findSite(id);
  if (!site) return noSuchSite();
  const std::filesystem::path file = gen::siteConfPath(env.root, cfg, *site);
  if (auto confined = fileops::confineToRoot(env.root, file); !confined) {
    return refuse(confined.error().message);
  }
  auto data = shownNginxText(env.root, cfg, *site, file);
  if (!data) {
    if (auto st = gen::writeSiteConfs(env.root, cfg); !st) {
      return serverError("读取站点配置失败: " + st.error().message);
    }
    data = shownNginxText(env.root, cfg, *site, file);
    if (!data) return serverError("读取站点配置失败: " + data.error().message);
  }
  std::string version = textStamp(*data);
  return SiteNginxFile{platform::pathToUtf8(file), std::move(*data), site->confEdited,
                       std::move(version)};
}

namespace {

// A closed site's file is its maintenance server until the site reopens:
// the edit goes to the copy that the reopen brings back, tested in the site
// file's place, and the site stays closed as it is listed.
SiteResult<SiteDone> saveClosedSiteNginx(const SiteEnv& env, Config& cfg, const std::string& id,
                                         const std::filesystem::path& file,
                                         const std::string& content) {
  const std::filesystem::path backup = backupPath(file);
  const txn::FileSnapshot before = txn::takeSnapshot(backup);
  if (!before.taken) {
    return serverError("写入失败: 无法读取原文件 " + platform::pathToUtf8(backup));
  }
  // The text the editor showed, saved back as it was: nothing changes, and a
  // generated site stays generated.
  if (auto kept = platform::readFile(backup); kept && *kept == content) {
    return SiteDone{"站点配置已保存，站点处于关闭状态，启动站点后生效", nullptr, std::nullopt,
                    textStamp(content)};
  }
  if (auto st = platform::writeFileAtomic(backup, content, fs::perms(0644)); !st) {
    return serverError("写入失败: " + st.error().message);
  }
  const auto undo = [&] {
    if (auto st = txn::restoreSnapshot(before); !st)
      logf("恢复配置文件失败: {}", st.error().message);
  };
  // Another file broken on disk hides what Nginx would say of this one:
  // the reopen tests it again.
  if (auto refused = txn::nginxRefusalSwapping(env.root, cfg, {{file, backup}})) {
    auto fault = txn::nginxFault(*refused);
    if (!fault || txn::namesOneOf(platform::pathFromUtf8(fault->file), {backup})) {
      undo();
      return std::unexpected(SiteFailure{400, std::string(kHandEditRefused), *refused});
    }
  }
  if (!cfg.findSite(id)->confEdited) {
    Config next = cfg;
    next.findSite(id)->confEdited = true;
    if (auto st = next.save(env.root); !st) {
      undo();
      return serverError("保存配置状态失败: " + st.error().message);
    }
    cfg = std::move(next);
  }
  return SiteDone{"站点配置已保存，站点处于关闭状态，启动站点后生效", nullptr, std::nullopt,
                  textStamp(content)};
}

}  // namespace

SiteResult<SiteDone> saveSiteNginx(const SiteEnv& env, const std::string& id,
                                   const std::string& content, const std::string& version) {
  if (!gen::hasNonSpace(content)) return refuse("配置文件内容不能为空");
  if (content.size() > kMaxNginxFile) return refuse("配置文件过大（最多 200KB）");

  std::lock_guard lock(env.shared.mu);
  Config& cfg = env.shared.cfg;
  const Site* site = cfg.findSite(id);
  if (!site) return noSuchSite();
  const std::filesystem::path file = gen::siteConfPath(env.root, cfg, *site);
  if (auto confined = fileops::confineToRoot(env.root, file); !confined) {
    return refuse(confined.error().message);
  }
  // Without Nginx nothing can test the edit, and an untested file could stop
  // Nginx's next start: nothing is written.
  if (!env.mgr || !gen::fileExists(gen::nginxExe(env.root, cfg))) {
    return std::unexpected(SiteFailure{400, std::string(kHandEditRefused), ""});
  }
  // Without the old bytes in hand a failed test could not put them back.
  if (!txn::takeSnapshot(file).taken) {
    return serverError("写入失败: 无法读取原文件 " + platform::pathToUtf8(file));
  }
  // An editor opened before another save (or an edit the panel made: a
  // certificate deployed, a port moved) would undo it. A closed site's
  // editor shows the edit that the reopen brings back.
  if (!version.empty()) {
    auto shown = shownNginxText(env.root, cfg, *site, file);
    if (shown && textStamp(*shown) != version) {
      return std::unexpected(
          SiteFailure{409, std::string(kNginxFileChangedMeanwhile), {}, textStamp(*shown)});
    }
  }
  // Saved while the site is closed, the edit is what the reopen brings back,
  // in place of the copy made at closing.
  if (site->closed) return saveClosedSiteNginx(env, cfg, id, file, content);
  const txn::GenStep writeEdit{
      "写入失败: ",
      [&](const fs::path& root, const Config& c) -> Status {
        const fs::path f = gen::siteConfPath(root, c, *c.findSite(id));
        if (auto st = platform::makeDirs(f.parent_path()); !st) return st;
        return platform::writeFileAtomic(f, content, fs::perms(0644));
      },
      [&](const fs::path& root, const Config& c) {
        return std::vector<txn::Touched>{{gen::siteConfPath(root, c, *c.findSite(id))}};
      },
      true,
  };
  const txn::SavePlan plan{
      .apply = [&](Config& c) { c.findSite(id)->confEdited = true; },
      .steps = {writeEdit, txn::regenNginxStep(kRegenFailed)},
      .saveErrorPrefix = "保存配置状态失败: ",
      .refusedMessage = kHandEditRefused,
      .liveNginx = env.mgr,
  };
  auto saved = txn::commitPlan(env.root, cfg, plan);
  if (!saved) return saveFailed(saved.error());
  // The generator may have added the lines the panel keeps in the file.
  auto written = platform::readFile(gen::siteConfPath(env.root, cfg, *cfg.findSite(id)));
  return SiteDone{"站点配置已保存，" + txn::reloadAfterSave(env.mgr, *saved), nullptr,
                  txn::heldOutput(*saved),
                  written ? std::optional(textStamp(*written)) : std::nullopt};
}

}  // namespace vq::features::sites
