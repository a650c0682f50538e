/*
 * Keeps the statistics as one file per site and day plus an index that names the current file of
 * each. A save writes changed records under new numbers, then replaces the index in one step, and
 * only then removes the files it superseded; a save cut short thus leaves the old index with its
 * records or the new one with its own. Loading follows the index, or takes over the older single
 * file when there is none, and sweeps records no index names. Load must come before save, since it
 * sets the map of current files and the next number that save builds on.
 */
#include "features/stats/store_folder.h"

#include <fmt/format.h>
#include <charconv>
#include <system_error>
#include <vector>

#include "json/json.h"
#include "platform/file.h"
#include "platform/folder.h"

namespace vq::features::stats {

namespace {

constexpr std::string_view kIndexName = "index.json";
constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

// A day as the engine writes it; a hand-edited index naming anything else
// would make a record's file name lead elsewhere.
bool isDayText(std::string_view day) {
  // Checks the shape only: 2024-99-99 passes, but a separator or a dot in place of a digit does
  // not.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (size_t i = 0; i < day.size(); ++i)
    if (i != 4 && i != 7 && (day[i] < '0' || day[i] > '9')) return false;
  return true;
}

// "DAY.N.json" gives true; anything else in the folder is not the store's.
bool isRecordName(std::string_view name) {
  // 17 is the shortest name possible: ten characters of date, a dot, one digit and the five of
  // ".json". The 16 below is that length without the digits, so "2024-05-01.7.json" leaves "7".
  if (name.size() < 17 || !isDayText(name.substr(0, 10)) || name[10] != '.' ||
      !name.ends_with(".json"))
    return false;
  const std::string_view number = name.substr(11, name.size() - 16);
  if (number.empty()) return false;
  for (char c : number)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string encodeIndex(const std::map<std::string, std::map<std::string, uint64_t>>& files,
                        uint64_t next, const std::map<std::string, int64_t>& offsets) {
  std::string out = "{\"files\":{";
  bool firstDay = true;
  for (const auto& [day, sites] : files) {
    if (!firstDay) out.push_back(',');
    firstDay = false;
    json::appendString(out, day);
    out += ":{";
    bool first = true;
    for (const auto& [id, number] : sites) {
      if (!first) out.push_back(',');
      first = false;
      json::appendString(out, id);
      out += fmt::format(":{}", number);
    }
    out.push_back('}');
  }
  // In a format string a doubled brace prints one, so this closes "files" and opens "offsets". The
  // plain "}}" appended at the end really is two.
  out += fmt::format("}},\"next\":{},\"offsets\":{{", next);
  bool first = true;
  for (const auto& [id, offset] : offsets) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, id);
    out += fmt::format(":{}", offset);
  }
  out += "}}";
  return out;
}

// For files that are superseded or half-made: one left behind is swept at
// the next load, so a failure here changes nothing that is read.
void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

StoreFolder::StoreFolder(fs::path dir, fs::path former)
    : dir_(std::move(dir)), former_(std::move(former)) {}

fs::path StoreFolder::recordPath(const std::string& day, uint64_t number) const {
  return dir_ / fmt::format("{}.{}.json", day, number);
}

Result<StatsData> StoreFolder::load() {
  StatsData data;
  readFormer_ = false;
  auto text = platform::readFile(dir_ / kIndexName);
  // Only a missing index leads to the former file. Any other read error fails the load, so an
  // existing store is not taken for a new one.
  if (!text && text.error().is(platform::kNotFound)) {
    // An older root: its single file, written out in the new form by the
    // first save (and nothing at all on a new root).
    auto formerText = platform::readFile(former_);
    if (!formerText && formerText.error().is(platform::kNotFound)) {
      sweepUnnamed();
      return data;
    }
    // Set before the errors are tested, so it also holds when the former file cannot be read or
    // decoded.
    readFormer_ = true;
    if (!formerText) return fail(formerText.error());
    auto decoded = decodeStats(*formerText);
    if (!decoded) return fail(decoded.error());
    sweepUnnamed();
    // No record files exist for this data yet, so the next save must write every site-day, not
    // just the changed ones.
    writeAll_ = true;
    return decoded;
  }
  if (!text) return fail(text.error());
  auto index = json::parse(*text);
  if (!index) return failf("{}: {}", kIndexName, index.error().message);
  if (!index->is_object()) return failf("{} is not a JSON object", kIndexName);
  if (const auto* next = json::findMember(*index, "next")) {
    int64_t n = 0;
    if (auto st = json::readValue(*next, n, "next"); !st || n < 1)
      return failf("{}: next is not a record number", kIndexName);
    next_ = static_cast<uint64_t>(n);
  }
  if (const auto* offsets = json::findMember(*index, "offsets"); offsets && !offsets->is_null()) {
    if (!offsets->is_object()) return failf("{}: offsets is not an object", kIndexName);
    for (const auto& [id, v] : offsets->items())
      if (auto st = json::readValue(v, data.offsets[id], "offsets." + id); !st)
        return fail(st.error());
  }
  const json::Value* files = json::findMember(*index, "files");
  if (files && !files->is_null()) {
    if (!files->is_object()) return failf("{}: files is not an object", kIndexName);
    for (const auto& [day, sites] : files->items()) {
      if (!isDayText(day) || !sites.is_object())
        return failf("{}: files.{} is not a day's records", kIndexName, day);
      for (const auto& [id, v] : sites.items()) {
        int64_t number = 0;
        if (auto st = json::readValue(v, number, "files." + day + "." + id); !st || number < 1)
          return failf("{}: files.{}.{} is not a record number", kIndexName, day, id);
        const auto path = recordPath(day, static_cast<uint64_t>(number));
        auto record = platform::readFile(path);
        // One unreadable record fails the whole load. The sweep comes after this loop, so a failed
        // load removes no file.
        if (!record) return failf("{}: {}", path.filename().string(), record.error().message);
        auto decoded = decodeSiteDay(*record);
        if (!decoded) return failf("{}: {}", path.filename().string(), decoded.error().message);
        data.days[day][id] = std::move(*decoded);
        files_[day][id] = static_cast<uint64_t>(number);
        // Keeps the next number above every one in use, even when the index's "next" is missing or
        // too low: with next 5 and a record 9, it becomes 10. A reused number would overwrite a
        // current record.
        if (static_cast<uint64_t>(number) >= next_) next_ = static_cast<uint64_t>(number) + 1;
      }
    }
  }
  // Must wait until files_ is complete, since any record file not in it is removed.
  sweepUnnamed();
  // A save that wrote the index and was cut short before removing the
  // former file: the index holds all of it.
  removeQuietly(former_);
  return data;
}

// Records no index names: a save cut short before or after its index.
void StoreFolder::sweepUnnamed() const {
  auto folder = platform::Folder::open(dir_);
  if (!folder) return;
  auto entries = folder->list();
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string name = entry.name.string();
    if (entry.kind != platform::EntryKind::kFile || !isRecordName(name)) continue;
    // Digits too large for the type leave this at 0. The index accepts no number below 1, so such
    // a file counts as unnamed.
    uint64_t number = 0;
    const std::string_view digits(name.data() + 11, name.size() - 16);
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    const auto day = files_.find(name.substr(0, 10));
    const bool named = day != files_.end() && [&] {
      for (const auto& [_, n] : day->second)
        if (n == number) return true;
      return false;
    }();
    // Passed over when it cannot go: the next load tries again.
    if (!named) (void)folder->removeEntry(entry.name, platform::EntryKind::kFile);
  }
}

