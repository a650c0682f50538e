#include <string>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/process_extra.h"
#include "platform/root_lock.h"
#include "platform/win32/wide.h"

namespace vq::platform {

namespace {

// A byte far beyond the holder line is locked, so that others can still
// read the line while the lock is held.
constexpr DWORD kLockOffsetHigh = 1;

}  // namespace

Result<RootLock> RootLock::take(const fs::path& file, bool create) {
  const std::string name = win::fromWide(file.native());
  // Not inheritable (no security attributes): a component started later
  // must not keep the root locked after the panel has gone.
  HANDLE h = ::CreateFileW(win::systemPath(file).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    Error e(win::errorText("open", name, err));
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) e.kind = std::string(kNotFound);
    return fail(std::move(e));
  }
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    Error e(win::errorText("lock", name, err));
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) e.kind = std::string(kLockBusy);
    return fail(std::move(e));
  }
  return RootLock(reinterpret_cast<std::intptr_t>(h), file);
}

Status RootLock::writeHolder(bool handingOver) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  const std::string text = fmt::format("{}{}", currentProcessId(), handingOver ? " handover" : "");
  const std::string name = win::fromWide(path_.native());
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    return fail(win::errorText("write", name, ::GetLastError()));
  }
  DWORD written = 0;
  if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    return fail(win::errorText("write", name, ::GetLastError()));
  }
  return ok();
}

void RootLock::release(std::intptr_t handle) noexcept {
  if (handle != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace vq::platform
