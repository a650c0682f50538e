#pragma once
// Unpacking a whole archive into a folder. Every entry's name is confined
// to that folder before anything is written for it, and every file is
// written by this code, never by the library: links, devices and pipes of
// an archive are skipped, set-uid, set-gid and sticky bits dropped, and a
// folder on the way that leads elsewhere through a link already on disk
// stops the extraction like a bad name.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "archive/archive_reader.h"
#include "util/error.h"

namespace vq::archive {

namespace fs = std::filesystem;

// The entry name's place inside dest: '\' read as '/', one leading '/'
// dropped, '.' and '..' resolved. A name that leads out of dest fails with
// "压缩包内包含非法路径: " and the name as so turned, as does a name the
// system would store under another (fileops/entry_names.h).
Result<fs::path> secureJoin(const fs::path& dest, std::string_view entryName);

// Unpacks the archive (of that kind) into dest, which must exist. Answers
// the number of files written (folders are not counted). Stops at the
// first failure (the first failed write, not the end of its entry) and
// removes what it had staged; what was placed before stays, and is on the
// disk by the time this returns (one sync for all of it). Each file appears
// whole or not at all: a file that fails half-way leaves any earlier one
// of its name as it was. A file standing there is replaced; a link standing
// there, or on the way to a folder of the archive, stops the extraction:
// nothing is written through a link. dest is reached from beneath (the
// root it lies under; dest itself when empty) without following a link,
// and every folder below it from dest, held open. stopAsked, when
// set, is asked between pieces: once it answers true (the client has
// gone) the extraction stops as at a failure, with kExtractStopped.
inline constexpr std::string_view kExtractStopped = "extract_stopped";
Result<std::int64_t> extractArchive(ArchiveKind kind, const fs::path& archive, const fs::path& dest,
                                    const std::function<bool()>& stopAsked = {},
                                    const fs::path& beneath = {});

}  // namespace vq::archive
