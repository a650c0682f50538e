#include "fileops/recycle.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>

#include "charset/charset.h"
#include "fileops/beneath.h"
#include "fileops/files_paths.h"
#include "fileops/recycle_index.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "platform/memory.h"
#include "platform/path_text.h"

namespace vq::fileops {

namespace {

// Guards every bin folder of the process: moving in, listing (which deletes
// stale records), restoring, purging and clearing.
std::mutex recycleMutex;
// Lets one look at a time list a bin whose index is not current: the
// others wait for its index rather than list the folder beside it. Taken
// before the bin's lock, never under it.
std::mutex listingMutex;

constexpr std::string_view kMetaSuffix = ".json";
// The most records one page reads (a few hundred kilobytes of answer).
constexpr int64_t kMaxPageSize = 1000;
// Past this many entries a listing gives its memory back to the system.
constexpr std::size_t kManyEntries = 10000;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t secondsOf(const std::tm& tm) {
  return daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                       static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The bytes of the files in a tree; links are neither counted nor followed.
int64_t treeSize(const std::filesystem::path& p) {
  switch (platform::entryKind(p)) {
    case platform::EntryKind::kFile: {
      const auto info = platform::entryInfo(p);
      return info && info->isRegular ? static_cast<int64_t>(info->size) : 0;
    }
    case platform::EntryKind::kDir: {
      int64_t total = 0;
      auto entries = platform::Folder::listPath(p);
      if (!entries) return 0;
      for (const auto& e : *entries) total += treeSize(p / e.name);
      return total;
    }
    default:
      return 0;
  }
}

std::string normaliseOrigin(std::string_view origin) {
  std::string s(origin);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  return s;
}

// The place on disk, with links resolved up to (not including) the final
// element; the lexical path when that fails.
std::filesystem::path whereOnDisk(const std::filesystem::path& p) {
  auto r = resolvePath(cleanPath(p), FinalLink::kKeep);
  return r ? *r : cleanPath(p);
}

std::filesystem::path binOnDisk(const std::filesystem::path& root) {
  auto r = resolvePath(cleanPath(recycleDir(root)), FinalLink::kFollow);
  return r ? *r : cleanPath(recycleDir(root));
}

// The bin folder, refused when it (or panel) is a link that leads out of
// the root: nothing is moved into, listed in or removed from a folder
// elsewhere.
Status binConfined(const std::filesystem::path& root) {
  if (auto confined = confineToRoot(root, recycleDir(root)); !confined) {
    return fail(confined.error());
  }
  return ok();
}

Status writeRecord(const std::filesystem::path& root, const RecycleItem& item,
                   platform::Durability durability = platform::Durability::kSynced) {
  const std::filesystem::path path = recycleMetaPath(root, item.id);
  const std::string text = json::write(json::encode(item));
  if (durability == platform::Durability::kSynced) {
    return platform::writeFileAtomic(path, text, static_cast<std::filesystem::perms>(0644));
  }
  // Staged and renamed into place as the atomic write does, the sync left
  // to the caller's one for the whole batch.
  const std::filesystem::path staged = platform::atomicTempPath(path);
  auto file = platform::NewFile::create(staged);
  if (!file) return fail(file.error());
  Status st = file->write(text);
  if (st) st = file->close();
  if (st)
    st = platform::placeStagedFile(staged, path, static_cast<std::filesystem::perms>(0644),
                                   durability);
  if (!st) {
    std::error_code ec;
    std::filesystem::remove(staged, ec);
  }
  return st;
}

Result<RecycleItem> readRecord(const std::filesystem::path& file) {
  auto text = platform::readFile(file);
  if (!text) return fail(text.error());
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  RecycleItem item;
  if (auto st = json::decode(*v, item); !st) return fail(st.error());
  return item;
}

// Removes what a failed copy left at a destination that was free before.
void removePartialCopy(const std::filesystem::path& p, const std::filesystem::path& root = {}) {
  static_cast<void>(root.empty() ? removeTree(p) : removeBeneath(root, p));
}

// movePath from root down (moveBeneath), or by the paths for an empty root:
// a folder the administrator configured outside the panel's root.
Status moveFrom(const std::filesystem::path& root, const std::filesystem::path& src,
                const std::filesystem::path& dst, SpecialEntries* skipped = nullptr) {
  return root.empty() ? movePath(src, dst, skipped) : moveBeneath(root, src, dst, skipped);
}

}  // namespace

void fields(json::Fields& f, RecycleItem& item) {
  f("id", item.id);
  f("name", item.name);
  f("originalPath", item.originalPath);
  f("isDir", item.isDir);
  f("size", item.size);
  f("deletedAt", item.deletedAt);
  f("source", item.source);
}

std::filesystem::path recycleDir(const std::filesystem::path& root) {
  return root / "panel" / "recycle";
}

std::filesystem::path recycleItemPath(const std::filesystem::path& root, std::string_view id) {
  return recycleDir(root) / platform::pathFromUtf8(id);
}

std::filesystem::path recycleMetaPath(const std::filesystem::path& root, std::string_view id) {
  return recycleDir(root) / platform::pathFromUtf8(std::string(id) + std::string(kMetaSuffix));
}

std::string genRecycleID() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> dist(0, 16777214);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{}_{:06x}", ns, dist(rng));
}

bool validRecycleID(std::string_view id) {
  if (id.empty()) return false;
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return id.back() != '.' && id.back() != ' ';
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local = fmt::localtime(tt);
  std::tm utc = fmt::gmtime(tt);
  int64_t offset = secondsOf(local) - secondsOf(utc);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", local);
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  int64_t a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

bool isInRecycle(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (!cleanPath(path).is_absolute()) return false;
  return pathWithin(recycleDir(root), path) || pathWithin(binOnDisk(root), whereOnDisk(path));
}

bool holdsRecycle(const std::filesystem::path& root, const std::filesystem::path& path) {
  return pathWithin(path, recycleDir(root)) || pathWithin(whereOnDisk(path), binOnDisk(root));
}

Result<std::string> moveToRecycle(const std::filesystem::path& root,
                                  const std::filesystem::path& abs, std::string_view origin,
                                  std::string_view source, platform::Durability durability,
                                  SpecialEntries* leftBehind) {
  std::lock_guard<std::mutex> lock(recycleMutex);
  if (auto confined = binConfined(root); !confined) return fail(confined.error());
  // What is deleted may be a link itself, but no link on its way may lead
  // out of the root: the folder moved into the bin would be another's.
  if (auto confined = confineToRoot(root, abs, FinalLink::kKeep); !confined) {
    return fail(confined.error());
  }
  const platform::EntryKind kind = platform::entryKind(abs);
  if (kind == platform::EntryKind::kMissing)
    return fail(platform::sysErrorText("lstat", abs, ENOENT));
  std::filesystem::path bin = recycleDir(root);
  if (holdsRecycle(root, abs)) return fail("不能将回收站或包含回收站的文件夹移入回收站");
  if (isInRecycle(root, abs)) return fail("回收站中的内容不能再次移入回收站");
  if (auto made = platform::makeDirs(bin); !made) return fail(made.error());
  BinChange change(bin);

  RecycleItem item;
  item.id = genRecycleID();
  // The name to show; originalPath names the bytes.
  item.name = charset::readableName(platform::pathToUtf8(cleanPath(abs).filename())).text;
  item.isDir = kind == platform::EntryKind::kDir;
  std::filesystem::path dest = recycleItemPath(root, item.id);
  // The item's way down is walked from the root, never through a link that
  // site code may swap in; the bin is the panel's own. A folder the
  // administrator configured outside the root is taken by its path.
  const std::filesystem::path beneath = pathWithin(root, abs) ? root : std::filesystem::path();
  auto moved = moveFrom(beneath, abs, dest, leftBehind);
  if (!moved && !moved.error().is(kMoveSourceNotRemoved)) {
    removePartialCopy(dest);
    return fail(moved.error());
  }
  item.size = treeSize(dest);
  item.originalPath = normaliseOrigin(origin);
  item.deletedAt = rfc3339Local(std::chrono::system_clock::now());
  item.source = std::string(source);
  if (!moved) {
    // The bin holds the whole copy and the original is partly gone: keep
    // the entry restorable and still report the failure.
    if (writeRecord(root, item)) change.added(item.id);
    return fail(moved.error());
  }
  if (auto written = writeRecord(root, item, durability); !written) {
    (void)moveFrom(beneath, dest, abs);
    return fail(written.error());
  }
  change.added(item.id);
  return item.id;
}

Status takeBackFromRecycle(const std::filesystem::path& root, std::string_view id,
                           const std::filesystem::path& abs) {
  std::lock_guard<std::mutex> lock(recycleMutex);
  if (!validRecycleID(id)) return fail("元数据不存在");
  if (auto confined = binConfined(root); !confined) return confined;
  const std::filesystem::path from = recycleItemPath(root, id);
  BinChange change(recycleDir(root));
  // Something new in its place is never merged into nor removed.
  if (platform::entryExists(abs)) return failf("{} 已存在", platform::pathToUtf8(abs));
  const std::filesystem::path beneath = pathWithin(root, abs) ? root : std::filesystem::path();
  if (auto moved = moveFrom(beneath, from, abs); !moved) {
    if (!moved.error().is(kMoveSourceNotRemoved)) {
      removePartialCopy(abs, beneath);
      return moved;
    }
  }
  std::error_code ec;
  std::filesystem::remove(recycleMetaPath(root, id), ec);
  change.removed(std::string(id));
  return ok();
}

namespace {

// Tells the index of an entry that an operation may have taken away, in
// whole or in part: it is listed only with both its item and its record.
void noteIfGone(BinChange& change, const std::filesystem::path& root, const std::string& id) {
  if (!platform::entryExists(recycleItemPath(root, id)) ||
      !platform::entryExists(recycleMetaPath(root, id))) {
    change.removed(id);
  }
}

// The records whose item has gone (a restore or purge cut short): removed
// under the lock once they are read and their item is still missing; a
// record that cannot be read is left for the administrator.
void removeStaleRecords(const std::filesystem::path& root, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto item = readRecord(recycleMetaPath(root, id));
    if (!item || item->id != id || !validRecycleID(id)) continue;
    std::lock_guard<std::mutex> lock(recycleMutex);
    if (platform::entryExists(recycleItemPath(root, id))) continue;
    BinChange change(recycleDir(root));
    std::error_code ec;
    std::filesystem::remove(recycleMetaPath(root, id), ec);
  }
}

// The identifiers of every entry with both its item and its record, newest
// first, told by the bin's names alone; stale gets the records whose item
// has gone.
Result<std::vector<std::string>> listEntries(const std::filesystem::path& bin,
                                             std::vector<std::string>& stale) {
  std::vector<std::string> ids;
  auto entries = platform::Folder::listPath(bin);
  if (!entries) {
    if (entries.error().is(platform::kNotFound) || !platform::entryExists(bin)) return ids;
    return fail(entries.error());
  }
  std::vector<std::string> items;
  for (auto& e : *entries) {
    std::string name = platform::pathToUtf8(e.name);
    if (e.kind == platform::EntryKind::kDir && endsWith(name, kMetaSuffix)) continue;
    if (endsWith(name, kMetaSuffix) && e.kind == platform::EntryKind::kFile) {
      name.resize(name.size() - kMetaSuffix.size());
      ids.push_back(std::move(name));
    } else {
      items.push_back(std::move(name));
    }
  }
  *entries = {};
  std::sort(items.begin(), items.end());
  std::erase_if(ids, [&](const std::string& id) {
    if (std::binary_search(items.begin(), items.end(), id)) return false;
    stale.push_back(id);
    return true;
  });
  std::sort(ids.begin(), ids.end(), newerRecycleID);
  return ids;
}

}  // namespace

Result<RecyclePage> listRecycle(const std::filesystem::path& root, int64_t page, int64_t size) {
  RecyclePage out;
  out.page = page <= 0 ? 1 : page;
  out.size = size <= 0 ? 20 : std::min(size, kMaxPageSize);
  if (auto confined = binConfined(root); !confined) return fail(confined.error());
  const std::filesystem::path bin = recycleDir(root);
  // Compared before multiplying, so a huge page number cannot overflow.
  const int64_t pages = std::numeric_limits<int64_t>::max() / out.size;
  const auto skip = static_cast<std::size_t>(std::min(out.page - 1, pages) * out.size);
  const auto count = static_cast<std::size_t>(out.size);
  // Without the bin's lock: the index (or else the names alone) tells which
  // entries there are (an item and its record) and their order, and only
  // the records of the page asked for are read. Records are written whole
  // (renamed into place), so none is met half written; an entry moved in
  // or out meanwhile shows at the next look.
  auto indexed = indexedPage(bin, skip, count);
  std::vector<std::string> stale;
  std::size_t listed = 0;
  if (!indexed) {
    std::lock_guard<std::mutex> one(listingMutex);
    indexed = indexedPage(bin, skip, count);  // kept by the look that went before
    if (!indexed) {
      const BinStamp stamp = binStamp(bin);
      const auto stampReadAt = std::chrono::system_clock::now();
      auto ids = listEntries(bin, stale);
      if (!ids) return fail(ids.error());
      listed = ids->size();
      indexed.emplace();
      indexed->total = static_cast<int64_t>(ids->size());
      if (skip < ids->size()) {
        const auto first = ids->begin() + static_cast<std::ptrdiff_t>(skip);
        indexed->ids.assign(
            first, first + static_cast<std::ptrdiff_t>(std::min(count, ids->size() - skip)));
      }
      keepBinIndex(bin, stamp, stampReadAt, std::move(*ids));
    }
  }
  removeStaleRecords(root, stale);
  out.total = indexed->total;
  for (const auto& id : indexed->ids) {
    auto item = readRecord(recycleMetaPath(root, id));
    if (item && item->id == id) out.items.push_back(std::move(*item));
  }
  // A bin of many entries took tens of megabytes of names.
  if (listed > kManyEntries) platform::releaseFreeMemory();
  return out;
}

std::string RecycleOutcome::failureText() const {
  std::string s;
  for (const auto& f : failures) s += f.id + ": " + f.reason + "; ";
  return s;
}

Result<std::filesystem::path> uniqueRestorePath(const std::filesystem::path& path) {
  if (!platform::entryExists(path)) return path;
  std::string name = platform::pathToUtf8(path.filename());
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 1; n <= 9999; ++n) {
    std::filesystem::path candidate =
        path.parent_path() / platform::pathFromUtf8(fmt::format("{}({}){}", stem, n, ext));
    if (!platform::entryExists(candidate)) return candidate;
  }
  return fail("没有可用的恢复名称");
}

