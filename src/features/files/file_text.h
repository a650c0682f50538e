#pragma once
// File contents: reading a file as text for the editor, with the character
// set detected or named, the test whether a file is text at all, saving
// back in a character set the administrator picks (with or without a
// byte-order mark). The file itself for a preview or download is opened_file.h.
//
// Encoding names (trimmed, any letter case): "utf-8"/"utf8", "utf-8-bom",
// "ansi"/"gbk" (the ANSI code page of a Chinese Windows system), "big5",
// "ascii", "utf-16le", "utf-16be"; empty means "detect" when reading and
// UTF-8 without a mark when saving.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "features/files/file_tree.h"
#include "platform/file.h"
#include "platform/folder.h"

namespace vq::features::files {

namespace fs = std::filesystem;

// Files above this size are never read as text.
inline constexpr int64_t kTextLimit = 4 * 1024 * 1024;

// "utf-8-bom", "utf-16le", "utf-16be" by their marks, "utf-8" for valid
// UTF-8 (the empty file too), else "ansi".
std::string_view detectEncoding(std::string_view bytes);

// Judged by the first 4096 bytes: a UTF-16 mark makes text, a zero byte
// makes none, anything else is text (it is UTF-8 or reads as GBK).
bool looksLikeText(std::string_view bytes);

struct DecodedText {
  std::string text;
  std::string encoding;  // the name the reply gives
};

// 400 "不支持的编码: <name trimmed and lower-cased>" for a name not listed.
FileResult<DecodedText> decodeFileContent(std::string_view bytes, std::string_view encoding);

// 400 with the reason when the set cannot hold a character of the text,
// or "不支持的编码: <name as sent>".
FileResult<std::string> encodeFileContent(std::string_view text, std::string_view encoding);

struct FileText {
  std::string path;  // root-relative, '/' separators
  std::string absPath;
  std::string name;  // to show: a name that is not UTF-8 read as GBK
  int64_t size = 0;
  std::string modTime;  // local time to the second
  std::string version;  // fileVersion: what a save names as the file it read
  std::string kind;
  // Set for a file read as text; absent for a large file and for a binary
  // file that does not look like text.
  std::optional<std::string> content;
  std::string encoding;
  bool editable = false;
  bool tooLarge = false;  // larger than kTextLimit and not of kind "binary"
  // Where the path's final element leads when it is a link (as the link
  // stores it): the editor says so, and a save refuses to write through it.
  std::optional<std::string> linkTarget;
};

FileResult<FileText> readFileText(const fs::path& root, std::string_view pagePath,
                                  std::string_view encoding);

// Which state of a file a reader saw, to tell whether it has changed since:
// when it last changed in any way (which no program can set back on POSIX)
// and its size, "<nanoseconds>-<bytes>".
std::string fileVersion(const platform::EntryInfo& info);
// The same for the open file.
std::string fileVersion(const platform::FileReader& file);

// The file a save was made from, as its read answered it: a save over a
// file that changed since (another editor's save, site code writing it)
// would lose that change. version when the reader sent it, else modTime
// and size (the times to the second); none given: no check.
struct ReadState {
  std::string version;
  std::string modTime;
  std::optional<int64_t> size;
  bool given() const { return !version.empty() || !modTime.empty(); }
};

// The file's state after a save, for the next one.
struct SavedState {
  int64_t size = 0;
  std::string modTime;
  std::string version;
};

// Writes the text, encoded, as the whole file at target (a confined path
// under root), creating its missing folders. The file is replaced at once,
// never left half written: a save that fails leaves the old file as it
// was. An existing file keeps its permission bits, a new one gets 0644 and
// its folder's owner. A link standing at target is never written through
// (400 with linkRefusal), nor is one on the way. 409 kChangedSinceRead
// when read is given and the file is no longer in that state (or gone):
// nothing is written, and the page lets the administrator overwrite or
// reload.
inline constexpr std::string_view kChangedSinceRead = "文件在打开后已被修改或删除，未保存";
FileResult<SavedState> saveFileText(const fs::path& root, const fs::path& target,
                                    std::string_view content, std::string_view encoding,
                                    const ReadState& read = {});

}  // namespace vq::features::files
