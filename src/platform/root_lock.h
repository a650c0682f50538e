#pragma once
// The panel's hold on its root folder: an exclusive lock on a small file,
// which the system releases when the process ends however it ends, so two
// panels never manage one root and a crash leaves nothing to clean up. The
// file names the holder ("<pid>", or "<pid> handover" while a restart hands
// the root to the copy it starts), so that a panel refused the lock can say
// by whom and tell a hand-over from a second panel. Children never inherit
// the lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace vq::platform {

namespace fs = std::filesystem;

// Kind tag of the error of RootLock::take when another process holds it.
inline constexpr std::string_view kLockBusy = "busy";

// What the lock file says of its holder.
struct LockHolder {
  int pid = 0;
  bool handingOver = false;
};
std::optional<LockHolder> readLockHolder(const fs::path& file);

class RootLock {
 public:
  // Locks the file, creating it when create is set (its folder must
  // exist); a missing file otherwise gives an error of kind kNotFound, and
  // a lock held elsewhere one of kind kLockBusy. Writes nothing.
  static Result<RootLock> take(const fs::path& file, bool create);

  RootLock(RootLock&& o) noexcept;
  RootLock& operator=(RootLock&& o) noexcept;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  ~RootLock();

  // Names this process as the holder; handingOver marks a restart under way.
  Status writeHolder(bool handingOver);

 private:
  RootLock(std::intptr_t handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
  static void release(std::intptr_t handle) noexcept;
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // the descriptor or the HANDLE
  fs::path path_;
};

}  // namespace vq::platform