namespace {

Status restoreOne(const std::filesystem::path& root, const std::string& id) {
  if (!validRecycleID(id)) return fail("元数据不存在");
  auto text = platform::readFile(recycleMetaPath(root, id));
  if (!text) return fail("元数据不存在");
  RecycleItem item;
  auto v = json::parse(*text);
  if (!v || !json::decode(*v, item)) return fail("元数据损坏");
  std::filesystem::path from = recycleItemPath(root, id);
  std::error_code ec;
  if (!platform::entryExists(from)) {
    std::filesystem::remove(recycleMetaPath(root, id), ec);
    return fail("回收站实体不存在");
  }
  // The place is confined like any page path; a link in the way may lead
  // the folder outside, the restored item itself is never followed.
  auto place = fsPath(root, item.originalPath, FinalLink::kKeep);
  if (!place || cleanPath(*place) == cleanPath(root) || isInRecycle(root, *place)) {
    return fail("原始路径不合法");
  }
  // Its folders made from the root down, no link on the way followed.
  if (auto made = platform::Folder::reachParent(root, *place, platform::Folder::Missing::kMake);
      !made) {
    return fail(made.error());
  }
  auto dest = uniqueRestorePath(*place);
  if (!dest) return fail(dest.error());
  if (auto moved = moveBeneath(root, from, *dest); !moved) {
    // The item is whole in the bin unless only its removal failed.
    if (!moved.error().is(kMoveSourceNotRemoved)) {
      removePartialCopy(*dest, root);
      return moved;
    }
  }
  std::filesystem::remove(recycleMetaPath(root, id), ec);
  return ok();
}

}  // namespace

