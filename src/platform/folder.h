#pragma once
// A folder held open while many files are made in it, placed in it or
// copied out of it (an extraction, a copied tree): on POSIX the system
// resolves the folder's path once instead of once per file, and a link put
// in the folder's place afterwards does not lead those files elsewhere.
// Windows keeps the folder's path and works by path behind the same calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

  Folder(Folder&& o) noexcept;
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The path it was opened by, for messages and for Windows' calls.
  const fs::path& path() const { return path_; }

  // The kind of the entry name (one element) itself, a link not followed.
  EntryKind kindOf(const fs::path& name) const;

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
  // Calls found for every entry of the tree under the folder dir that is
  // not a folder (a link is passed as it stands, never followed), at any
  // depth and path length; folders that cannot be listed are passed over.
  static void forEachLeaf(const fs::path& dir,
                          const std::function<void(const fs::path&, EntryKind)>& found);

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
  static void closeHandle(std::intptr_t handle) noexcept;
  Folder(std::intptr_t handle, fs::path path, Owner owner)
      : handle_(handle), path_(std::move(path)), owner_(owner) {}
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  fs::path path_;
  Owner owner_;
};

}  // namespace vq::platform
