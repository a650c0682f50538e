#include "txn/nginx_last_good.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "gen/gen.h"
#include "platform/file.h"
#include "platform/known_file.h"
#include "platform/path_text.h"
#include "services/manager.h"
#include "txn/site_file_owner.h"
#include "util/log.h"

namespace vq::txn {

using vq::config::Config;

namespace {

// The first line of a fallback main file: the next test of the generated
// set writes the main file again.
constexpr std::string_view kFallbackMark =
    "# 由面板写入: 下列站点文件未通过 Nginx "
    "检测，在修复之前以其上次检测通过的副本代替或不加载\n";

using Stamp = std::pair<std::chrono::system_clock::time_point, std::uint64_t>;

// How each site file stood (its change time, which no program can set
// back, and size) when its copy was last brought up to date, so that a
// passed test reads only the files that changed since; a file changed
// within the last moments is read again. Keyed by the
// file's path, which holds the root: test servers of one process share it.
struct KeptStamps {
  std::mutex mu;
  std::unordered_map<std::string, Stamp> stamps;  // GUARDED_BY(mu)
};
KeptStamps& keptStamps() {
  static KeptStamps kept;
  return kept;
}

// A copy is named after the site that owns its file as well as the file:
// a site deleted, renamed or made again under an old name finds no copy of
// another site's, and the copies of files no site owns go by "_".
constexpr std::string_view kNoOwner = "_";

class CopyNames {
 public:
  explicit CopyNames(const Config& c) : owners_(c) {}

  const config::Site* owner(const std::filesystem::path& siteFile) const {
    return owners_.of(siteFile);
  }

  std::string of(const std::filesystem::path& siteFile) const {
    const config::Site* site = owners_.of(siteFile);
    return (site ? site->id : std::string(kNoOwner)) + "~" +
           platform::pathToUtf8(siteFile.filename());
  }

 private:
  SiteFileOwners owners_;
};

// A copy's next text, written ahead beside it while Nginx has not taken it.
constexpr std::string_view kPending = ".pending";

// Removes every copy that belongs to no site file as the configuration now
// has them: a copy that outlived its site would otherwise be loaded for
// another. The pending texts of the current copies stay for their placing.
void dropStaleCopies(const std::filesystem::path& dir,
                     const std::unordered_set<std::string>& current, KeptStamps& kept) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = platform::pathToUtf8(it->path().filename());
    if (name.ends_with(kPending)) name.resize(name.size() - kPending.size());
    if (current.count(name)) continue;
    std::error_code rec;
    std::filesystem::remove(it->path(), rec);
    kept.stamps.erase(platform::pathToUtf8(it->path()));
  }
}

}  // namespace

// The copies of the site files as they stand, read and written ahead under
// a pending name beside each copy (the test or reload of the set may still
// be running), and put in place only once the set has passed: a copy is
// only ever a text Nginx loaded.
class StagedCopies {
 public:
  StagedCopies(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& sites,
               const std::vector<std::string>& copies, KeptStamps& kept)
      : kept_(kept), dir_(dir), current_(copies.begin(), copies.end()) {
    if (auto st = platform::makeDirs(dir); !st) {
      logf("保存站点配置副本失败: {}", st.error().message);
      return;
    }
    for (size_t i = 0; i < sites.size(); ++i) {
      auto info = platform::entryInfo(sites[i]);
      if (!info) continue;
      Update one{
          sites[i], dir / platform::pathFromUtf8(copies[i]), {},
          {},       Stamp{info->changeTime, info->size},     platform::KnownFile::settled(*info)};
      one.key = platform::pathToUtf8(one.copy);
      {
        std::lock_guard lock(kept_.mu);
        auto at = kept_.stamps.find(one.key);
        if (at != kept_.stamps.end() && at->second == one.stamp) continue;
      }
      auto text = platform::readFile(sites[i]);
      if (!text) continue;
      if (auto held = platform::readFile(one.copy); !held || *held != *text) {
        one.pending = one.copy;
        one.pending += kPending;
        if (auto st = platform::writeFileAtomic(one.pending, *text, std::filesystem::perms(0644));
            !st) {
          logf("保存站点配置副本失败: {}", st.error().message);
          continue;
        }
      }
      updates_.push_back(std::move(one));
    }
  }
  StagedCopies(const StagedCopies&) = delete;
  StagedCopies& operator=(const StagedCopies&) = delete;
  ~StagedCopies() {
    for (const auto& one : updates_) {
      std::error_code ec;
      if (!one.pending.empty()) std::filesystem::remove(one.pending, ec);
    }
  }

