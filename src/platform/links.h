#pragma once
// What stands at a path itself and where a link leads, as the system sees
// it. The confinement of paths to a folder asks these questions for every
// element it walks; the C++ library of the Windows build does not see
// symbolic links or junctions at all, so the answers come from here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::platform {

enum class EntryKind {
  kMissing,  // nothing there, or nothing the system lets us look at
  kFile,     // a file, or any other entry that is neither a folder nor a link
  kDir,
  kLink,  // a symbolic link or (on Windows) a junction, whether it leads anywhere or not
};

// The kind of the entry at path itself: a link is never followed.
EntryKind entryKind(const std::filesystem::path& path);

// Whether anything stands at path, a link that leads nowhere included.
bool entryExists(const std::filesystem::path& path);

// Where the link standing at path leads. On POSIX the target as the link
// stores it (relative to the link's folder or absolute); on Windows the
// absolute place the system reaches through it. Fails when the link leads
// nowhere the system can open (on Windows) or cannot be read.
Result<std::filesystem::path> linkTarget(const std::filesystem::path& path);

// Removes the link standing at path itself, never what it leads to
// (Windows removes a link to a folder as a folder, one to a file as a file).
Status removeLink(const std::filesystem::path& path);

// Removes the file, the link or the empty folder standing at path itself,
// as removeLink removes a link, at any path length; nothing there is no
// error.
Status removeEntry(const std::filesystem::path& path);

// How Windows' file attributes and reparse tag of an entry classify it: a
// reparse point whose tag is a name surrogate (symbolic links, junctions)
// is a link; one of any other tag (a cloud placeholder, a deduplicated
// file) is the file or folder it stands for. A reparse point with the
// reserved tag 0 is how Wine presents a Unix link to a folder: a link too.
EntryKind kindOfAttributes(std::uint32_t attributes, std::uint32_t reparseTag);

// A path as Windows' final-path query writes it ("\\?\C:\x" or
// "\\?\UNC\host\share\x"), in the form the rest of the panel spells
// paths ("C:\x", "\\host\share\x"). Any other text comes back unchanged.
std::string withoutFinalPathPrefix(std::string_view text);

}  // namespace vq::platform
