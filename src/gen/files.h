#pragma once
// The file and text helpers that the generators share, and that their
// callers use for the same tests (a component's program is there when
// fileExists says so).

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::gen {

namespace fs = std::filesystem;

// Every backslash of a path turned into a forward slash.
std::string fwd(std::string_view path);
// The text in double quotes, with a backslash before every double quote.
std::string quote(std::string_view text);
// fwd, then quote: the form of every path in a generated file.
std::string quotedPath(const fs::path& path);

// Copies one file whole; the destination's folder is created (0755) and the
// file written with mode 0644. The source's permission bits are not kept.
Status copyFile(const fs::path& src, const fs::path& dst);
// Copies a folder tree; files present only at the destination stay.
Status copyDir(const fs::path& src, const fs::path& dst);
// Writes a generated file (mode 0644, atomically) only when its bytes differ
// from what the file holds: a change rewrites, and makes Nginx see, only the
// files whose text it changed, and a save at hundreds of sites does not
// flush hundreds of unchanged files.
Status writeGenerated(const fs::path& path, std::string_view text);
// True when the path's status can be read and it is not a folder.
bool fileExists(const fs::path& path);

// Indents a pasted snippet: CR LF turned into LF, trailing line feeds
// removed, prefix put before every line that holds more than white space.
// No final line feed.
std::string indentBlock(std::string_view text, std::string_view prefix);

}  // namespace vq::gen
