#pragma once
// The panel's log: one line per event on stderr, prefixed with the local
// date and time ("2026/12/15 19:40:00 "), the format operators of such
// panels are used to reading.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vq {

// Writes one line (prefix + text + newline) in a single write, so lines of
// concurrent threads never interleave. A trailing newline in text is kept
// as the line end instead of doubling it.
void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// The prefix for the current local time: "2026/12/15 19:40:00 ".
std::string logPrefix();

}  // namespace vq
