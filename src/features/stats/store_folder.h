#pragma once
// The statistics store: a folder (panel/config/stats) with one file per
// site and day and an index, so that a look which counted today's lines
// writes today's record of each site that had any and the small index,
// never the other days' records.
//
//   index.json             {"files":{DAY:{SITE:N}},"next":M,"offsets":{SITE:BYTES}}
//   DAY.N.json             one site-day's counts (encodeSiteDay)
//
// A changed record is written under a new number and the index, written
// atomically after it, is what makes it the record: a save cut short leaves
// the index naming the records it named before, every one of them intact,
// and the files no index names are swept at the next load. Older roots kept
// everything in one file; the first load reads it, and it is removed once
// the index that holds all of it is written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "features/stats/stats_store.h"
#include "util/error.h"

namespace vq::features::stats {

namespace fs = std::filesystem;

// A site-day: day (YYYY-MM-DD), site id.
using SiteDayKey = std::pair<std::string, std::string>;

class StoreFolder {
 public:
  // dir is the store's folder; former the single file of older roots.
  StoreFolder(fs::path dir, fs::path former);

  // The tables as stored; an empty set when nothing is stored yet. Fails on
  // a store that cannot be read or decoded, naming the cause.
  Result<StatsData> load();

  // Writes the records of changed (and of any earlier save that failed)
  // from data, drops those data no longer has, and the offsets.
  Status save(const StatsData& data, const std::set<SiteDayKey>& changed);

  // What a damaged store is renamed to (with the suffix): the folder, or
  // the former file when that is what was read.
  fs::path damagedPath() const { return readFormer_ ? former_ : dir_; }

  // The former file was read and is not written out yet.
  bool migrating() const { return writeAll_; }

 private:
  fs::path recordPath(const std::string& day, uint64_t number) const;
  void sweepUnnamed() const;

  const fs::path dir_;
  const fs::path former_;
  // The index as last written (or read): the record number of each site-day.
  std::map<std::string, std::map<std::string, uint64_t>> files_;
  uint64_t next_ = 1;
  std::set<SiteDayKey> unsaved_;  // changed since the last save that worked
  bool writeAll_ = false;         // the former file's tables are not written yet
  bool readFormer_ = false;
};

}  // namespace vq::features::stats
