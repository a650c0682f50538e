#pragma once
// Copying one regular file without ever following a symbolic link, and the
// way the system itself reads an element of a path. The path helpers of the
// server build on these; the rest of them is portable.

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

// An element of a path as the system resolves it: Windows drops the dots and
// blanks at the end of every element ("..." and ".. " both mean ".."), POSIX
// keeps the element as it is. Confinement checks must see what the system
// will open.
std::string systemPathElement(std::string_view element);

}  // namespace vq::platform
