#pragma once
// The file manager's archives: unpacking one that lies under the root into
// a folder of the administrator's choice, and packing selected items into
// a new zip. Paths arrive as the page sends them and pass through fsPath;
// failures carry the answer's status and message.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "features/files/file_tree.h"

namespace vq::features::files {

struct ExtractResult {
  std::string message;
  std::string target;  // root-relative, "." for the root
};

// target empty (after trimming): the folder that holds the archive. The
// destination is made with its missing parents. stopAsked (the client has
// gone) ends the extraction as a failure would.
FileResult<ExtractResult> extractFromPage(const std::filesystem::path& root,
                                          std::string_view archive, std::string_view target,
                                          const std::function<bool()>& stopAsked = {});

struct PackResult {
  std::string message;
  std::string name;  // the archive's file name
  std::string path;  // root-relative
};

// Packs the items of paths into the zip name (".zip" appended when it
// lacks it; archive_<local time>.zip when empty) in the folder dir. Items
// that are refused or missing are skipped; a failure leaves no archive.
FileResult<PackResult> packFromPage(const std::filesystem::path& root, std::string_view dir,
                                    const std::vector<std::string>& paths, std::string_view name,
                                    std::chrono::system_clock::time_point now);

}  // namespace vq::features::files
