#pragma once
// Writing a new zip archive entry by entry, streamed: file contents are read
// in pieces that several threads deflate at once, and written to the
// archive in order, so memory stays a few mebibytes whatever the sizes.
// Entry names are UTF-8 and flagged so when they hold more than ASCII.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace vq::archive {

namespace fs = std::filesystem;

class ZipPacker {
 public:
  // Creates the archive file, which must not exist yet. With beneath (the
  // root both lie under), the archive's folder and each item's are reached
  // from it without following a link (platform::Folder::reach).
  static Result<ZipPacker> create(const fs::path& archive, const fs::path& beneath = {});

  ZipPacker(ZipPacker&&) noexcept;
  ZipPacker& operator=(ZipPacker&&) noexcept;
  // Closes the file without finishing the archive.
  ~ZipPacker();

  // Adds the item with everything below it, named by its path relative to
  // the folder that holds it: a folder as "name/" (stored, before its
  // contents, which follow in name order, each subfolder followed at once by
  // its own), a file by its bare name (deflated). Symbolic links, devices
  // and pipes met on the way are left out (leftOut names them), and so is
  // the archive itself. Answers whether the item itself went in. Errors
  // reading the tree or a file end it with their reason.
  Result<bool> addTree(const fs::path& item, const fs::path& beneath = {});

  // The names (as they would stand in the archive) of the links, devices
  // and pipes left out so far, in the order met.
  const std::vector<std::string>& leftOut() const;

  // Writes the central directory and closes the file.
  Status finish();

 private:
  struct State;
  explicit ZipPacker(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace vq::archive
