#pragma once
// What a change is about to overwrite, kept in memory so that a change that
// fails part-way can put the disk back as it was, byte for byte.
//
// Snapshots hold whole files: take them of the panel's own generated files
// and of single files a feature writes, never of a folder of user data.

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"

namespace vq::txn {

namespace fs = std::filesystem;

// How much of a path a snapshot keeps.
enum class Keep {
  kFile,         // the file's bytes and mode, or that it was absent
  kFolderFiles,  // the regular files directly inside a folder (not its
                 // subfolders)
  kFolder,       // only whether the folder existed; it is removed when it did not and
                 // is empty
};

struct Touched {
  fs::path path;
  Keep keep = Keep::kFile;
};

struct FileSnapshot {
  struct File {
    std::string name;  // below the folder for kFolderFiles, empty for kFile
    std::string data;
    fs::perms perms = fs::perms(0644);
  };
  fs::path path;
  Keep keep = Keep::kFile;
  // False when the path could not be read (it exists but is no file, say);
  // restoring such a snapshot does nothing.
  bool taken = false;
  bool existed = false;
  bool isFolder = false;
  std::vector<File> files;
};

FileSnapshot takeSnapshot(const Touched& what);
inline FileSnapshot takeSnapshot(const fs::path& file) {
  return takeSnapshot(Touched{file, Keep::kFile});
}

// The files below the snapshot's path whose bytes are no longer what it
// saw: rewritten, created or removed since. Nothing for a snapshot that was
// not taken or of a kFolder.
std::vector<fs::path> changedSince(const FileSnapshot& snap);

// Puts the path back as the snapshot saw it: a file rewritten (only when it
// differs) or removed when it was absent; a folder's regular files
// rewritten and the ones that appeared since removed. The first failure is
// given after every other part has been tried.
Status restoreSnapshot(const FileSnapshot& snap);

}  // namespace vq::txn
