/*
 * Builds one row per distinct mount point with its space figures and turns rows into JSON.
 * listDisks reads the partitions and passes diskRows the reader for their space, so diskRows
 * itself touches the host only through that callback.
 */
#include "features/sysinfo/disk_list.h"

#include <set>

#include "features/sysinfo/process_list.h"

namespace vq::features::sysinfo {

json::Value toJson(const DiskRow& r) {
  json::Value v = json::objectWithRoom(7);
  v["device"] = r.device;
  v["free"] = r.free;
  v["fstype"] = r.fstype;
  v["mount"] = r.mount;
  v["percent"] = r.percent;
  v["total"] = r.total;
  v["used"] = r.used;
  return v;
}

double usedPercent(std::uint64_t used, std::uint64_t total) {
  if (total == 0) return 0;
  return roundOne(static_cast<double>(used) * 100 / static_cast<double>(total));
}

double diskPercent(const platform::SpaceUsage& u) {
  // The whole is used plus free, not total: with total 100, used 90 and free 5 this gives 90 * 100
  // / 95 = 94.7, not 90.
  return usedPercent(u.used, u.used + u.free);
}

std::vector<DiskRow> diskRows(const std::vector<platform::Partition>& parts,
                              const UsageReader& usage) {
  std::vector<DiskRow> rows;
  std::set<std::string, std::less<>> seen;
  for (const auto& p : parts) {
    // The mount is marked seen before its usage is read, so a first entry that cannot be read
    // still keeps later duplicates out.
    if (!seen.insert(p.mount).second) continue;
    DiskRow row{.mount = p.mount, .device = p.device, .fstype = p.fstype};
    if (auto u = usage(p.mount)) {
      row.total = u->total;
      row.used = u->used;
      row.free = u->free;
      row.percent = diskPercent(*u);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<DiskRow>> listDisks(const std::filesystem::path& root) {
  auto parts = platform::readPartitions(root);
  if (!parts) return fail(parts.error());
  return diskRows(*parts, [](const std::string& mount) { return platform::readSpaceUsage(mount); });
}

}  // namespace vq::features::sysinfo
