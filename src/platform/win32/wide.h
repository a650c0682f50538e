#pragma once
// Helpers shared by the Windows files of the platform layer: the panel
// speaks UTF-8 everywhere and converts to UTF-16 only at the system call.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace vq::platform::win {

std::wstring toWide(std::string_view text);
std::string fromWide(std::wstring_view text);

// The path as the system's file calls take it. A path too long for the
// system's usual reading (MAX_PATH, less the room CreateDirectoryW keeps
// for a short name) goes in the "\\?\" form, absolute and with its "."
// and ".." resolved first, which reaches the file system at any length
// whatever the long-path setting of the machine; a shorter one goes as it
// is, so that it is read as it always was. So does a path with an element
// that the usual reading takes for another name: it drops the dots and
// blanks at an element's end ("site." would be "site") and opens a device
// for a device name ("CON", "aux.txt"), so that an entry so named on disk
// (made by other means) is acted on as itself.
std::wstring systemPath(const std::filesystem::path& path);

// Whether the system reads the name (one element) as a device: CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, with any extension ("nul.txt").
bool deviceName(std::string_view name);

// Removes the file or the empty folder at path (in systemPath's form), its
// read-only attribute cleared first when that is what refuses it: what
// the panel removes for good (a bin entry) may hold such files, which a
// removal would otherwise fail on at every try. The attribute is put back
// when the removal fails anyway. The system's error code when it fails.
DWORD removeClearingReadOnly(const std::wstring& path, bool folder);

// The system's text for a Win32 error code, without the trailing line end.
std::string errorText(DWORD code);
// The same, looked up in a message module first (netmsg.dll holds the texts
// of the network management errors), then in the system's table.
std::string errorTextFrom(HMODULE module, DWORD code);
// "op path: reason", the shape of the POSIX side's errors.
std::string errorText(std::string_view op, std::string_view subject, DWORD code);

// A kernel handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace vq::platform::win
