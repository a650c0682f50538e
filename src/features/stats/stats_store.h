#pragma once
// The statistics as the engine holds them: where each site's access log was
// read up to, and each site's counts per day; and their texts in the store
// (store_folder.h), one site-day at a time, and in the single file that
// older roots kept (panel/config/stats.json), which is read once to move it.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "features/stats/distinct.h"
#include "util/error.h"

namespace vq::features::stats {

struct SiteDay {
  int64_t pv = 0;
  int64_t reqs = 0;
  int64_t bytes = 0;
  int64_t spiders = 0;
  Distinct ips;                      // requests per client address
  Distinct uvs;                      // requests per "address|agent"
  std::array<int64_t, 5> clients{};  // requests per ClientKind
  bool operator==(const SiteDay&) const = default;
};

struct StatsData {
  std::map<std::string, int64_t> offsets;  // site id -> byte offset in its log
  // day (YYYY-MM-DD) -> site id -> counts
  std::map<std::string, std::map<std::string, SiteDay>> days;
  bool operator==(const StatsData&) const = default;
};

// One site-day's text: compact JSON, keys sorted.
std::string encodeSiteDay(const SiteDay& day);
// Fails on text that is not such a record; absent tables are empty.
Result<SiteDay> decodeSiteDay(std::string_view text);

// The single file's text: compact JSON, keys sorted.
std::string encodeStats(const StatsData& data);
// Fails on text that is not such a file; absent tables are empty.
Result<StatsData> decodeStats(std::string_view text);

}  // namespace vq::features::stats
