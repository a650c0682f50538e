#pragma once
// Copying one regular file without ever following a symbolic link. The path
// helpers of the server build on it; the rest of them is portable.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/folder.h"
#include "util/error.h"

namespace vq::platform {

namespace fs = std::filesystem;

// Copies the bytes of the regular file src to dst and gives dst exactly the
// permission bits mode. A link at src fails (it is not a regular file); a
// link standing at dst is replaced by the new file, never written through.
Status copyRegularFile(const fs::path& src, const fs::path& dst, fs::perms mode);

// The regular file name of the open folder from copied to a new file name
// in the open folder to, with the source's permission bits (0644 when it
// has none), relative to the folders: a copied tree's files, for which the
// system then resolves no path. Anything standing at the destination, a
// link included, is left alone and fails with the kind kExists (the
// caller takes copyRegularFile's road); a source that is not a regular
// file fails as there.
Status copyNewFileIn(const Folder& from, const fs::path& name, const Folder& to);

// copyNewFileIn where the destination may stand already: a file there is
// written over in place, as copyRegularFile does (keeping its owner and
// its other names), a link there is replaced, never written through. The
// same file under both names fails with the kind kSameFile, untouched.
inline constexpr std::string_view kSameFile = "same_file";
Status copyFileIn(const Folder& from, const fs::path& name, const Folder& to);

}  // namespace vq::platform
