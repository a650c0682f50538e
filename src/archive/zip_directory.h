#pragma once
// What a zip's central directory records of its entries beyond what the
// archive library hands on: the name's bytes as written with whether the
// UTF-8 flag vouches for them, and whether the entry carries Unix
// permission bits at all. Zips from Chinese Windows tools write names in
// the system's code page (GBK) without the flag, and none of them record
// Unix modes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_reader.h"

namespace vq::archive {

struct ZipDirectoryEntry {
  std::string rawName;
  bool utf8Flag = false;
  bool hasUnixMode = false;
  unsigned mode = 0;  // the low nine permission bits, when hasUnixMode
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of the local header
};

// The entries in the order of their local headers (the order in which the
// archive library reads them); empty when the directory cannot be read.
std::vector<ZipDirectoryEntry> readZipDirectory(const ZipInput& input);

// An entry name as UTF-8 the panel can address again: a flagged name as
// it is, a name without the flag as GBK (the ANSI code page of a Chinese
// Windows system), or as CP437 (the zip format's own) where it is not
// valid GBK. What still cannot be read, and control characters, become
// "?".
std::string zipEntryName(std::string_view raw, bool utf8Flag);

}  // namespace vq::archive
