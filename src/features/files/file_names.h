#pragma once
// What the file manager reads from a file's name: its extension and kind,
// whether a name the administrator typed may be given to an item, and the
// name as it may stand in an answer's header.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::features::files {

// The text after the last dot that follows the last '/' or '\', in lower
// case ("Notes.TXT" -> "txt", "a.tar.gz" -> "gz", ".gitignore" ->
// "gitignore"); empty for "Makefile" and for a name ending in a dot.
std::string fileExt(std::string_view name);

// "dir", "image", "video", "audio", "text" or "binary" (anything else, a
// name without extension too).
std::string_view fileKind(std::string_view name, bool isDir);

// A name for a new folder or a renamed item, trimmed first: 1 to 200 bytes,
// none of / \ : * ? " < > |, not beginning with a dot. A NUL byte is
// refused too: the system call would cut the name short at it; so is a
// name the system would store under another (namesStoredAsGiven).
bool validFileName(std::string_view name);

// The name an uploaded part is saved under: the browser's file name cut to
// its last element (after the last '/' or '\'); none when that is empty,
// "." or "..".
std::optional<std::string> uploadFileName(std::string_view browserName);

// The name in double quotes for a header parameter: a backslash before '"'
// and '\', control and other invisible characters as escapes (\n, \t,
// \x1b, \u200b), bytes that are not UTF-8 as \xNN, printable characters of
// any script as they are.
std::string quotedName(std::string_view name);

// Entries an answer says were passed over ("a/x.sock、b/fifo" as the page
// shows paths): the first five by name, " 等" after them when there are
// more.
std::string fewNamed(const std::vector<std::string>& names);

}  // namespace vq::features::files
