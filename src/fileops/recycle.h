#pragma once
// The recycle bin: <root>/panel/recycle holds every deleted file or folder
// under its entry's identifier, beside the record <id>.json that says where
// it came from. File, website and Tomcat application deletion move into it;
// the recycle endpoints list, restore, purge and clear it.
//
// One lock (inside recycle.cpp) serialises every operation below that reads
// or changes a bin folder, so a listing or a clearing never meets a record
// that is half written. It may be taken under the configuration lock, and
// nothing is taken under it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fileops/files_paths.h"
#include "json/json.h"
#include "platform/file_place.h"
#include "util/error.h"

namespace vq::fileops {

namespace fs = std::filesystem;

// The record of one entry, written as compact JSON with its keys in the
// order of its field list.
struct RecycleItem {
  std::string id;
  std::string name;          // final element of the deleted path, as shown
  std::string originalPath;  // root-relative, '/' separators, no leading '/'
  bool isDir = false;
  int64_t size = 0;       // a file's size, or the sum of the files below a folder
  std::string deletedAt;  // local time, RFC 3339 with the zone offset
  std::string source;     // "files", "site", "tomcat" or a deletion request's label
};

void fields(json::Fields& f, RecycleItem& item);

fs::path recycleDir(const fs::path& root);
fs::path recycleItemPath(const fs::path& root, std::string_view id);
fs::path recycleMetaPath(const fs::path& root, std::string_view id);

// "<nanoseconds since 1970>_<6 hex digits>".
std::string genRecycleID();

// An identifier that names an entry directly inside the bin: not empty, no
// '/', '\' or NUL, not ending with a dot or a blank (so never "." or "..").
bool validRecycleID(std::string_view id);

// Local time as RFC 3339 with whole seconds and the offset ("Z" for UTC).
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// Moves the existing file, link or folder at abs into the bin and writes its
// record; answers the new identifier. origin is the root-relative path to
// record ('/' or '\', one leading '/' dropped), source the feature's label.
// Refuses the bin itself, every folder that contains it (the root, panel)
// and everything inside it, also when reached through a symbolic link.
// On an error no record exists and the item is where it was, except when
// the copy into the bin was complete and only removing the original failed:
// then the entry is kept with its record, so nothing is lost.
// With Durability::kLater the record is not synced on its own: a caller
// that moves many items syncs the bin once (syncFileSystemOf) before it
// answers. Pipes, sockets and devices inside a folder moved to another
// file system stay where they were and are named in leftBehind
// (movePath).
Result<std::string> moveToRecycle(const fs::path& root, const fs::path& abs,
                                  std::string_view origin, std::string_view source,
                                  platform::Durability durability = platform::Durability::kSynced,
                                  SpecialEntries* leftBehind = nullptr);

// Undoes a moveToRecycle that a change failing afterwards must not leave
// behind: the entry's item goes back to abs, where it came from, and its
// record is removed. On an error the entry stays in the bin as it was.
Status takeBackFromRecycle(const fs::path& root, std::string_view id, const fs::path& abs);

// True when path is the bin folder or lies below it (lexically, or where it
// leads on disk through links before its final element).
bool isInRecycle(const fs::path& root, const fs::path& path);

// True when path is the bin folder or a folder that holds it (the root,
// panel), lexically or where it leads on disk through links before its
// final element: moving it into the bin would move the bin into itself.
bool holdsRecycle(const fs::path& root, const fs::path& path);

struct RecyclePage {
  std::vector<RecycleItem> items;  // newest first
  int64_t total = 0;
  int64_t page = 1;
  int64_t size = 20;
};

// One page of the bin. page < 1 reads as 1, size < 1 as 20 and one above
// 1,000 as 1,000. The entries are told and ordered by their names alone and
// only the page's records are read, without the bin's lock: a deletion
// never waits for a listing. The order is kept between looks
// (recycle_index.h), so the folder is listed again only after something
// besides the panel changed it. Records whose item has gone are deleted on
// the way. The error is the cause alone.
Result<RecyclePage> listRecycle(const fs::path& root, int64_t page, int64_t size);

struct RecycleFailure {
  std::string id;
  std::string reason;
};

struct RecycleOutcome {
  int done = 0;
  std::vector<RecycleFailure> failures;
  // "<id>: <reason>; " for every failure, in the order given.
  std::string failureText() const;
};

// Restores each entry to its place of origin, or beside it as name(n).ext
// when the place is taken. A failed entry stays in the bin as it was.
RecycleOutcome restoreRecycle(const fs::path& root, const std::vector<std::string>& ids);

// Deletes each entry for good. Invalid identifiers are skipped and neither
// counted nor reported; an item that is already gone counts.
RecycleOutcome purgeRecycle(const fs::path& root, const std::vector<std::string>& ids);

// Removes everything inside the bin (the folder stays). done is the number
// of records removed with their items; an entry whose item could not be
// removed (wholly) is a failure named by its identifier and keeps its
// record, and so does a stray file by its name. The error (the bin could
// not be read) is the cause alone.
Result<RecycleOutcome> clearRecycle(const fs::path& root);

// The free destination for a restore: path itself, else name(1).ext up to
// name(9999).ext ("index(1).php", "site(1)", "my(1).data", "(1).htaccess").
Result<fs::path> uniqueRestorePath(const fs::path& path);

}  // namespace vq::fileops
