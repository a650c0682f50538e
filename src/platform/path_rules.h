#pragma once
// How the system itself reads the elements of a path. Confinement checks
// must see what the system will open, not what the text says.

#include <filesystem>
#include <string>
#include <string_view>

namespace vq::platform {

// An element as the system resolves it: Windows drops the dots and blanks
// at the end of an element (so an element of dots alone is taken for the
// parent, to be safe), POSIX keeps the element as it is. An empty element
// (between doubled separators) stays empty on both.
std::string systemPathElement(std::string_view element);

// Whether two elements name the same entry: without regard to letter case on
// Windows, byte for byte on POSIX.
bool samePathElement(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vq::platform
