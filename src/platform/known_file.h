#pragma once
// What a file held when it was last read, known by its size and the time of
// its last change (which no program can set back): a second look at hundreds
// of generated files reads only those that changed since. A file changed
// within the last moments is not kept: the system's clock for file times
// moves in steps, and a second change within the step of the first would
// look the same.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file.h"

namespace vq::platform {

struct KnownFile {
  static constexpr std::chrono::seconds kSettled{2};

  std::uint64_t size = 0;
  std::chrono::system_clock::time_point changeTime;
  std::string data;

  // The entry has not changed since data was read from it.
  bool unchanged(const EntryInfo& now) const {
    return now.isRegular && size == now.size && changeTime == now.changeTime;
  }
  // The entry last changed long enough ago for its size and change time to
  // tell any later change.
  static bool settled(const EntryInfo& info) {
    return info.isRegular && std::chrono::system_clock::now() - info.changeTime > kSettled;
  }
  // data as read from the entry, worth keeping only once it has settled.
  static std::optional<KnownFile> ifSettled(const EntryInfo& info, std::string data) {
    if (!settled(info)) return std::nullopt;
    return KnownFile{info.size, info.changeTime, std::move(data)};
  }
};

}  // namespace vq::platform
