#pragma once
// The statistics kept in panel/config/stats.json: where each site's access
// log was read up to, and each site's counts per day.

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
};

struct StatsData {
  std::map<std::string, int64_t> offsets;  // site id -> byte offset in its log
  // day (YYYY-MM-DD) -> site id -> counts
  std::map<std::string, std::map<std::string, SiteDay>> days;
};

// The file's text: compact JSON, keys sorted.
std::string encodeStats(const StatsData& data);

// The same text, each day's part taken from cache unless the day is in
// changed (or not cached yet); the cache is brought up to date. A pass that
// counts today's lines re-encodes today alone.
using DayTexts = std::map<std::string, std::string>;
std::string encodeStats(const StatsData& data, DayTexts& cache,
                        const std::set<std::string>& changed);
// Fails on text that is not such a file; absent tables are empty.
Result<StatsData> decodeStats(std::string_view text);

}  // namespace vq::features::stats
