#include "fileops/recycle_index.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/file.h"
#include "platform/memory.h"

namespace vq::fileops {

namespace {

// How long a folder must have stood unchanged before a listing of it is
// kept: longer than the coarsest clock tick of the file systems a root may
// sit on (two seconds), so a change in the tick the stamp was read in
// shows as a later stamp.
constexpr auto kSettled = std::chrono::seconds(2);
std::atomic<bool> keepRecentListings{false};
// Past this many entries, dropping the index gives its memory back.
constexpr std::size_t kManyEntries = 10000;

struct Index {
  std::filesystem::path bin;
  BinStamp stamp;  // empty: nothing kept
  // Oldest first, so that the entries the panel moves in (the newest)
  // are appended rather than inserted.
  std::vector<std::string> ids;
};

std::mutex indexMutex;
Index index;  // GUARDED_BY(indexMutex)

void dropIndexLocked() {
  const bool many = index.ids.size() > kManyEntries;
  index = Index{};
  if (many) platform::releaseFreeMemory();
}

bool olderID(const std::string& a, const std::string& b) {
  return newerRecycleID(b, a);
}

bool currentLocked(const std::filesystem::path& bin, const BinStamp& stamp) {
  return index.stamp && stamp && index.bin == bin && *index.stamp == *stamp;
}

}  // namespace

bool newerRecycleID(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

BinStamp binStamp(const std::filesystem::path& bin) {
  auto info = platform::entryInfo(bin);
  if (!info || !info->isDir) return std::nullopt;
  return info->changeTime;
}

std::optional<IndexedPage> indexedPage(const std::filesystem::path& bin, std::size_t skip,
                                       std::size_t count) {
  std::lock_guard<std::mutex> lock(indexMutex);
  if (!currentLocked(bin, binStamp(bin))) return std::nullopt;
  IndexedPage page;
  page.total = static_cast<int64_t>(index.ids.size());
  if (skip < index.ids.size()) {
    const std::size_t end = skip + std::min(count, index.ids.size() - skip);
    const auto newest = index.ids.rbegin();
    page.ids.assign(newest + static_cast<std::ptrdiff_t>(skip),
                    newest + static_cast<std::ptrdiff_t>(end));
  }
  return page;
}

void keepBinIndex(const std::filesystem::path& bin, BinStamp stamp,
                  std::chrono::system_clock::time_point stampReadAt, std::vector<std::string> ids) {
  std::lock_guard<std::mutex> lock(indexMutex);
  dropIndexLocked();
  if (!stamp || ids.size() > kMaxIndexedEntries) return;
  if (!keepRecentListings && stampReadAt - *stamp < kSettled) return;
  if (binStamp(bin) != stamp) return;
  index.bin = bin;
  index.stamp = stamp;
  index.ids = std::move(ids);
  std::reverse(index.ids.begin(), index.ids.end());
}

void keepRecentListingsForTest(bool keep) {
  keepRecentListings = keep;
}

BinChange::BinChange(std::filesystem::path bin) : bin_(std::move(bin)), before_(binStamp(bin_)) {}

BinChange::~BinChange() {
  std::lock_guard<std::mutex> lock(indexMutex);
  if (index.bin != bin_) return;
  if (cleared_ || !currentLocked(bin_, before_)) {
    dropIndexLocked();
    return;
  }
  const auto at = [](const std::string& id) {
    return std::lower_bound(index.ids.begin(), index.ids.end(), id, olderID);
  };
  // One erase each for a few; one pass over the index for many (a purge
  // of thousands).
  if (removed_.size() <= 8) {
    for (const auto& id : removed_) {
      if (auto it = at(id); it != index.ids.end() && *it == id) index.ids.erase(it);
    }
  } else {
    std::sort(removed_.begin(), removed_.end(), olderID);
    std::erase_if(index.ids, [&](const std::string& id) {
      return std::binary_search(removed_.begin(), removed_.end(), id, olderID);
    });
  }
  for (auto& id : added_) {
    if (index.ids.size() >= kMaxIndexedEntries) {
      dropIndexLocked();
      return;
    }
    if (auto it = at(id); it == index.ids.end() || *it != id) index.ids.insert(it, std::move(id));
  }
  index.stamp = binStamp(bin_);
  if (!index.stamp) dropIndexLocked();
}

}  // namespace vq::fileops
