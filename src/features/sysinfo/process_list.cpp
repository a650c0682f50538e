/*
 * Turns raw process readings into rows with rates, and sorts them. ProcessSampler keeps the last
 * counters of each pid under one lock; each listing compares its readings with them and then
 * replaces them. A pid seen for the first time therefore has zero rates until the next listing.
 */
#include "features/sysinfo/process_list.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace vq::features::sysinfo {

json::Value toJson(const ProcRow& r) {
  json::Value v = json::objectWithRoom(8);
  v["cpuPercent"] = r.cpuPercent;
  v["memPercent"] = r.memPercent;
  v["name"] = r.name;
  v["pid"] = r.pid;
  v["rss"] = r.rss;
  v["rxRate"] = r.rxRate;
  // A string: Windows' stamps pass the 53 bits a page's number holds.
  v["start"] = std::to_string(r.started);
  v["txRate"] = r.txRate;
  return v;
}

double roundOne(double value) {
  return std::round(value * 10) / 10;
}

namespace {

// Growth per second of a counter; a counter that went down (a reused pid,
// a wrapped value) gives 0 rather than a huge figure.
double ratePerSecond(std::uint64_t now, std::uint64_t before, double seconds) {
  return now >= before ? static_cast<double>(now - before) / seconds : 0;
}

}  // namespace

Result<std::vector<ProcRow>> ProcessSampler::list() {
  // Taken before the reading, not just before the sampling: otherwise a slow listing could store
  // older counters over newer ones, and the next rates would be measured from the wrong point.
  std::lock_guard lock(mu_);
  auto readings = platform::readProcesses();
  if (!readings) return fail(readings.error());
  auto now = Clock::now();
  std::uint64_t total = 0;
  // A failed memory reading does not fail the listing; total stays 0 and so does every memPercent.
  if (auto mem = platform::readMemory()) total = mem->total;
  return sampleLocked(*readings, total, now);
}

std::vector<ProcRow> ProcessSampler::sample(const std::vector<platform::ProcessReading>& readings,
                                            std::uint64_t totalMemory, Clock::time_point now) {
  std::lock_guard lock(mu_);
  return sampleLocked(readings, totalMemory, now);
}

std::vector<ProcRow> ProcessSampler::sampleLocked(
    const std::vector<platform::ProcessReading>& readings, std::uint64_t totalMemory,
    Clock::time_point now) {
  std::vector<ProcRow> rows;
  rows.reserve(readings.size());
  for (const auto& p : readings) {
    ProcRow row{.pid = p.pid, .name = p.name, .rss = p.rss};
    if (totalMemory > 0) {
      row.memPercent =
          roundOne(static_cast<double>(p.rss) * 100 / static_cast<double>(totalMemory));
    }
    // Inserts an empty sample for a new pid or finds the previous one; fresh tells the two apart,
    // since an empty sample has no usable time.
    auto [it, fresh] = samples_.try_emplace(p.pid);
    Sample& s = it->second;
    if (!fresh) {
      double seconds = std::chrono::duration<double>(now - s.at).count();
      // Guards the divisions: two samplings at the same instant, or a pid twice in one set of
      // readings, leave the rates at 0.
      if (seconds > 0) {
        row.rxRate = ratePerSecond(p.readBytes, s.readBytes, seconds);
        row.txRate = ratePerSecond(p.writtenBytes, s.wrBytes, seconds);
        // CPU time may be missing in either reading, and a smaller value than before means another
        // process has the pid. Growth of 1.5 s over 2 s gives 75.0; a process busy on several
        // processors can pass 100.
        if (p.cpuSeconds && s.cpuTimes && *p.cpuSeconds >= *s.cpuTimes) {
          row.cpuPercent = roundOne((*p.cpuSeconds - *s.cpuTimes) / seconds * 100);
        }
      }
    }
    // Stored even when no rate could be worked out, so the next listing has a starting point.
    s = Sample{
        .cpuTimes = p.cpuSeconds, .readBytes = p.readBytes, .wrBytes = p.writtenBytes, .at = now};
    rows.push_back(std::move(row));
  }
  // Samples of ended processes are dropped only once they outnumber the
  // living ones, so a listing seldom pays for the sweep.
  if (samples_.size() > 2 * rows.size()) {
    // With 100 rows the sweep starts at 201 samples. Every pid in rows was sampled above, so just
    // the current pids remain.
    std::unordered_set<int> seen;
    seen.reserve(rows.size());
    for (const auto& r : rows) seen.insert(r.pid);
    std::erase_if(samples_, [&](const auto& entry) { return !seen.contains(entry.first); });
  }
  return rows;
}

std::size_t ProcessSampler::sampleCountForTest() {
  std::lock_guard lock(mu_);
  return samples_.size();
}

namespace {

using RowKey = double (*)(const ProcRow&);

struct SortColumn {
  std::string_view name;
  RowKey key;
};

constexpr SortColumn kSortColumns[] = {
    {"cpu", [](const ProcRow& r) { return r.cpuPercent; }},
    {"mem", [](const ProcRow& r) { return r.memPercent; }},
    {"rss", [](const ProcRow& r) { return static_cast<double>(r.rss); }},
    {"tx", [](const ProcRow& r) { return r.txRate; }},
};

double readRate(const ProcRow& r) {
  return r.rxRate;
}

}  // namespace

void sortRows(std::vector<ProcRow>& rows, std::string_view key, bool ascending) {
  // The fallback for a key that is not in the table, including an empty one.
  RowKey by = readRate;
  for (const auto& c : kSortColumns) {
    if (c.name == key) by = c.key;
  }
  if (ascending) {
    // The comparison is strict, as std::sort requires. Rows with equal values come in no
    // particular order.
    std::sort(rows.begin(), rows.end(),
              [by](const ProcRow& a, const ProcRow& b) { return by(a) < by(b); });
  } else {
    std::sort(rows.begin(), rows.end(),
              [by](const ProcRow& a, const ProcRow& b) { return by(a) > by(b); });
  }
}

}  // namespace vq::features::sysinfo
