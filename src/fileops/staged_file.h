#pragma once
// A file written piece by piece (an upload, a download, an archive entry)
// that appears at its destination only when it is complete: the bytes go to
// a hidden temporary file first, which commit() gives its mode and renames
// over the destination. Dropping an uncommitted file removes the temporary
// one, so a failure on any way out leaves the destination as it was.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/file_place.h"
#include "platform/folder.h"
#include "util/error.h"

namespace vq::fileops {

namespace fs = std::filesystem;

class StagedFile {
 public:
  // The temporary file is created in stagingDir (the destination's own
  // folder when empty), which must exist. Errors carry the system's reason
  // and name the destination, never the temporary file.
  static Result<StagedFile> create(const fs::path& dest, const fs::path& stagingDir = {});
  // The same, staged in an open folder (the top of an extraction, for
  // thousands of files) and put in place with commitIn.
  static Result<StagedFile> createIn(std::shared_ptr<const platform::Folder> staging,
                                     const fs::path& dest);

  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  Status write(std::string_view data);
  std::uint64_t size() const { return size_; }
  const fs::path& dest() const { return dest_; }
  // Another destination on the same file system (where a link standing at
  // the first one leads).
  void redirect(fs::path dest) { dest_ = std::move(dest); }

  // Closes the temporary file and puts it in the destination's place with
  // placeStagedFile: a new file gets mode (0644 by default: never writable
  // by others), an existing one keeps its mode, owner, group and links.
  Status commit(fs::perms mode = fs::perms(0644),
                platform::Durability durability = platform::Durability::kSynced);
  // commit relative to folder, the open folder that holds dest, for a file
  // of createIn: the system resolves no path. A link standing at dest fails
  // with the kind kLinkStands and leaves the file staged, closed (redirect
  // and commit then write through it).
  Status commitIn(const platform::Folder& folder, fs::perms mode, platform::Durability durability);
  // Removes the temporary file now.
  void discard();

 private:
  StagedFile() = default;
  Status flush();
  Status named(Status st) const;
  template <class Create>
  static Result<StagedFile> createWith(const fs::path& dest, const fs::path& dir, Create create);
  fs::path dest_;
  fs::path temp_;
  std::shared_ptr<const platform::Folder> staging_;  // where temp_ is, for commitIn
  std::optional<platform::NewFile> out_;
  std::string pending_;  // small writes gathered into one system call
  std::uint64_t size_ = 0;
};

// A temporary file of its own in folder, named prefix + random part +
// suffix ("vqphp-3f9a0c1d.zip"), created empty; removed when the object
// ends.
class TempFile {
 public:
  static Result<TempFile> create(const fs::path& folder, std::string_view prefix,
                                 std::string_view suffix);
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const fs::path& path() const { return path_; }

 private:
  TempFile() = default;
  fs::path path_;
};

// Eight random lower-case hex digits.
std::string randomHex8();

// Whether name is a StagedFile's temporary (".vq-" eight hex digits
// ".part"): listings leave these out, start-up removes them.
bool isStagingName(std::string_view name);

// Removes the temporaries that a process ended in the middle of an upload
// or an extraction left in the folder and its subfolders (links not
// followed). For start-up, before anything stages files there.
void removeStagedLeftoversUnder(const fs::path& dir);

}  // namespace vq::fileops
