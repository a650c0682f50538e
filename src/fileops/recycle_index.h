#pragma once
// The order of the bin's entries kept between looks, so that a page of a
// bin of many entries reads neither the folder nor more records than it
// shows. One index for the process (the bin last listed): the panel has one
// root; a look at another bin replaces it.
//
// The index is trusted only while the bin folder's change time is the one
// it was built or last changed at: whatever anyone else does in the folder
// (a shell, another copy of the panel) changes that time, and the next look
// lists the folder again. The panel's own changes keep it current: each
// one reads the time before it starts and after it ends (beginBinChange,
// endBinChange) under the bin's lock. A change by someone else that falls
// into the same tick of the file system's clock as the end of the panel's
// own is seen at the folder's next change.
//
// Its lock is taken under the bin's lock and nothing is taken under it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vq::fileops {

// The most entries the index keeps (about 64 bytes each). A larger bin is
// listed at every look, as without an index.
inline constexpr std::size_t kMaxIndexedEntries = 1'000'000;

// Newest first: an identifier begins with its nanoseconds since 1970, so a
// longer one is later, and of the same length the greater.
bool newerRecycleID(std::string_view a, std::string_view b);

// The bin folder's change time, empty when it cannot be read.
using BinStamp = std::optional<std::chrono::system_clock::time_point>;
BinStamp binStamp(const std::filesystem::path& bin);

struct IndexedPage {
  int64_t total = 0;
  std::vector<std::string> ids;  // the page's identifiers, newest first
};

// The identifiers skip .. skip+count of the bin, when the index holds it
// and the folder has not changed since.
std::optional<IndexedPage> indexedPage(const std::filesystem::path& bin, std::size_t skip,
                                       std::size_t count);

// Keeps ids (every entry with its item and record, newest first) as read
// by a listing that began at stamp (read before the folder was). Kept only
// when the folder still has that stamp and it lies far enough in the past
// that nothing written in the same clock tick can hide behind it; else the
// next look lists again.
void keepBinIndex(const std::filesystem::path& bin, BinStamp stamp,
                  std::chrono::system_clock::time_point stampReadAt, std::vector<std::string> ids);

// Keeps a listing's order however recently the folder changed; a test
// that waits for the file system's clock to move on before it changes the
// folder behind the panel's back needs no two-second pause.
void keepRecentListingsForTest(bool keep);

// A change the panel makes to a bin, made while one lives (under the bin's
// lock). Its end applies the change to the index when the index was
// current as the change began, else forgets the index.
class BinChange {
 public:
  explicit BinChange(std::filesystem::path bin);
  ~BinChange();
  BinChange(const BinChange&) = delete;
  BinChange& operator=(const BinChange&) = delete;

  // The entry id now has both its item and its record.
  void added(std::string id) { added_.push_back(std::move(id)); }
  // The entry id (item or record) has gone.
  void removed(std::string id) { removed_.push_back(std::move(id)); }
  // Everything went: the index is dropped and its memory given back.
  void cleared() { cleared_ = true; }

 private:
  std::filesystem::path bin_;
  BinStamp before_;
  bool cleared_ = false;
  std::vector<std::string> added_;
  std::vector<std::string> removed_;
};

}  // namespace vq::fileops