Status StoreFolder::save(const StatsData& data, const std::set<SiteDayKey>& changed) {
  // Changes are gathered here until a save succeeds. After a failed save the next one writes those
  // records too, even if its own set does not name them.
  unsaved_.insert(changed.begin(), changed.end());
  if (auto st = platform::makePrivateDirs(dir_); !st) return st;
  std::map<std::string, std::map<std::string, uint64_t>> files;
  std::vector<fs::path> written, superseded;
  // Removes the new records of a save that fails. The index on disk still names the old ones,
  // which have not been touched.
  auto undo = [&] {
    for (const auto& path : written) removeQuietly(path);
  };
  for (const auto& [day, sites] : data.days) {
    const auto oldDay = files_.find(day);
    for (const auto& [id, record] : sites) {
      const uint64_t* old = nullptr;
      if (oldDay != files_.end())
        if (auto it = oldDay->second.find(id); it != oldDay->second.end()) old = &it->second;
      // An unchanged record keeps its file and number, so a save costs what changed, not the whole
      // history.
      if (old && !writeAll_ && !unsaved_.contains({day, id})) {
        files[day][id] = *old;
        continue;
      }
      // Never the old number: the index on disk names that file until it is replaced. If site a's
      // record 3 changed and next_ is 7, file 7 is written, the index then names 7 with next 8,
      // and file 3 goes last. A failed save does not give its numbers back; gaps do no harm.
      const uint64_t number = next_++;
      const fs::path path = recordPath(day, number);
      if (auto st = platform::writeFileAtomic(path, encodeSiteDay(record), kPrivate); !st) {
        undo();
        return st;
      }
      written.push_back(path);
      files[day][id] = number;
      if (old) superseded.push_back(recordPath(day, *old));
    }
  }
  // Site-days that were on disk but are gone from data, such as pruned days, are not in the new
  // index, so their files go as well.
  for (const auto& [day, sites] : files_)
    for (const auto& [id, number] : sites)
      if (!files.contains(day) || !files[day].contains(id))
        superseded.push_back(recordPath(day, number));
  // The point where the save takes effect. The records it names must already be written, and
  // nothing the old index names may be removed before it succeeds.
  if (auto st = platform::writeFileAtomic(dir_ / kIndexName,
                                          encodeIndex(files, next_, data.offsets), kPrivate);
      !st) {
    undo();
    return st;
  }
  // Changed only once the index is written, so after a failure files_ still matches the index on
  // disk.
  files_ = std::move(files);
  unsaved_.clear();
  for (const auto& path : superseded) removeQuietly(path);
  // The former file may go only now that the index covers everything read from it. After a failure
  // writeAll_ stays set and the next save tries all of it again.
  if (writeAll_) {
    writeAll_ = false;
    removeQuietly(former_);
  }
  return ok();
}

}  // namespace vq::features::stats
