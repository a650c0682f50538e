#pragma once
// Access-log lines in Nginx's "main" format for the statistics tests, on
// days counted back from today (older days leave the store).

#include <string>

#include "features/stats/stats_engine.h"

namespace vq::server::statstest {

// "YYYY-MM-DD" -> "DD/Mon/YYYY"
inline std::string nginxDate(const std::string& day) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return day.substr(8, 2) + "/" + months[std::stoi(day.substr(5, 2)) - 1] + "/" + day.substr(0, 4);
}

inline std::string logLine(const std::string& addr, const std::string& day,
                           const std::string& request, int status, long bytes,
                           const std::string& agent, const std::string& clock = "09:05:01") {
  return addr + " - - [" + nginxDate(day) + ":" + clock + " +0800] \"" + request + "\" " +
         std::to_string(status) + " " + std::to_string(bytes) + " \"-\" \"" + agent + "\"";
}

}  // namespace vq::server::statstest
