#pragma once
// A short stamp of a text, for saves from a page that may be stale: the page
// sends back the stamp of what it showed, and a save whose stamp is not
// that of what stands now would undo a change the page never showed.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vq {

// 16 lower-case hex characters (64-bit FNV-1a): the same for the same text
// in every process and build.
inline std::string textStamp(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

}  // namespace vq
