// The holder line of the root lock, the same on every system.
#include <charconv>
#include <utility>

#include "platform/file.h"
#include "platform/root_lock.h"

namespace vq::platform {

// Reads the holder's pid and hand-over mark, and passes the lock's handle between objects so that
// one owner releases it.
std::optional<LockHolder> readLockHolder(const fs::path& file) {
  auto text = readFile(file);
  if (!text) return std::nullopt;
  LockHolder h;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, h.pid);
  if (ec != std::errc() || h.pid <= 0) return std::nullopt;
  // The rest must match exactly: "812 handover" gives true, "812" or a line break after the word
  // gives false.
  h.handingOver = std::string_view(p, static_cast<std::size_t>(end - p)) == " handover";
  return h;
}

RootLock::RootLock(RootLock&& o) noexcept
    : handle_(std::exchange(o.handle_, kNone)), path_(std::move(o.path_)) {}

RootLock& RootLock::operator=(RootLock&& o) noexcept {
  if (this != &o) {
    // The lock held until now is released before the other's is taken over.
    release(std::exchange(handle_, kNone));
    handle_ = std::exchange(o.handle_, kNone);
    path_ = std::move(o.path_);
  }
  return *this;
}

RootLock::~RootLock() {
  release(std::exchange(handle_, kNone));
}

}  // namespace vq::platform
