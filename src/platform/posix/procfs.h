#pragma once
// Reading /proc: the few facts of a process the platform layer needs. Only
// for the POSIX implementation files.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform::procfs {

template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/PID/stat after the command name, which may itself
// hold blanks and parentheses. Index 0 is the state (field 3).
inline constexpr std::size_t kState = 0;
inline constexpr std::size_t kParent = 1;
inline constexpr std::size_t kGroup = 2;
inline constexpr std::size_t kStartTime = 19;  // clock ticks since boot (field 22)
std::optional<std::vector<std::string>> statFields(int pid);

// The number of every process in /proc.
std::vector<int> allPids();

}  // namespace vq::platform::procfs
