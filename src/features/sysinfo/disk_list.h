#pragma once
// The disk list: one row per mount point with its space usage.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/host_metrics.h"
#include "util/error.h"

namespace vq::features::sysinfo {

struct DiskRow {
  std::string mount;
  std::string device;
  std::string fstype;
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  double percent = 0;
};

json::Value toJson(const DiskRow& r);

using UsageReader = std::function<Result<platform::SpaceUsage>(const std::string& mount)>;

// Rows for the partitions in their order. A mount point listed again (a
// bind mount, a file system mounted twice) is shown once, by its first
// entry; a partition whose usage cannot be read (an empty optical drive)
// keeps zeros.
std::vector<DiskRow> diskRows(const std::vector<platform::Partition>& parts,
                              const UsageReader& usage);

// The partitions of the host with their usage; where no physical one is
// visible, the file system that holds root (the panel's).
Result<std::vector<DiskRow>> listDisks(const std::filesystem::path& root);

// The used share in percent, one decimal; 0 for an empty whole.
double usedPercent(std::uint64_t used, std::uint64_t total);

// A volume's used share as df and the drive properties show it: of the
// space an ordinary user can have (used and available), so the blocks
// kept for root do not hide a volume that is full for everyone else.
double diskPercent(const platform::SpaceUsage& u);

}  // namespace vq::features::sysinfo
