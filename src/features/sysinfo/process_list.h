#pragma once
// The process list with rates worked out between two listings: a listing
// samples every process's CPU time and I/O counters, and the next one
// divides the growth by the time that passed.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "platform/host_metrics.h"
#include "util/error.h"

namespace vq::features::sysinfo {

using Clock = std::chrono::steady_clock;

struct ProcRow {
  std::int32_t pid = 0;
  std::string name{};
  double cpuPercent = 0;  // of one processor, one decimal
  double memPercent = 0;  // of physical memory, one decimal
  std::uint64_t rss = 0;
  double rxRate = 0;  // bytes read per second
  double txRate = 0;  // bytes written per second
  // The system's start stamp of the process (platform::processStartTime),
  // sent back with a kill; 0 when it could not be read.
  std::uint64_t started = 0;
};

// The row as the answer carries it (keys in sorted order).
json::Value toJson(const ProcRow& r);

// Keeps one sample per pid between listings. Its lock is held for the whole
// of one listing's reading and sampling, so concurrent listings each measure
// against whichever listing sampled last.
class ProcessSampler {
 public:
  // Reads every process through the host metrics reader and samples it.
  Result<std::vector<ProcRow>> list();

  // The sampling step on readings already taken at `now`; totalMemory is
  // the host's physical memory (0 leaves every memPercent at 0).
  std::vector<ProcRow> sample(const std::vector<platform::ProcessReading>& readings,
                              std::uint64_t totalMemory, Clock::time_point now);

  std::size_t sampleCountForTest();

 private:
  struct Sample {
    std::optional<double> cpuTimes;
    std::uint64_t readBytes = 0;
    std::uint64_t wrBytes = 0;
    Clock::time_point at;
  };
  std::vector<ProcRow> sampleLocked(const std::vector<platform::ProcessReading>& readings,
                                    std::uint64_t totalMemory, Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<int, Sample> samples_;  // GUARDED_BY(mu_)
};

// Sorts by `cpu`, `mem`, `rss`, `tx`, or else by the read rate; descending
// unless ascending is asked.
void sortRows(std::vector<ProcRow>& rows, std::string_view key, bool ascending);

// A value rounded to one decimal, as every share of the answers is.
double roundOne(double value);

}  // namespace vq::features::sysinfo
