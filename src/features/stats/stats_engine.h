#pragma once
// The statistics engine: one per process. It has no timer; each statistics
// query runs a counting pass that reads every site's access log from the
// offset the last pass reached, so a pass costs only what Nginx appended.
//
// Lock order: the caller copies the sites out under the configuration lock
// and releases it before calling in; the engine lock is taken here, and the
// configuration lock is never taken under it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "features/stats/stats_store.h"
#include "features/stats/store_folder.h"
#include "json/json.h"

namespace vq::features::stats {

namespace fs = std::filesystem;

// What a pass needs of a configured site, in the configuration's order.
struct StatsSite {
  std::string id;
  std::string name;
  std::string domain;
  bool enabled = true;  // counting switched on
  fs::path log;         // its access log
  // False when a link leads the log out of the root: a pass never reads it.
  bool logConfined = true;
};

// Lines are read through a buffer of this size, which grows for a long
// line up to the limit; a longer line stops that log's reading before it.
inline constexpr size_t kReadBlock = 64 * 1024;
inline constexpr size_t kMaxLine = 1024 * 1024;

// Days are kept while they are at most this many days before today.
inline constexpr int kKeepDays = 93;

class StatsEngine {
 public:
  // Reads nothing yet: the first pass loads the store, the folder storeDir
  // (store_folder.h), or the single file former of an older root.
  StatsEngine(fs::path storeDir, fs::path former);

  // One counting pass over the sites' logs; the store is written when a
  // line was counted.
  void update(const std::vector<StatsSite>& sites);

  // A pass, then the overview of one day (YYYY-MM-DD; today is the
  // server's local date): date, today, dates, sites.
  json::Value overview(const std::vector<StatsSite>& sites, const std::string& day,
                       const std::string& today);
  // A pass, then the client kinds of one site and day.
  json::Value clients(const std::vector<StatsSite>& sites, const StatsSite& site,
                      const std::string& day);

  // The store could not be read and was put aside (or, when that failed,
  // is left alone and no longer written): the text that says so, or empty.
  std::string storeProblem() const;

  // For tests and the benchmark: a copy of the tables.
  StatsData snapshot();

 private:
  void loadLocked();
  void saveLocked(const std::set<SiteDayKey>& changed);
  void pruneLocked();
  bool passLocked(const std::vector<StatsSite>& sites);
  // Drops the offsets and counts of ids not among sites; true when any went.
  bool forgetGoneSitesLocked(const std::vector<StatsSite>& sites);

  mutable std::mutex mu_;  // guards everything below and the store's files
  StoreFolder store_;
  StatsData data_;
  bool loaded_ = false;
  bool saveBlocked_ = false;
  std::string problem_;
};

// The server's local date today, and that many days before it.
std::string localDayText(int daysBefore = 0);

}  // namespace vq::features::stats