RecycleOutcome restoreRecycle(const std::filesystem::path& root,
                              const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> lock(recycleMutex);
  RecycleOutcome out;
  const Status bin = binConfined(root);
  BinChange change(recycleDir(root));
  for (const auto& id : ids) {
    if (auto st = bin ? restoreOne(root, id) : bin; !st) {
      out.failures.push_back({id, st.error().message});
    } else {
      ++out.done;
    }
    if (bin && validRecycleID(id)) noteIfGone(change, root, id);
  }
  return out;
}

RecycleOutcome purgeRecycle(const std::filesystem::path& root,
                            const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> lock(recycleMutex);
  RecycleOutcome out;
  const Status bin = binConfined(root);
  BinChange change(recycleDir(root));
  for (const auto& id : ids) {
    if (!validRecycleID(id)) continue;
    if (!bin) {
      out.failures.push_back({id, bin.error().message});
      continue;
    }
    // A removal cut short may have taken part of the item.
    if (auto removed = removeTree(recycleItemPath(root, id)); !removed) {
      out.failures.push_back({id, removed.error().message});
      noteIfGone(change, root, id);
      continue;
    }
    std::error_code ec;
    std::filesystem::remove(recycleMetaPath(root, id), ec);
    change.removed(id);
    ++out.done;
  }
  return out;
}

