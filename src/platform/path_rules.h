#pragma once
// How the system itself reads the elements of a path. Confinement checks
// must see what the system will open, not what the text says.

#include <filesystem>
#include <string>
#include <string_view>

namespace vq::platform {

// An element as the system resolves it: on Windows an element of dots and
// blanks alone is taken for the parent, to be safe (the usual reading drops
// them all), while any other keeps its trailing dots and blanks, which the
// platform's calls reach as written; POSIX keeps the element as it is. An
// empty element (between doubled separators) stays empty on both.
std::string systemPathElement(std::string_view element);

// Whether two elements name the same entry: without regard to letter case on
// Windows, byte for byte on POSIX.
bool samePathElement(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether an entry created under this name (one element) is stored under
// exactly that name. Windows reads some names otherwise: "a.txt:s" is a
// hidden stream of a.txt, CON, NUL, COM1 and the other device names (with
// any extension too: "nul.txt") are the devices, dots and blanks at the end
// are dropped, control characters and < > " | ? * are refused. POSIX
// stores every name but the empty one, "." and "..". A NUL byte or a
// separator is refused on both.
bool storedAsNamed(std::string_view name);

}  // namespace vq::platform
