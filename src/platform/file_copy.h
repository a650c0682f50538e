#pragma once
// Copying one regular file without ever following a symbolic link. The path
// helpers of the server build on it; the rest of them is portable.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::platform {

namespace fs = std::filesystem;

// Copies the bytes of the regular file src to dst and gives dst exactly the
// permission bits mode. A link at src fails (it is not a regular file); a
// link standing at dst is replaced by the new file, never written through.
Status copyRegularFile(const fs::path& src, const fs::path& dst, fs::perms mode);

}  // namespace vq::platform
