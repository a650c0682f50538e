#pragma once
// The paged view of a site's raw access log, newest line first. It reads
// the log's end only (the last lines of its last 4 MiB) and counts nothing.

#include <cstdint>
#include <filesystem>
#include <string>

#include "json/json.h"

namespace vq::features::stats {

inline constexpr int64_t kLogViewLines = 20000;
inline constexpr int64_t kLogViewBytes = 4 * 1024 * 1024;

// entries, total, page, size and site; without site (and with no entries)
// when the log cannot be read. day empty means every day.
json::Value accessLogPage(const std::filesystem::path& log, const std::string& siteName,
                          const std::string& day, int64_t page, int64_t size);

}  // namespace vq::features::stats
