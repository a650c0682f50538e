#pragma once
// Who the system says an account and a process are (POSIX only).

#include <pwd.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "support/files.h"

namespace vq::test {

// The account's user id, as the system's account database has it.
inline std::optional<uid_t> accountUid(std::string_view name) {
  const passwd* pw = ::getpwnam(std::string(name).c_str());
  if (!pw) return std::nullopt;
  return pw->pw_uid;
}

// The effective user of a process, from /proc; -1 when it cannot be read.
inline long effectiveUid(int pid) {
  std::istringstream in(readAll(std::filesystem::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    long real = -1, effective = -1;
    ids >> real >> effective;
    return effective;
  }
  return -1;
}

}  // namespace vq::test
