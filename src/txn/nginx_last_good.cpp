#include "txn/nginx_last_good.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "gen/gen.h"
#include "platform/file.h"
#include "platform/path_text.h"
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

// How each site file stood when its copy was last brought up to date, so
// that a passed test reads only the files that changed since. Keyed by the
// file's path, which holds the root: test servers of one process share it.
struct KeptStamps {
  std::mutex mu;
  std::unordered_map<std::string, Stamp> stamps;  // GUARDED_BY(mu)
};
KeptStamps& keptStamps() {
  static KeptStamps kept;
  return kept;
}

void keepLastGood(const std::filesystem::path& root, const Config& c) {
  const std::filesystem::path dir = lastGoodDir(root, c);
  if (auto st = platform::makeDirs(dir); !st) {
    logf("保存站点配置副本失败: {}", st.error().message);
    return;
  }
  KeptStamps& kept = keptStamps();
  std::lock_guard lock(kept.mu);
  std::unordered_set<std::string> names;
  for (const auto& site : nginxSiteFiles(c.nginxVhostDir(root))) {
    names.insert(platform::pathToUtf8(site.filename()));
    auto info = platform::entryInfo(site);
    if (!info) continue;
    const Stamp stamp{info->modTime, info->size};
    const std::string key = platform::pathToUtf8(site);
    if (auto at = kept.stamps.find(key); at != kept.stamps.end() && at->second == stamp) continue;
    auto text = platform::readFile(site);
    if (!text) continue;
    if (auto st = gen::writeGenerated(dir / site.filename(), *text); !st) {
      logf("保存站点配置副本失败: {}", st.error().message);
      continue;
    }
    kept.stamps[key] = stamp;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (names.count(platform::pathToUtf8(it->path().filename()))) continue;
    std::error_code rec;
    std::filesystem::remove(it->path(), rec);
    kept.stamps.erase(platform::pathToUtf8(c.nginxVhostDir(root) / it->path().filename()));
  }
}

}  // namespace

std::filesystem::path lastGoodDir(const std::filesystem::path& root, const Config& c) {
  return c.nginxVhostDir(root).parent_path() / "vhost-good";
}

std::optional<std::string> testGeneratedNginx(const std::filesystem::path& root, const Config& c) {
  const std::filesystem::path mainFile = c.nginxConf(root);
  if (auto text = platform::readFile(mainFile); text && text->starts_with(kFallbackMark)) {
    if (auto st = gen::writeGenerated(mainFile, gen::nginxMainText(root, c)); !st) {
      return st.error().message;
    }
  }
  auto refused = nginxRefusal(root, c);
  // Without the program nothing was tested: no copy is taken for good.
  if (!refused && gen::fileExists(gen::nginxExe(root, c))) keepLastGood(root, c);
  return refused;
}

std::optional<NginxFallback> writeFallbackMain(const std::filesystem::path& root, const Config& c,
                                               NginxFault fault) {
  const std::filesystem::path dir = lastGoodDir(root, c);
  const std::vector<std::filesystem::path> sites = nginxSiteFiles(c.nginxVhostDir(root));
  std::vector<SiteSwap> swaps;
  // Each round swaps a failing site file for its copy, or leaves out one
  // whose copy failed too: at most two tests per failing file.
  while (true) {
    const std::filesystem::path named = platform::pathFromUtf8(fault.file);
    std::vector<std::filesystem::path> failing = siteFilesNaming(root, c, named);
    for (const auto& site : sites) {
      if (namesOneOf(named, {dir / site.filename()})) failing.push_back(site);
    }
    bool moved = false;
    for (const auto& site : failing) {
      auto swap = std::find_if(swaps.begin(), swaps.end(),
                               [&](const SiteSwap& s) { return namesOneOf(site, {s.site}); });
      if (swap == swaps.end()) {
        const std::filesystem::path copy = dir / site.filename();
        std::optional<std::filesystem::path> with;
        if (gen::fileExists(copy) && !namesOneOf(copy, {named})) with = copy;
        swaps.push_back({site, std::move(with)});
        moved = true;
      } else if (swap->with) {
        swap->with.reset();
        moved = true;
      }
    }
    if (!moved) return std::nullopt;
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
      for (auto& s : swaps) (s.with ? out.replaced : out.left).push_back(std::move(s.site));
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
