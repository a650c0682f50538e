#pragma once
// The one place where the panel writes whole files. Every writer goes
// through writeFileAtomic so a crash or a full disk never leaves a cut-off
// file: the data goes to a temporary file in the same folder, is flushed,
// gets its final mode and is renamed over the destination.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/error.h"

namespace vq {
namespace fs = std::filesystem;
}  // namespace vq

namespace vq::platform {

class Folder;

// Kind tag of the error returned when a file or folder does not exist.
inline constexpr std::string_view kNotFound = "not_found";

// Writes data to path atomically with the given permission bits (0644 for
// the panel's own files, 0600 for secrets). The folder must exist.
Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode);

// Writes data over an existing file atomically, as writeFileAtomic does,
// keeping the file's permission bits and, on POSIX, its owner and group: a
// system file (the account store) stays readable to exactly whom it was.
Status replaceFileAtomic(const fs::path& path, std::string_view data);

// The temporary sibling that writeFileAtomic writes first: path followed by
// ".tmp-" and 16 lower-case hexadecimal digits.
fs::path atomicTempPath(const fs::path& path);

// Removes the temporaries of writeFileAtomic for path that a process ended
// in the middle of a save left beside it. For start-up, before anything
// writes path; other files of the folder are left alone.
void removeStaleTempFiles(const fs::path& path);

// Kind tag of the error of NewFile::create when the name is taken.
inline constexpr std::string_view kExists = "exists";

// A file that this process creates for writing: it must not exist yet, by
// any kind of entry (a link standing at the path is never written through).
// The bytes go straight to the system, unbuffered: write in large pieces.
// Only the owner may read it until close() gives it its mode. Closed (and
// kept) when the object ends if close() was not called.
class NewFile {
 public:
  static Result<NewFile> create(const fs::path& path);
  // The same, as name (one element) inside the open folder.
  static Result<NewFile> createIn(const platform::Folder& folder, const fs::path& name);

  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  Status write(std::string_view data);
  // Gives the file its permission bits (the umask does not narrow them;
  // Windows keeps only whether the owner may write) and closes it.
  Status close(fs::perms mode = fs::perms(0644));
  // Hands the open descriptor (or HANDLE) over to the platform layer's own
  // calls on the file, which close it; kClosed when closed already.
  std::intptr_t release() { return std::exchange(handle_, kClosed); }
  static constexpr std::intptr_t kClosed = -1;
  const fs::path& path() const { return path_; }

 private:
  NewFile(std::intptr_t handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
  static void closeHandle(std::intptr_t handle) noexcept;
  std::intptr_t handle_ = kClosed;  // the descriptor or the HANDLE
  fs::path path_;
};

// Reads a whole file. A missing file gives an error of kind kNotFound.
Result<std::string> readFile(const fs::path& path);

// Appends data to path, creating it with the given mode when missing.
Status appendFile(const fs::path& path, std::string_view data, fs::perms mode);

// Creates a folder and its parents with mode 0755; existing folders are fine.
Status makeDirs(const fs::path& path);

// makeDirs, then the last folder closed to all but its owner (0700, an
// existing one too): what it holds (task scripts, their run logs) is
// nobody else's to read. A link in its place is refused. Windows: makeDirs.
Status makePrivateDirs(const fs::path& path);

// Narrows an existing file to its owner (0600) without following a link;
// for files that an earlier version created readable to all. A missing file
// is no error. Windows does nothing.
Status restrictFile(const fs::path& path);

// What the system records for the entry at a path itself: a symbolic link
// is described, never followed (its size is that of the link). A missing
// entry gives an error of kind kNotFound.
struct EntryInfo {
  bool isDir = false;
  bool isLink = false;
  bool isRegular = false;  // a plain file: no folder, link, device or pipe
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modTime;
  // When the entry last changed in any way (its bytes, mode or times), which
  // no program can set back (POSIX); the modification time on Windows.
  std::chrono::system_clock::time_point changeTime;
  // The permission bits; Windows keeps only the read-only attribute, given
  // as the C runtime gives it (0444, else 0666; folders 0777).
  fs::perms perms = fs::perms::none;
};
Result<EntryInfo> entryInfo(const fs::path& path);
// The same for the entry that path leads to: a link is followed.
Result<EntryInfo> targetInfo(const fs::path& path);

// Kind tag of the error of a rename or a placement from one file system
// (volume) to another, which only a copy can do.
inline constexpr std::string_view kCrossDevice = "cross_device";

// Renames the entry at from to to, as rename(2) does (a file standing at
// to is replaced). A new name that differs from the old only in letter
// case, which Windows reads as the same entry, goes through a temporary
// name beside it. Across file systems it fails with the kind kCrossDevice.
Status renameEntry(const fs::path& from, const fs::path& to);

// The text of errno-style failures ("open /x: No such file or directory").
std::string sysErrorText(std::string_view op, const fs::path& path, int err);
// The same for a failure the C++ library reported, in the words of the
// code's own kind: on Windows the library gives the system's error codes
// as well as the C runtime's errno values, which share their numbers.
std::string sysErrorText(std::string_view op, const fs::path& path, const std::error_code& ec);

}  // namespace vq::platform