Result<RecycleOutcome> clearRecycle(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(recycleMutex);
  if (auto confined = binConfined(root); !confined) return fail(confined.error());
  std::filesystem::path bin = recycleDir(root);
  // What stays (the failures) is listed again at the next look.
  BinChange change(bin);
  change.cleared();
  std::error_code ec;
  std::vector<std::filesystem::path> names;
  for (std::filesystem::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path());
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return RecycleOutcome{};
    return fail(platform::sysErrorText("open", bin, ec));
  }
  // An entry's record goes only after its item: one that could not be
  // removed stays listed, to be retried or restored.
  RecycleOutcome out;
  std::vector<std::filesystem::path> records;
  for (const auto& p : names) {
    const std::string name = platform::pathToUtf8(p.filename());
    if (endsWith(name, kMetaSuffix)) {
      records.push_back(p);
    } else if (auto removed = removeTree(p); !removed) {
      out.failures.push_back({name, removed.error().message});
    }
  }
  for (const auto& p : records) {
    const std::string name = platform::pathToUtf8(p.filename());
    const std::string id = name.substr(0, name.size() - kMetaSuffix.size());
    if (std::any_of(out.failures.begin(), out.failures.end(),
                    [&](const RecycleFailure& f) { return f.id == id; })) {
      continue;
    }
    if (auto removed = removeTree(p); !removed) {
      out.failures.push_back({id, removed.error().message});
    } else {
      ++out.done;
    }
  }
  return out;
}

}  // namespace vq::fileops
