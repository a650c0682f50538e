#pragma once
// Where the panel's root folder is: the -root flag, else VQ_ROOT, else
// found from the executable's and the working folder's places.

#include <filesystem>
#include <optional>
#include <string>

namespace vq::app {

namespace fs = std::filesystem;

// What the resolution looks at besides the flag; each may be unknown.
struct RootContext {
  std::optional<std::string> envRoot;  // VQ_ROOT
  std::optional<fs::path> executable;  // the running program's path
  std::optional<fs::path> workingDir;
};

// The first rule that yields a folder wins:
//   1. the flag, made absolute against the working folder;
//   2. VQ_ROOT, the same way;
//   3. the executable's folder is named "panel": its parent;
//   4. the executable's folder holds a "panel" folder: that folder;
//   5. the working folder holds a "panel" folder: the working folder;
//   6. the executable's folder, else ".".
fs::path resolveRoot(const std::string& flagValue, const RootContext& ctx);

// The same with the process's own environment, executable and folder.
fs::path resolveRoot(const std::string& flagValue);

// A path made absolute against dir and cleaned ("a/../b/" -> "<dir>/b").
fs::path absoluteAgainst(const fs::path& value, const std::optional<fs::path>& dir);

}  // namespace vq::app
