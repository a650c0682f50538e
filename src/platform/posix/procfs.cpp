/*
 * Reads /proc for the other files: one process's stat line cut into fields, and the list of pids.
 */
#include "platform/posix/procfs.h"

#include <dirent.h>

#include "platform/file.h"

namespace vq::platform::procfs {

std::optional<std::vector<std::string>> statFields(int pid) {
  auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The last parenthesis ends the name: "7 (a) b) S 1 7" leaves "S", "1", "7".
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    fields.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Callers index up to kStartTime unchecked, so at least 20 fields are required.
  if (fields.size() <= kStartTime) return std::nullopt;
  return fields;
}

std::vector<int> allPids() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir)) {
    // Names such as "self" or "net" fail to parse and drop out.
    if (auto pid = parseNumber<int>(e->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

}  // namespace vq::platform::procfs
