#pragma once
// Reading one access log from an offset and counting its lines into the
// tables (the engine's pass, without its lock or store).

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "features/stats/stats_store.h"

namespace vq::features::stats {

struct LogRead {
  int64_t offset = 0;          // where the next read starts
  std::set<std::string> days;  // days whose counts changed
  int64_t counted = 0;         // lines counted
  bool opened = false;         // false: the log could not be opened or measured
};

// Reads log from offset (from its start when it is now shorter) to its end;
// counts each line in the format into data under siteId when count is set.
// Whatever becomes of a complete line, the offset moves past it; the last
// line without its line feed is taken only when it is complete in the
// format, else it is left for the next read (Nginx may be writing it).
LogRead countLog(const std::filesystem::path& log, int64_t offset, bool count,
                 const std::string& siteId, StatsData& data);

}  // namespace vq::features::stats