  // The set has been taken: every copy takes its new text but those of the
  // site files it did not load as they are, and the copies of files no
  // longer in the set go.
  void place(const std::vector<std::filesystem::path>& notLoaded) {
    std::lock_guard lock(kept_.mu);
    dropStaleCopies(dir_, current_, kept_);
    for (auto& one : updates_) {
      if (namesOneOf(one.site, notLoaded)) continue;
      if (!one.pending.empty()) {
        if (auto st = platform::renameEntry(one.pending, one.copy); !st) {
          logf("保存站点配置副本失败: {}", st.error().message);
          kept_.stamps.erase(one.key);
          continue;
        }
        one.pending.clear();
      }
      if (one.settled) {
        kept_.stamps[one.key] = one.stamp;
      } else {
        kept_.stamps.erase(one.key);
      }
    }
  }

 private:
  struct Update {
    std::filesystem::path site;
    std::filesystem::path copy;
    std::filesystem::path pending;  // empty: the copy holds the text already
    std::string key;
    Stamp stamp;
    bool settled;
  };
  KeptStamps& kept_;
  std::filesystem::path dir_;
  std::unordered_set<std::string> current_;
  std::vector<Update> updates_;
};

namespace {

std::vector<std::string> copyNames(const Config& c,
                                   const std::vector<std::filesystem::path>& sites) {
  const CopyNames names(c);
  std::vector<std::string> out;
  out.reserve(sites.size());
  for (const auto& site : sites) out.push_back(names.of(site));
  return out;
}

}  // namespace

std::filesystem::path lastGoodDir(const std::filesystem::path& root, const Config& c) {
  return c.nginxVhostDir(root).parent_path() / "vhost-good";
}

std::filesystem::path standInDir(const std::filesystem::path& root, const Config& c) {
  return c.nginxVhostDir(root).parent_path() / "vhost-standin";
}

std::optional<std::string> testGeneratedNginx(const std::filesystem::path& root, const Config& c) {
  return tryGeneratedNginx(root, c, nullptr).refused;
}

bool fallbackMainInPlace(const std::filesystem::path& root, const Config& c) {
  auto text = platform::readFile(c.nginxConf(root));
  return text && text->starts_with(kFallbackMark);
}

std::string fallbackInPlaceText(const std::filesystem::path& root, const Config& c) {
  if (!fallbackMainInPlace(root, c)) return {};
  auto text = platform::readFile(c.nginxConf(root));
  if (!text) return {};
  // The site files the main file no longer includes as they are.
  std::string missing;
  for (const auto& site : nginxSiteFiles(c.nginxVhostDir(root))) {
    if (text->find(gen::quotedPath(site)) != std::string::npos) continue;
    missing += (missing.empty() ? "" : "、") + platform::pathToUtf8(site);
  }
  if (missing.empty()) return {};
  return "，但 " + missing + " 未通过检测，在修复之前以上次检测通过的副本或维护页代替";
}

NginxTrial tryGeneratedNginx(const std::filesystem::path& root, const Config& c,
                             services::Manager* live) {
  const std::filesystem::path mainFile = c.nginxConf(root);
  const bool running = live && live->pidOf("nginx") > 0;
  if (fallbackMainInPlace(root, c)) {
    live = nullptr;
    if (auto st = gen::writeGenerated(mainFile, gen::nginxMainText(root, c)); !st) {
      return {st.error().message};
    }
  }
  // The copies are made ready while Nginx reads the set: what they cost is
  // hidden behind the one parse a change cannot do without.
  const auto stage = [&] {
    const std::vector<std::filesystem::path> sites = nginxSiteFiles(c.nginxVhostDir(root));
    return std::make_shared<StagedCopies>(lastGoodDir(root, c), sites, copyNames(c, sites),
                                          keptStamps());
  };
  NginxTrial out;
  std::optional<std::string> reloadRefused;
  if (live && running) {
    auto staged = std::async(std::launch::async, stage);
    const Status reload = live->reloadNginxAsTest();
    out.copies = staged.get();
    if (reload) {
      out.copies->place({});
      out.reloaded = true;
      return out;
    }
    if (reload.error().is(services::kNginxReloadUnanswered)) {
      out.unanswered = reload.error().message;
    } else if (reload.error().is(services::kNginxReloadRefused)) {
      reloadRefused = reload.error().message;
    }
  }
  if (!out.copies) out.copies = stage();
  out.refused = nginxRefusal(root, c);
  if (!out.refused) out.reloadRefused = std::move(reloadRefused);
  // Without the program nothing was tested: no copy is taken for good. A
  // running Nginx takes the copies when it takes the set.
  if (!out.refused && !running && gen::fileExists(gen::nginxExe(root, c))) out.copies->place({});
  return out;
}

