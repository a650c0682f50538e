#include "features/sysinfo/kill_rules.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace vq::features::sysinfo {

std::optional<int> parseKillPid(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (value <= 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<std::string> refusedKill(int pid, int panelPid) {
  if (pid == panelPid) return "不能结束面板自身的进程";
  if (pid == 1) return "不能结束系统的初始进程 (PID 1)";
  return std::nullopt;
}

}  // namespace vq::features::sysinfo
