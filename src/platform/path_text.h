#pragma once
// Where paths meet text. The panel's texts (configuration values, requests,
// JSON answers, log lines, command lines) are UTF-8 on every system, while a
// path built from a narrow string, or read back with .string(), goes through
// the C runtime's code page on Windows, where msvcrt knows no UTF-8: every
// conversion between the two goes through these helpers instead.

#include <filesystem>
#include <string>
#include <string_view>

namespace vq::platform {

// The path that UTF-8 text names. Invalid sequences become U+FFFD on
// Windows (POSIX keeps the bytes); it never throws.
std::filesystem::path pathFromUtf8(std::string_view text);

// The path as UTF-8 text. A Windows name with a lone surrogate gets U+FFFD
// in its place; it never throws.
std::string pathToUtf8(const std::filesystem::path& path);

}  // namespace vq::platform
