#pragma once
// The system record of the overview's widget: CPU, memory, swap, the root
// folder's volume, network totals, load and the host. A section whose
// reading fails is left out; the record itself never fails.

#include <filesystem>
#include <mutex>
#include <optional>

#include "json/json.h"
#include "platform/host_metrics.h"

namespace vq::features::sysinfo {

// The whole machine's CPU busy share between two readings. The first
// reading is taken when the object is made (at panel start), so the first
// share asked for covers the time since then.
class CpuShare {
 public:
  CpuShare();
  // Percent busy since the previous call (by any caller); nothing when the
  // counters cannot be read or did not move.
  std::optional<double> next();

 private:
  std::mutex mu_;
  std::optional<platform::CpuTimes> prev_;  // GUARDED_BY(mu_)
};

json::Value readSystemInfo(const std::filesystem::path& root, CpuShare& cpu);

}  // namespace vq::features::sysinfo
