/*
 * Holds the decisions of the kill route that need no system call: parsing the pid and start stamp,
 * refusing certain pids, and turning the outcome of a kill into a status and message.
 */
#include "features/sysinfo/kill_rules.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>

namespace vq::features::sysinfo {

std::optional<int> parseKillPid(std::string_view text) {
  // from_chars takes a leading minus for a signed type, so the first character must be a digit.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // Parsing into 64 bits lets 2147483648 arrive whole and be refused here instead of wrapping in
  // the cast to int.
  if (value <= 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<std::string> refusedKill(int pid, int panelPid) {
  if (pid == panelPid) return "不能结束面板自身的进程";
  if (pid == 1) return "不能结束系统的初始进程 (PID 1)";
  return std::nullopt;
}

void fields(json::Fields& f, ListedProcess& p) {
  f("name", p.name)("start", p.start);
}

std::optional<std::uint64_t> parseStartStamp(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over after the digits, as in "12a", refuses the whole stamp. Unlike a pid, 0 passes.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

KillAnswer killAnswer(platform::ListedKill outcome, std::string_view name, int pid) {
  using enum platform::ListedKill;
  switch (outcome) {
    case ended:
      return {200, fmt::format("进程已结束: {} (PID {})", name, pid)};
    case gone:
      return {404, "进程不存在"};
    case changed:
      return {409, std::string(kProcessChanged)};
    case zombie:
      return {409,
              fmt::format("进程 {} (PID {}) 已退出，正等待其父进程回收（僵尸进程），无法再结束",
                          name, pid)};
  }
  // Reached only by a value outside the four enumerators.
  return {500, "未知的结束结果"};
}

}  // namespace vq::features::sysinfo