void placeCopies(const NginxTrial& trial, const std::vector<std::filesystem::path>& notLoaded) {
  if (trial.copies) trial.copies->place(notLoaded);
}

std::optional<NginxFallback> writeFallbackMain(const std::filesystem::path& root, const Config& c,
                                               NginxFault fault) {
  const std::filesystem::path dir = lastGoodDir(root, c);
  const std::vector<std::filesystem::path> sites = nginxSiteFiles(c.nginxVhostDir(root));
  const CopyNames names(c);
  std::vector<std::filesystem::path> copies;
  for (const auto& site : sites) copies.push_back(dir / platform::pathFromUtf8(names.of(site)));
  // What each failing site file is loaded as, best first: its last good
  // copy, then its site's maintenance page, then nothing.
  struct Stage {
    size_t site;
    std::vector<std::filesystem::path> candidates;
    size_t next = 0;
  };
  std::vector<Stage> stages;
  if (auto st = platform::makeDirs(standInDir(root, c)); !st) {
    logf("写入站点维护页配置失败: {}", st.error().message);
  }
  const auto candidatesOf = [&](size_t i, const std::filesystem::path& named) {
    std::vector<std::filesystem::path> out;
    if (gen::fileExists(copies[i]) && !namesOneOf(copies[i], {named})) out.push_back(copies[i]);
    if (const config::Site* owner = names.owner(sites[i])) {
      const std::filesystem::path standIn =
          standInDir(root, c) / platform::pathFromUtf8(owner->id + ".conf");
      if (auto st = gen::writeGenerated(standIn, gen::standInSiteText(root, c, *owner)); st) {
        out.push_back(standIn);
      } else {
        logf("写入站点维护页配置失败: {}", st.error().message);
      }
    }
    return out;
  };
  // Each round moves every failing site file one stage on: at most three
  // tests per failing file.
  while (true) {
    const std::filesystem::path named = platform::pathFromUtf8(fault.file);
    std::vector<size_t> failing;
    for (const auto& f : siteFilesNaming(root, c, named)) {
      if (auto at = std::find(sites.begin(), sites.end(), f); at != sites.end()) {
        failing.push_back(at - sites.begin());
      }
    }
    for (const auto& stage : stages) {
      if (stage.next > 0 && namesOneOf(named, {stage.candidates[stage.next - 1]})) {
        failing.push_back(stage.site);
      }
    }
    bool moved = false;
    for (size_t i : failing) {
      auto stage =
          std::find_if(stages.begin(), stages.end(), [&](const Stage& s) { return s.site == i; });
      if (stage == stages.end()) {
        stages.push_back({i, candidatesOf(i, named)});
        stage = stages.end() - 1;
      } else if (stage->next > stage->candidates.size()) {
        continue;
      }
      ++stage->next;
      moved = true;
    }
    if (!moved) return std::nullopt;
    std::vector<SiteSwap> swaps;
    for (const auto& stage : stages) {
      swaps.push_back({sites[stage.site], stage.next <= stage.candidates.size()
                                              ? std::optional(stage.candidates[stage.next - 1])
                                              : std::nullopt});
    }
    auto text = nginxMainSwapping(root, c, swaps);
    if (!text) return std::nullopt;
    auto refused = nginxRefusalOf(root, c, *text);
    if (!refused) {
      if (auto st = platform::writeFileAtomic(c.nginxConf(root), std::string(kFallbackMark) + *text,
                                              std::filesystem::perms(0644));
          !st) {
        logf("写入 Nginx 主配置文件失败: {}", st.error().message);
        return std::nullopt;
      }
      NginxFallback out;
      for (const auto& stage : stages) {
        const std::filesystem::path& site = sites[stage.site];
        if (stage.next > stage.candidates.size()) {
          out.left.push_back(site);
        } else if (stage.candidates[stage.next - 1] == copies[stage.site]) {
          out.replaced.push_back(site);
        } else {
          out.standIn.push_back(site);
        }
      }
      return out;
    }
    auto next = nginxFault(*refused);
    if (!next) return std::nullopt;
    fault = std::move(*next);
  }
}

NginxHeldBack heldBackWithFallback(const std::filesystem::path& root, const Config& c,
                                   std::string refused) {
  NginxHeldBack held{nginxFault(refused), std::move(refused)};
  if (held.fault) held.fallback = writeFallbackMain(root, c, *held.fault);
  return held;
}

}  // namespace vq::txn
