#pragma once
// A folder held open while many files are made in it, placed in it or
// copied out of it (an extraction, a copied tree): on POSIX the system
// resolves the folder's path once instead of once per file, and a link put
// in the folder's place afterwards does not lead those files elsewhere.
// Windows keeps the folder's path and works by path behind the same calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/links.h"
#include "util/error.h"

namespace vq::platform {

namespace fs = std::filesystem;

class Folder {
 public:
  // The folder at path; a link standing at path itself is refused (ELOOP),
  // as is anything but a folder.
  static Result<Folder> open(const fs::path& path);
  // The folder name (one element) inside this one, on the same terms.
  Result<Folder> openChild(const fs::path& name) const;

  // The way down from a folder the panel trusts (the root, named by the
  // administrator and opened as its path says) to path below it: each
  // element is reached from the folder held open before it, and a link
  // anywhere on the way, or an element that is no folder, is refused
  // (ELOOP, ENOTDIR), so a folder that site code swaps for a link at any
  // moment leads nowhere else. path must lie under root by its text
  // (path == root gives the root). kMake makes missing folders (0755, the
  // owner of the folder they are made in, as makeChild does).
  // A refusal for a link (or a file) on the way has the kind kLinkOnWay.
  enum class Missing { kFail, kMake };
  static constexpr std::string_view kLinkOnWay = "link_on_way";
  static Result<Folder> reach(const fs::path& root, const fs::path& path,
                              Missing missing = Missing::kFail);
  // The folder that holds path, reached so; the entry itself is then
  // named by path.filename() relative to it, and never followed.
  static Result<Folder> reachParent(const fs::path& root, const fs::path& path,
                                    Missing missing = Missing::kFail);
  // The folder rel (plain elements, no "..") below this one, reached as
  // reach() does.
  Result<Folder> reachBelow(const fs::path& rel, Missing missing = Missing::kFail) const;
  // Makes reachBelow take the walk of one element at a time, as on a
  // kernel without openat2, so that tests cover both ways.
  static void setWholePathCallForTest(bool use);

  Folder(Folder&& o) noexcept;
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The path it was opened by, for messages and for Windows' calls.
  const fs::path& path() const { return path_; }

  // The kind of the entry name (one element) itself, a link not followed.
  EntryKind kindOf(const fs::path& name) const;
  // What the system records for the entry name (one element) itself, as
  // entryInfo gives it for a path: a link is described, never followed.
  Result<EntryInfo> infoOf(const fs::path& name) const;

  // The entries, without "." and "..", in the order the system gives them;
  // each kind as kindOf gives it.
  struct Entry {
    fs::path name;
    EntryKind kind;
  };
  Result<std::vector<Entry>> list() const;
  // The entries of the folder at path, or of the one a link standing there
  // leads to, as list() gives them: a listing by path that reaches any
  // depth (the C++ library's iterator on Windows stops at MAX_PATH).
  static Result<std::vector<Entry>> listPath(const fs::path& path);
  // Makes the folder name (one element) inside this one with exactly the
  // permission bits mode (the umask does not narrow them; Windows keeps
  // none); anything standing there already is left as it is, for openChild
  // to accept or refuse.
  // When the process runs as root, a folder it makes takes this folder's
  // owner and group: what the panel makes in a site stays the site's.
  Status makeChild(const fs::path& name, fs::perms mode = fs::perms(0755)) const;

  // Renames the entry name (one element) of this folder to toName in the
  // folder to, relative to both (rename(2): a file at toName is replaced,
  // an empty folder too). Windows renames by the two paths.
  Status renameEntry(const fs::path& name, const Folder& to, const fs::path& toName) const;

  // Where the link name (one element) leads, as the link stores it.
  Result<fs::path> linkTargetOf(const fs::path& name) const;
  // Makes the link name (one element, nothing standing there) to target.
  Status makeLink(const fs::path& name, const fs::path& target) const;

  // Removes the entry name (one element) itself: an empty folder when kind
  // is kDir, else the file or the link, never what a link leads to. An
  // entry that is no longer of that kind fails (ENOTDIR, EISDIR) and stays.
  Status removeEntry(const fs::path& name, EntryKind kind) const;

  // The descriptor on POSIX, the handle's place holder on Windows (unused).
  std::intptr_t handle() const { return handle_; }
  // Who owns the folder (POSIX; zeros on Windows): a new file placed in it
  // by root takes this owner. made is the group the system gives a file
  // this process makes in it (the folder's own when it has the set-group
  // bit), so that a change to what a file has already can be left out.
  struct Owner {
    std::uint32_t user = 0;
    std::uint32_t group = 0;
    std::uint32_t made = 0;
  };
  const Owner& owner() const { return owner_; }

 private:
  // Opens name relative to the folder dir (the process's working folder
  // when kClosed); path is what messages call it.
  static Result<Folder> openAt(std::intptr_t dir, const fs::path& name, fs::path path);
  // The root of a way down, as its path leads (links followed).
  static Result<Folder> openTrusted(const fs::path& path);
  // reachBelow one element at a time: where the system has no call that
  // resolves a whole path without links.
  Result<Folder> walkBelow(const fs::path& rel, Missing missing) const;
  static void closeHandle(std::intptr_t handle) noexcept;
  Folder(std::intptr_t handle, fs::path path, Owner owner)
      : handle_(handle), path_(std::move(path)), owner_(owner) {}
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  fs::path path_;
  Owner owner_;
};

// A regular file of an open folder, opened for reading by its name (one
// element) relative to the folder: a link standing there is refused, and so
// is a device or a pipe (which would never end), so that a tree read by
// open folders reads nothing elsewhere. Windows opens it by path after the
// same look. Closed when the object ends.
inline constexpr std::string_view kNotRegular = "not_regular";
class FileReader {
 public:
  // Fails with the kind kNotRegular for a link, a device, a pipe or a
  // socket.
  static Result<FileReader> openIn(const Folder& folder, const fs::path& name);

  FileReader(FileReader&& o) noexcept;
  FileReader& operator=(FileReader&& o) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Up to n bytes into buf; 0 at the end of the file.
  Result<std::size_t> read(char* buf, std::size_t n);
  // The next read starts offset bytes from the start (ranges of a file
  // served in parts).
  Status seek(std::uint64_t offset);

  // What the system recorded for the file when it was opened.
  std::uint64_t size() const { return size_; }
  fs::perms mode() const { return mode_; }
  std::chrono::system_clock::time_point modTime() const { return modTime_; }
  // As EntryInfo::changeTime.
  std::chrono::system_clock::time_point changeTime() const { return changeTime_; }
  const fs::path& path() const { return path_; }

 private:
  FileReader() = default;
  static void closeHandle(std::intptr_t handle) noexcept;
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // the descriptor, or the C library's FILE on Windows
  fs::path path_;
  std::uint64_t size_ = 0;
  fs::perms mode_ = fs::perms::none;
  std::chrono::system_clock::time_point modTime_;
  std::chrono::system_clock::time_point changeTime_;
};

// Removes every file below dir (in its subfolders too) whose name matches,
// relative to the folders held open and never through a link, so a folder
// swapped for one meanwhile leads nowhere. A sweep of leftovers: what
// cannot be read or removed is passed over.
void removeFilesBelow(const fs::path& dir, const std::function<bool(std::string_view)>& matches);

}  // namespace vq::platform
