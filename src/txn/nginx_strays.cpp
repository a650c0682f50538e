/*
 * Keeps hand-made site files from being lost when the Nginx files are generated. Before the
 * generation, unowned files go to the recycle bin and hand-edited sites without a file are listed;
 * afterwards that list serves to clear the marks of files written anew. A change that fails passes
 * its StrayMoves back to have the files returned.
 */
#include "txn/nginx_strays.h"

#include <system_error>

#include "fileops/files_paths.h"
#include "fileops/recycle.h"
#include "gen/gen.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "txn/save_plan.h"
#include "txn/site_file_owner.h"
#include "util/log.h"

namespace vq::txn {

StrayMoves recycleStraySiteFiles(const std::filesystem::path& root, const config::Config& now,
                                 const config::Config& before) {
  StrayMoves out;
  const SiteFileOwners owned(now), ownedBefore(before);
  for (const auto& file : nginxSiteFiles(now.nginxVhostDir(root))) {
    const std::filesystem::path name = file.filename();
    // When a site's file was a.conf before and is b.conf now, ownedBefore still claims a.conf, so
    // it is left for the generation to delete.
    if (owned.of(name) || ownedBefore.of(name)) continue;
    const std::string rel = fileops::relPath(root, file);
    auto entry = fileops::moveToRecycle(root, file, rel, "nginx");
    if (!entry) {
      logf("移入回收站失败: {}", entry.error().message);
      out.notes.push_back("没有站点使用 " + rel + "，移入回收站失败: " + entry.error().message);
      continue;
    }
    // Filled together and only after a successful move, because takeBackStrays pairs binEntries
    // and files by index.
    out.binEntries.push_back(*entry);
    out.files.push_back(file);
    out.notes.push_back("没有站点使用 " + rel + "，已移入回收站");
  }
  return out;
}

void takeBackStrays(const std::filesystem::path& root, const StrayMoves& moves) {
  for (size_t i = 0; i < moves.binEntries.size(); ++i) {
    if (auto st = fileops::takeBackFromRecycle(root, moves.binEntries[i], moves.files[i]); !st) {
      logf("站点配置文件移回失败（回收站条目 {}）: {}", moves.binEntries[i], st.error().message);
    }
  }
}

std::vector<std::string> missingHandEdits(const std::filesystem::path& root,
                                          const config::Config& c) {
  std::vector<std::string> out;
  for (const auto& s : c.sites) {
    // A closed site's hand edit waits in its .bak; what stands in its
    // place is the maintenance server, generated either way.
    if (!s.confEdited || s.closed) continue;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as a file
    // in place.
    const auto st = std::filesystem::symlink_status(gen::siteConfPath(root, c, s), ec);
    if (!std::filesystem::exists(st)) out.push_back(s.id);
  }
  return out;
}

void unmarkRegenerated(const std::filesystem::path& root, config::Config& c,
                       const std::vector<std::string>& ids, std::vector<std::string>& notes) {
  for (const auto& id : ids) {
    config::Site* s = c.findSite(id);
    if (!s || !s->confEdited) continue;
    auto text = platform::readFile(gen::siteConfPath(root, c, *s));
    // Text equal to the generator's marks the file as written anew; an unreadable or differing
    // file keeps its mark.
    if (!text || *text != gen::siteConfText(root, c, *s)) continue;
    s->confEdited = false;
    notes.push_back("站点 " + s->name + " 的配置文件已不在，已按站点设置重新生成");
  }
}

}  // namespace vq::txn
