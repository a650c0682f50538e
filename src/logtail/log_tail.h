#pragma once
// Reading lines from the end of a log file (the runtime logs, the sites'
// access logs, the attack log). The log viewer refreshes every few seconds
// and logs grow without bound, so a read costs only a bounded part at the
// end, never the whole file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"

namespace vq::logtail {

namespace fs = std::filesystem;

// Blocks are read from the end backwards, and a request stops reading once
// this much has been read, whatever page it asks for.
inline constexpr int64_t kTailBlock = 64 * 1024;
inline constexpr int64_t kTailReadLimit = 16 * 1024 * 1024;

struct TailPage {
  std::string text;   // the page's lines joined by LF, no LF at the end
  bool more = false;  // older lines exist (read beyond this page or not read at all)
  int64_t bytesRead = 0;
};

// The page-th block of n lines counted from the end (page 1 holds the newest
// lines). page and n are at least 1. Reading stops after readLimit bytes;
// a line cut there is dropped. Fails when the file cannot be opened, sized
// or read.
Result<TailPage> readTailPage(const fs::path& path, int64_t page, int64_t n,
                              int64_t readLimit = kTailReadLimit);

// readTailLines looks at no more than the last kTailWindow bytes and
// refuses a line longer than kTailMaxLine.
inline constexpr int64_t kTailWindow = 4 * 1024 * 1024;
inline constexpr int64_t kTailMaxLine = 1024 * 1024;

// The newest n lines (n at least 1) of a text file in file order, read from
// its last kTailWindow bytes only. When the file is longer than the window
// the first line there, whole or cut, is dropped. A line ends at LF, a CR
// before the LF is removed, and a last line without LF counts. Fails when
// the file cannot be opened, sized or read, or when any line read inside
// the window (the dropped one aside) is longer than kTailMaxLine bytes;
// callers then use no lines at all.
Result<std::vector<std::string>> readTailLines(const fs::path& path, int64_t n);

}  // namespace vq::logtail
