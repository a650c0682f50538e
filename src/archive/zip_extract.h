#pragma once
// Reading chosen entries out of a zip archive (libarchive), each into a
// staged file at a destination its caller picks from the entry's base name.
// Nothing is written to disk through libarchive itself, no link or folder of
// the archive is created, and an entry's folders never reach the file
// system: only the base name is handed to the caller.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_reader.h"
#include "fileops/staged_file.h"
#include "util/error.h"

namespace vq::archive {

namespace fs = std::filesystem;

// For one regular entry: the destination of its content, or nothing to skip
// it. base is the last element of the entry's name (after its last '/' or
// '\'), letter case kept; never empty.
using EntryRoute = std::function<std::optional<fs::path>(std::string_view base)>;

struct StagedEntry {
  std::string base;
  fileops::StagedFile file;
};

// The staged entries in archive order; of two entries for one destination
// the later is kept. An entry that cannot be read or staged, or whose
// content passes entryLimit bytes, is skipped. An archive that cannot be
// read as a zip at all, or breaks off before its end, fails with
// libarchive's reason, and nothing stays staged.
Result<std::vector<StagedEntry>> stageZipEntries(const ZipInput& input, const EntryRoute& route,
                                                 std::uint64_t entryLimit);

}  // namespace vq::archive
