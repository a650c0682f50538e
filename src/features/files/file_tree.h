#pragma once
// The file manager's operations on the tree under the root folder:
// listing, new folders, renaming, deletion into the recycle bin, pasting
// copied or cut items, and the places uploads go.
//
// Every path arrives as the page sends it (root-relative, '/' or '\') and
// passes through fsPath, so nothing reaches outside the root, by its text
// or through a symbolic link: items that are renamed, moved or deleted are
// taken as they stand (a link is moved, never what it points to), folders
// that are read or written into must lead to a place inside the root.
//
// The operations keep no state and take no lock; concurrent requests meet
// only at the file system. Failures carry the answer's status and message.

#include <chrono>
#include <climits>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileops/staged_file.h"
#include "platform/folder.h"
#include "util/error.h"

namespace vq::features::files {

namespace fs = std::filesystem;

struct FileError {
  int status = 500;
  std::string message;
};
template <class T>
using FileResult = std::expected<T, FileError>;

// The refusal of a name to save or upload under (folders and archives
// have their own).
inline constexpr std::string_view kBadName = "文件名不合法";

inline std::unexpected<FileError> refuse(int status, std::string message) {
  return std::unexpected<FileError>(FileError{status, std::move(message)});
}

// A failure (500) of an operation on a path, after what: a folder on the
// way down that is a link (site code may have swapped it in) is named as
// such; anything else gives its cause.
std::unexpected<FileError> refuseFailed(std::string_view what, const Error& cause);

// The page path as an absolute path under the root (fsPath's answer), or
// 400 "非法路径". keepFinalLink for the item an operation renames, moves or
// deletes: a link there is taken as it stands.
FileResult<fs::path> confinedPath(const fs::path& root, std::string_view pagePath,
                                  bool keepFinalLink = false);

// confinedPath for a path whose missing elements a route creates or
// writes: 400 badName when the system would store one of its names under
// another (a stream, a device, trailing dots; bytes that are not UTF-8).
FileResult<fs::path> confinedNewPath(const fs::path& root, std::string_view pagePath,
                                     std::string_view badName);

// Local time as the listing and the reader show it: "2024-05-01 09:30"
// (withSeconds: "2024-05-01 09:30:15").
std::string localFileTime(std::chrono::system_clock::time_point t, bool withSeconds);

// One item of a listed folder, as small as it can be held: a folder of
// 200,000 items is held whole while it is ordered. The answer's other
// fields (path, kind, ext, the time as text) are made as it is written.
struct ListedItem {
  std::string name;  // as the folder holds it
  bool dir = false;
  bool link = false;  // a symbolic link (or junction) itself
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
};

struct Paging {
  int64_t page = 1;
  int64_t size = 20;
};

// A page below 1 counts as 1; a size outside 1..500 as 20.
Paging normalPaging(int64_t page, int64_t size);

struct FolderListing {
  // The folder listed, held: the links' targets are read from it.
  std::optional<platform::Folder> folder;
  std::string path;               // root-relative (pagePath), empty for the root
  std::string absPath;            // the folder as the system spells it
  std::string parent;             // "." above a folder in the root, empty for the root
  std::vector<ListedItem> items;  // the page asked for, or all
  int64_t total = 0;              // all items, before paging
};

// Appends the listing entry of item as a JSON object, its keys in this
// order: name (to show: a name that is not UTF-8 read as GBK, and then
// nameEncoding "gbk" after it), path (pagePath spelling, so that every
// entry can be named again), dir, size, modTime (local time to the
// minute), kind, ext, and for a link link true and linkTarget. Times
// of one minute are formatted once: lastMinute and lastText keep the last.
struct EntryWriter {
  explicit EntryWriter(const FolderListing& l) : listing(l) {}
  const FolderListing& listing;
  std::int64_t lastMinute = INT64_MIN;
  std::string lastText;
  void append(std::string& out, const ListedItem& item);
};

// Items in name order (byte by byte), or newest first for order "time";
// one page of them when paging is given. Links are listed as links (their
// own size and time); an item whose details cannot be read is left out, as
// are the staging files of uploads and extractions in progress.
FileResult<FolderListing> listFolder(const fs::path& root, std::string_view pagePath,
                                     std::string_view order, std::optional<Paging> paging);

// The new folder name in the folder path, with any missing parents; an
// existing folder counts as made.
FileResult<void> makeFolder(const fs::path& root, std::string_view pagePath, std::string_view name);

// Renames in place; a file whose new name has no extension keeps its old
// one ("index.php" -> "home" gives "home.php"). Answers the new
// root-relative path.
FileResult<std::string> renameItem(const fs::path& root, std::string_view pagePath,
                                   std::string_view name);

// Into the recycle bin with that source label ("files" when empty), or for
// good when the item lies in the bin already. Answers the message.
FileResult<std::string> deleteItem(const fs::path& root, std::string_view pagePath,
                                   std::string_view source);

struct DeleteFailure {
  std::string path;  // as sent
  std::string message;
};

struct DeleteOutcome {
  int done = 0;
  int failed = 0;
  std::vector<DeleteFailure> failures;  // the first kMaxDeleteFailures of them
};
inline constexpr std::size_t kMaxDeleteFailures = 100;

// deleteItem for each path in turn, in one pass: a failed item is counted
// and the rest go on; stopAsked true ends the pass early. The bin's records
// are synced once at the end, before the answer. 400 "未选择要删除的项" for
// no paths; when nothing could be deleted, the first item's failure.
FileResult<DeleteOutcome> deleteItems(const fs::path& root, const std::vector<std::string>& paths,
                                      std::string_view source,
                                      const std::function<bool()>& stopAsked);

struct PasteResult {
  std::string message;
  std::string target;  // the destination, root-relative ("." for the root)
};

// op "copy" or "cut", each item in turn into the destination folder; the
// first failure ends it, what was done before stays done.
FileResult<PasteResult> pasteItems(const fs::path& root, std::string_view op,
                                   const std::vector<std::string>& paths, std::string_view dest);

// The folder an upload goes to, made with its missing parents.
FileResult<fs::path> uploadFolder(const fs::path& root, std::string_view pagePath);

struct UploadTarget {
  std::string name;                                // the browser's name cut to its last element
  fileops::StagedFile file;                        // staged in the folder until it is complete
  std::shared_ptr<const platform::Folder> folder;  // held from the root down
};

// Where one part of an upload goes; none for a part whose name is nothing
// to save under ("", ".", ".."). A name with a NUL byte is refused. A link
// standing at the name is never written through: 400 with linkRefusal.
FileResult<std::optional<UploadTarget>> beginUpload(const fs::path& root, const fs::path& folder,
                                                    std::string_view browserName);
// Puts the complete file in its place relative to the held folder; a link
// planted there meanwhile is refused as beginUpload refuses it.
FileResult<void> finishUpload(UploadTarget& target);

// The refusal to write through the link name of folder, naming where it
// leads.
std::string linkRefusal(const platform::Folder& folder, const fs::path& name);

}  // namespace vq::features::files
