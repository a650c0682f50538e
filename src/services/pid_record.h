#pragma once
// A component's pid file: its process id on the first line, then, for the
// processes the panel started, one JSON line with what recognises the
// process and the settings it was started with:
//
//   4242
//   {"start":1234567,"port":6379,"password":"..."}
//
// The first line alone is the older form, and Nginx's own (Nginx rewrites
// the file, and its signal commands read it as one number): both are read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/launch.h"

namespace vq::services {

struct PidRecord {
  int pid = 0;                         // 0 or less: the file names no process
  std::optional<std::uint64_t> start;  // platform::processStartTime at the launch
  std::optional<RunSettings> settings;
};

// The file's text: the number alone when nothing else is known.
std::string formatPidRecord(const PidRecord& record);
// Reads either form; white space around the number is ignored. A second
// line that is not such a JSON object leaves the process id standing and
// the rest unknown.
PidRecord parsePidRecord(std::string_view text);

}  // namespace vq::services
