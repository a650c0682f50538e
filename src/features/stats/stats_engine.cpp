/*
 * Keeps per-site daily statistics in memory, brings them up to date from the access logs and
 * answers queries from them. The public methods take the mutex and then call the Locked ones,
 * which expect it to be held. Queries for figures run passLocked first, so they include lines
 * logged since the last pass. That pass loads the store on first use, reads each eligible log from
 * its remembered offset, drops sites no longer listed, then prunes and saves if anything changed.
 * Once a damaged store cannot be moved aside, counting goes on in memory but nothing is written.
 */
#include "features/stats/stats_engine.h"

#include <fmt/chrono.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "features/stats/classify.h"
#include "features/stats/stats_pass.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "util/log.h"

namespace vq::features::stats {

std::string localDayText(int daysBefore) {
  using namespace std::chrono;
  const std::tm now = fmt::localtime(std::time(nullptr));
  const year_month_day today{year{now.tm_year + 1900}, month{unsigned(now.tm_mon + 1)},
                             day{unsigned(now.tm_mday)}};
  // Going through sys_days makes the subtraction cross months and years correctly: one day before
  // 2025-03-01 is 2025-02-28.
  const year_month_day d{sys_days{today} - days{daysBefore}};
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

StatsEngine::StatsEngine(std::filesystem::path storeDir, std::filesystem::path former)
    : store_(std::move(storeDir), std::move(former)) {}

// A store that cannot be read or decoded is not replaced by an empty one:
// it is renamed aside for the administrator, and only when that works does
// the engine start new tables that it may write.
void StatsEngine::loadLocked() {
  if (loaded_) return;
  // Set before the attempt, so a failed load is not repeated by later calls, which would go on to
  // replace the tables already counted.
  loaded_ = true;
  auto decoded = store_.load();
  if (decoded) {
    data_ = std::move(*decoded);
    // An older root's single file is written out in the folder's form at
    // once, not at the first line counted.
    if (store_.migrating()) saveLocked({});
    return;
  }
  const std::string cause = decoded.error().message;
  const std::filesystem::path damaged = store_.damagedPath();
  // The path is copied because concat changes the object it is called on, and damaged is still
  // needed for the rename and the message. The suffix looks like ".damaged-20250307-090501".
  const std::filesystem::path aside = std::filesystem::path(damaged).concat(
      fmt::format(".damaged-{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr))));
  std::error_code ec;
  std::filesystem::rename(damaged, aside, ec);
  if (ec) {
    // The unreadable file is still in place, so saving must stay off or it could be overwritten.
    saveBlocked_ = true;
    problem_ = fmt::format("统计数据文件 {} 无法读取（{}），已停止写入，请检查该文件",
                           platform::pathToUtf8(damaged), cause);
  } else {
    problem_ = fmt::format("统计数据文件无法读取（{}），已另存为 {}，统计从空白开始", cause,
                           platform::pathToUtf8(aside));
  }
  logLine(problem_);
}

// A failed save is only logged; the tables stay in memory, and a later pass that has something to
// save tries again.
void StatsEngine::saveLocked(const std::set<SiteDayKey>& changed) {
  if (saveBlocked_) return;
  if (auto st = store_.save(data_, changed); !st) logf("统计数据保存失败: {}", st.error().message);
}

void StatsEngine::pruneLocked() {
  const std::string cutoff = localDayText(kKeepDays);
  // Day keys are zero-padded, so text order is date order and everything before the cutoff is one
  // range at the front. The cutoff day itself stays, which makes today plus kKeepDays earlier
  // days.
  data_.days.erase(data_.days.begin(), data_.days.lower_bound(cutoff));
}

// The list must name every existing site, not just those of interest, because counts of any id
// missing from it are erased. Returns whether any line was counted, so a pass that only forgot
// sites saves but returns false.
bool StatsEngine::passLocked(const std::vector<StatsSite>& sites) {
  loadLocked();
  int64_t counted = 0;
  std::set<SiteDayKey> changed;
  for (const auto& site : sites) {
    // Skipping the log does not drop the site: its id is still in the list, so its earlier counts
    // survive.
    if (!site.logConfined) continue;
    auto it = data_.offsets.find(site.id);
    // A site without a stored offset is read from the beginning of its log.
    const int64_t start = it == data_.offsets.end() ? 0 : it->second;
    LogRead r = countLog(site.log, start, site.enabled, site.id, data_);
    // The offset stays as it was, so the next pass tries again from the same place.
    if (!r.opened) continue;
    data_.offsets[site.id] = r.offset;
    counted += r.counted;
    for (auto& day : r.days) changed.emplace(std::move(day), site.id);
  }
  // A deleted site's counts go with it, and its id is never given again.
  const bool forgot = forgetGoneSitesLocked(sites);
  // An offset that moved without a counted line is kept in memory only, until a later pass saves.
  if (counted == 0 && !forgot) return false;
  pruneLocked();
  saveLocked(changed);
  return counted != 0;
}

bool StatsEngine::forgetGoneSitesLocked(const std::vector<StatsSite>& sites) {
  std::set<std::string> ids;
  for (const auto& site : sites) ids.insert(site.id);
  // Offsets and daily counts are both searched, since either may hold an id the other lacks.
  bool forgot =
      std::erase_if(data_.offsets, [&](const auto& o) { return !ids.count(o.first); }) > 0;
  for (auto& [day, perSite] : data_.days) {
    if (std::erase_if(perSite, [&](const auto& e) { return !ids.count(e.first); }) > 0)
      forgot = true;
  }
  return forgot;
}

void StatsEngine::update(const std::vector<StatsSite>& sites) {
  std::lock_guard lock(mu_);
  passLocked(sites);
}

json::Value StatsEngine::overview(const std::vector<StatsSite>& sites, const std::string& day,
                                  const std::string& today) {
  std::lock_guard lock(mu_);
  passLocked(sites);
  json::Value dates = json::Value::array();
  // Walks the ordered days backwards, so the newest date comes first.
  for (auto it = data_.days.rbegin(); it != data_.days.rend(); ++it) dates.push_back(it->first);
  const auto dayIt = data_.days.find(day);
  json::Value list = json::Value::array();
  for (const auto& site : sites) {
    int64_t totalBytes = 0, totalReqs = 0;
    // The totals span all days in memory, whatever day was asked for; the other figures in the row
    // belong to that day.
    for (const auto& [_, perSite] : data_.days) {
      if (auto s = perSite.find(site.id); s != perSite.end()) {
        totalBytes += s->second.bytes;
        totalReqs += s->second.reqs;
      }
    }
    // A shared all-zero record stands in for a site with no data that day. Using a pointer to it
    // or to the real entry avoids copying the key tables.
    static const SiteDay kNone;
    const SiteDay* d = &kNone;
    if (dayIt != data_.days.end())
      if (auto s = dayIt->second.find(site.id); s != dayIt->second.end()) d = &s->second;
    json::Value row = json::objectWithRoom(15);
    row["id"] = site.id;
    row["name"] = site.name;
    row["domain"] = site.domain;
    row["statsEnabled"] = site.enabled;
    row["pv"] = d->pv;
    row["uv"] = d->uvs.count();
    row["ip"] = d->ips.count();
    // Past a table's bound of bytes the figure is the sketch's estimate.
    row["uvEstimated"] = d->uvs.estimated();
    row["ipEstimated"] = d->ips.estimated();
    row["bytes"] = d->bytes;
    row["reqs"] = d->reqs;
    row["spiders"] = d->spiders;
    row["totalBytes"] = totalBytes;
    row["totalReqs"] = totalReqs;
    list.push_back(std::move(row));
  }
  json::Value out = {{"date", day},
                     {"today", day == today},
                     {"dates", std::move(dates)},
                     {"sites", std::move(list)},
                     // The totals sum the days kept, no more.
                     {"keptDays", kKeepDays + 1}};
  if (!problem_.empty()) out["warning"] = problem_;
  return out;
}

// The full list is needed for the pass even though one site is reported; passing only that site
// would erase the others.
json::Value StatsEngine::clients(const std::vector<StatsSite>& sites, const StatsSite& site,
                                 const std::string& day) {
  std::lock_guard lock(mu_);
  passLocked(sites);
  // Starts at zero, so a day or site without data still lists every kind. Positions must follow
  // the order of kClientKindNames.
  std::array<int64_t, 5> counts{};
  if (auto d = data_.days.find(day); d != data_.days.end())
    if (auto s = d->second.find(site.id); s != d->second.end()) counts = s->second.clients;
  json::Value kinds = json::Value::object();
  for (size_t k = 0; k < counts.size(); ++k) kinds[std::string(kClientKindNames[k])] = counts[k];
  return {{"date", day}, {"site", site.name}, {"clients", std::move(kinds)}};
}

// Does not trigger a load, so it returns no problem until another call has read the store.
std::string StatsEngine::storeProblem() const {
  std::lock_guard lock(mu_);
  return problem_;
}

// Loads the store if needed but reads no logs. The copy is made under the lock, so the caller can
// use it while later passes change the original.
StatsData StatsEngine::snapshot() {
  std::lock_guard lock(mu_);
  loadLocked();
  return data_;
}

}  // namespace vq::features::stats
