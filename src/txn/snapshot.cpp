#include "txn/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "platform/file.h"
#include "platform/known_file.h"
#include "platform/links.h"
#include "platform/path_text.h"

namespace vq::txn {

namespace {

std::filesystem::perms permsOf(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return ec ? std::filesystem::perms(0644) : st.permissions() & std::filesystem::perms::mask;
}

Status removeFile(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(platform::sysErrorText("remove", path, ec));
  }
  return ok();
}

Status putBack(const std::filesystem::path& path, const std::string& data,
               std::filesystem::perms perms) {
  if (auto now = platform::readFile(path); now && *now == data && permsOf(path) == perms)
    return ok();
  return platform::writeFileAtomic(path, data, perms);
}

void keepFirst(Status& first, Status next) {
  if (first && !next) first = std::move(next);
}

// Links (junctions on Windows too) are neither kept nor written through,
// pipes and devices never read.
bool plainFile(const std::filesystem::path& path) {
  std::error_code ec;
  return platform::entryKind(path) == platform::EntryKind::kFile &&
         std::filesystem::is_regular_file(path, ec);
}

// Nothing stands at path: it is missing, or a file stands where one of its
// folders should be.
bool nothingThere(const std::filesystem::path& path, const Error& err) {
  if (err.is(platform::kNotFound)) return true;
  for (std::filesystem::path p = path.parent_path(); p.has_relative_path(); p = p.parent_path()) {
    const platform::EntryKind kind = platform::entryKind(p);
    if (kind != platform::EntryKind::kMissing) return kind == platform::EntryKind::kFile;
  }
  return false;
}

// The bytes of the files of each folder as a snapshot last read them, keyed
// by the folder's path, which holds the root: test servers of one process
// share it.
struct FolderCache {
  std::mutex mu;
  std::unordered_map<std::string, std::unordered_map<std::string, platform::KnownFile>>
      folders;  // GUARDED_BY(mu)
};
FolderCache& folderCache() {
  static FolderCache cache;
  return cache;
}

void takeFolderFiles(FileSnapshot& snap) {
  FolderCache& cache = folderCache();
  std::unordered_map<std::string, platform::KnownFile> seen;
  std::unordered_map<std::string, platform::KnownFile> known;
  {
    std::lock_guard lock(cache.mu);
    known = std::move(cache.folders[platform::pathToUtf8(snap.path)]);
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(snap.path, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Links (junctions on Windows too) are neither kept nor written
    // through, pipes and devices never read.
    auto info = platform::entryInfo(it->path());
    if (!info || !info->isRegular) continue;
    std::string name = platform::pathToUtf8(it->path().filename());
    std::string data;
    if (auto at = known.find(name); at != known.end() && at->second.unchanged(*info)) {
      data = std::move(at->second.data);
    } else {
      auto read = platform::readFile(it->path());
      if (!read) return;  // not taken
      data = std::move(*read);
    }
    snap.files.push_back({name, data, info->perms});
    if (auto settled = platform::KnownFile::ifSettled(*info, std::move(data))) {
      seen.emplace(std::move(name), std::move(*settled));
    }
  }
  snap.taken = !ec;
  std::lock_guard lock(cache.mu);
  cache.folders[platform::pathToUtf8(snap.path)] = std::move(seen);
}

// The regular files directly inside dir that the snapshot does not name.
std::vector<std::filesystem::path> newFiles(const FileSnapshot& snap) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(snap.path, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!plainFile(it->path())) continue;
    const std::string name = platform::pathToUtf8(it->path().filename());
    bool known = std::any_of(snap.files.begin(), snap.files.end(),
                             [&](const FileSnapshot::File& f) { return f.name == name; });
    if (!known) out.push_back(it->path());
  }
  return out;
}

}  // namespace

FileSnapshot takeSnapshot(const Touched& what) {
  FileSnapshot snap;
  snap.path = what.path;
  snap.keep = what.keep;
  const auto info = platform::entryInfo(what.path);
  if (!info) {
    // Absent (or not even its folder can be read): an undo removes what
    // appears there.
    snap.taken = nothingThere(what.path, info.error());
    return snap;
  }
  snap.existed = true;
  snap.isFolder = info->isDir;
  switch (what.keep) {
    case Keep::kFile: {
      auto data = platform::readFile(what.path);
      if (!data) return snap;  // a folder or an unreadable file: not taken
      snap.files.push_back({"", std::move(*data), permsOf(what.path)});
      snap.taken = true;
      break;
    }
    case Keep::kFolderFiles:
      // Something other than a folder stands there: nothing of it is
      // rewritten, so there is nothing to keep.
      if (!snap.isFolder) {
        snap.taken = true;
        break;
      }
      takeFolderFiles(snap);
      break;
    case Keep::kFolder:
      snap.taken = true;
      break;
  }
  return snap;
}

std::vector<std::filesystem::path> changedSince(const FileSnapshot& snap) {
  std::vector<std::filesystem::path> out;
  if (!snap.taken) return out;
  const auto differs = [](const fs::path& path, const std::string* was) {
    auto now = platform::readFile(path);
    if (!now) return was != nullptr || !now.error().is(platform::kNotFound);
    return was == nullptr || *now != *was;
  };
  switch (snap.keep) {
    case Keep::kFile:
      if (differs(snap.path, snap.existed ? &snap.files.front().data : nullptr)) {
        out.push_back(snap.path);
      }
      break;
    case Keep::kFolderFiles:
      if (snap.existed && !snap.isFolder) break;
      for (const auto& f : snap.files) {
        const std::filesystem::path p = snap.path / platform::pathFromUtf8(f.name);
        if (differs(p, &f.data)) out.push_back(p);
      }
      for (auto& extra : newFiles(snap)) out.push_back(std::move(extra));
      break;
    case Keep::kFolder:
      break;
  }
  return out;
}

Status restoreSnapshot(const FileSnapshot& snap) {
  if (!snap.taken) return ok();
  switch (snap.keep) {
    case Keep::kFile:
      if (!snap.existed) return removeFile(snap.path);
      return putBack(snap.path, snap.files.front().data, snap.files.front().perms);
    case Keep::kFolderFiles: {
      if (snap.existed && !snap.isFolder) return ok();
      Status first = ok();
      for (const auto& extra : newFiles(snap)) keepFirst(first, removeFile(extra));
      for (const auto& f : snap.files)
        keepFirst(first, putBack(snap.path / platform::pathFromUtf8(f.name), f.data, f.perms));
      if (!snap.existed) {
        std::error_code ec;
        std::filesystem::remove(snap.path,
                                ec);  // only when empty; subfolders keep it
      }
      return first;
    }
    case Keep::kFolder:
      if (!snap.existed) {
        std::error_code ec;
        std::filesystem::remove(snap.path, ec);
      }
      return ok();
  }
  return ok();
}

}  // namespace vq::txn
